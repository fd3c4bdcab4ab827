// The module function `link_rows`: the index arrays that nest one bank's rows under another's.
#pragma once

#include <Python.h>

namespace brevla::py {

extern const char kLinkRowsDoc[];

PyObject* module_link_rows(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace brevla::py

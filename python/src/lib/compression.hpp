// The module function `compression_name`: a compression name read as writers read it.
#pragma once

#include <Python.h>

namespace brevla::py {

extern const char kCompressionNameDoc[];

PyObject* module_compression_name(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace brevla::py

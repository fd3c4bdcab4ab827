// `Chain.skim`: the chain's events copied into a new file, re-compressed and optionally re-tagged.
#pragma once

#include <Python.h>

namespace brevla::py {

extern const char kSkimDoc[];

PyObject* chain_skim(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace brevla::py

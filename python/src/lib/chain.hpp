// The `Chain` class of `_brevla`: the Python face of one core chain.
#pragma once

#include <Python.h>

namespace brevla::py {

// The `Chain` heap type, made once per process on first need; null with an error set on failure.
PyObject* chain_type();

}  // namespace brevla::py

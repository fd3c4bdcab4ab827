// The `Chain` class of `_brevla`: the Python face of one core chain.
#pragma once

#include <Python.h>

#include "read/chain.hpp"

namespace brevla::py {

// The object behind a `Chain`: it owns one core chain and never changes it.
struct PyChain {
    PyObject_HEAD Chain* chain;
};

inline const Chain& chain_of(PyObject* self) {
    return *reinterpret_cast<PyChain*>(self)->chain;
}

// The `Chain` heap type of `module`; null with an error set on failure.
PyObject* make_chain_type(PyObject* module);

}  // namespace brevla::py

// The `Progress` class of `_brevla`: a counter a long native call advances without the interpreter
// lock, read by Python from another thread while that call runs.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace brevla::py {

struct PyProgress {
    PyObject_HEAD std::atomic<uint64_t> events;
};

// The counter of a `Progress` object, or null with a TypeError set when `obj` is not one.
std::atomic<uint64_t>* progress_counter(PyObject* obj);

// The `Progress` heap type, made once per process on first need; null with an error set on failure.
PyObject* progress_type();

}  // namespace brevla::py

// The `Progress` class of `_brevla`: a counter a long native call advances without the interpreter
// lock, read by Python from another thread while that call runs.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace brevla::py {

struct PyProgress {
    PyObject_HEAD std::atomic<uint64_t> events;
    // Set by `cancel()` from any thread; the call the counter was given to stops at its next
    // record.
    std::atomic<bool> cancelled;
};

// The `Progress` object `obj`, or null with a TypeError set when it is not one.
PyProgress* as_progress(PyObject* obj);

// The `Progress` heap type of `module`; null with an error set on failure.
PyObject* make_progress_type(PyObject* module);

}  // namespace brevla::py

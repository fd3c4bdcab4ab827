// The module's per-module state: its types and exception classes, made when a module object is
// executed, so that every module object (a second import, another interpreter's) has its own.
#pragma once

#include <Python.h>

namespace brevla::py {

struct ModuleState {
    PyObject* chain_type = nullptr;
    PyObject* writer_type = nullptr;
    PyObject* progress_type = nullptr;
    PyObject* fetched_file_type = nullptr;
    PyObject* holder_type = nullptr;
    PyObject* brevla_error = nullptr;
    PyObject* corrupt_file_error = nullptr;
    // The class of internal failures: derives from BaseException so `except Exception` never hides
    // one.
    PyObject* internal_error = nullptr;
};

ModuleState* state_of_module(PyObject* module);

// The state of the module whose entry point runs on this thread; null outside any. Code below an
// entry point (the raising of errors, the making of arrays) reaches its module's types this way.
ModuleState* current_state();

// Makes the state of the module that `self` belongs to (`self` a module, an instance of one of its
// types, or one of its types) current on this thread until the scope ends.
class StateScope {
  public:
    explicit StateScope(PyObject* self);
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;
    ~StateScope();

  private:
    ModuleState* previous_;
};

}  // namespace brevla::py

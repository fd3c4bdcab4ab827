// Per-module state, and the scope the entry points' guards set so that the code below them finds
// it without a module at hand.
#include "lib/state.hpp"

namespace brevla::py {

namespace {

// Each thread's innermost running entry point's state; entry points nest when Python code they
// call (a progress callback, a `__fspath__`) calls back into the module.
thread_local ModuleState* current = nullptr;

PyObject* module_of(PyObject* self) {
    if (PyModule_Check(self)) return self;
    PyTypeObject* type = PyType_Check(self) ? reinterpret_cast<PyTypeObject*>(self) : Py_TYPE(self);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    // Only the module's own types reach the guards; none of them can be subclassed.
    PyObject* module = PyType_GetModule(type);
    if (module == nullptr) PyErr_Clear();
    return module;
}

}  // namespace

ModuleState* state_of_module(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState* current_state() {
    return current;
}

StateScope::StateScope(PyObject* self) : previous_(current) {
    if (PyObject* module = module_of(self)) current = state_of_module(module);
}

StateScope::~StateScope() {
    current = previous_;
}

}  // namespace brevla::py

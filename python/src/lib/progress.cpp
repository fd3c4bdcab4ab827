// `Progress`: one atomic count, stored by the copy loop with relaxed order (the count is a hint
// for a progress bar, it orders nothing else) and loaded by whichever thread asks.
#include "lib/progress.hpp"

#include <new>

#include "lib/guard.hpp"
#include "lib/state.hpp"

namespace brevla::py {

namespace {

// Takes no arguments: the empty keyword list with the ":Progress" format turns any positional or
// keyword argument into a TypeError. The two atomics are built in place with placement new on the
// memory tp_alloc returned, so both are valid objects holding 0 and false before any thread can
// load them.
PyObject* progress_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Progress", const_cast<char**>(keywords))) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<PyProgress*>(self)->events) std::atomic<uint64_t>(0);
    new (&reinterpret_cast<PyProgress*>(self)->cancelled) std::atomic<bool>(false);
    return self;
}

// The type is read before tp_free, because `self` must not be touched after it is freed. It is
// released afterwards, since each instance of a heap type holds a reference to its type.
void progress_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// A relaxed load can return a count that lags behind the copy loop's last store, but never a torn
// value. Any thread holding the lock may read it while the copy runs without the lock.
PyObject* get_events(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(
        reinterpret_cast<PyProgress*>(self)->events.load(std::memory_order_relaxed));
}

// Only raises the flag. The running call sees it through the predicate `interruptible` polls
// between records, so stopping waits for the current record to end.
PyObject* progress_cancel(PyObject* self, PyObject*) {
    reinterpret_cast<PyProgress*>(self)->cancelled.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef progress_methods[] = {
    BREVLA_NOARG_METHOD("cancel", progress_cancel,
                        "cancel($self)\n--\n\n"
                        "Asks the call this counter was given to to stop at its next record, from "
                        "any thread; it then raises KeyboardInterrupt, and a skim removes its "
                        "partial output."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef progress_getset[] = {
    BREVLA_GETTER("events", get_events,
                  "Events written so far by the call this counter was given to; it starts again "
                  "from 0 when the counter is given to another call."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot progress_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Progress()\n--\n\n"
                       "A counter of events copied, for Chain.skim(progress=...): the copy runs "
                       "without the interpreter lock and advances `events` as it writes, so "
                       "another thread can read it to show progress.")},
    {Py_tp_new,
     reinterpret_cast<void*>(guarded<progress_new, PyTypeObject*, PyObject*, PyObject*>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(progress_dealloc)},
    {Py_tp_getset, progress_getset},
    {Py_tp_methods, progress_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Progress.
PyType_Spec progress_spec = {
    "_brevla.Progress", sizeof(PyProgress), 0, Py_TPFLAGS_DEFAULT, progress_slots,
};

}  // namespace

// The type is looked up in the current module state, so this only succeeds below an entry point's
// StateScope. Outside one, the state is null and every object is refused with the TypeError.
PyProgress* as_progress(PyObject* obj) {
    const ModuleState* state = current_state();
    if (state == nullptr ||
        !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->progress_type))) {
        PyErr_Format(PyExc_TypeError, "progress must be a _brevla.Progress, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<PyProgress*>(obj);
}

// Binding the type to `module` is what lets PyType_GetModule find the module from an instance,
// which StateScope relies on.
PyObject* make_progress_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &progress_spec, nullptr);
}

}  // namespace brevla::py

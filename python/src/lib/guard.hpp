// Entry points of the module's methods, guarded so that a C++ exception reaches Python instead of
// aborting the interpreter: an allocation failure as MemoryError, any other (a broken invariant)
// as an internal error.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "error/exceptions.hpp"
#include "lib/state.hpp"

namespace brevla::py {

// `self` (a module, one of its types, or an instance of one) makes its module's state current for
// the code below.
template <auto Fn, typename Self, typename... Args>
auto guarded(Self self, Args... args) -> decltype(Fn(self, args...)) {
    StateScope scope(reinterpret_cast<PyObject*>(self));
    try {
        return Fn(self, args...);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal(e.what());
    } catch (...) {
        raise_internal("unknown C++ exception");
    }
    if constexpr (std::is_pointer_v<decltype(Fn(self, args...))>) {
        return nullptr;
    } else {
        return -1;
    }
}

// Method-table adapters for the three calling conventions the classes use.
template <PyObject* (*Fn)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<Fn>(self, args, kwargs);
}

template <PyObject* (*Fn)(PyObject*, PyObject*)>
PyObject* guarded_noargs(PyObject* self, PyObject* unused) {
    return guarded<Fn>(self, unused);
}

template <PyObject* (*Fn)(PyObject*, void*)>
PyObject* guarded_getter(PyObject* self, void* closure) {
    return guarded<Fn>(self, closure);
}

}  // namespace brevla::py

// Table entries that always call through the guards, so that no entry can be registered bare.
#define BREVLA_KW_METHOD(name, fn, doc)                                      \
    {                                                                        \
        name,                                                                \
            reinterpret_cast<PyCFunction>(                                   \
                reinterpret_cast<void (*)()>(::brevla::py::guarded_kw<fn>)), \
            METH_VARARGS | METH_KEYWORDS, doc                                \
    }
#define BREVLA_NOARG_METHOD(name, fn, doc) \
    { name, ::brevla::py::guarded_noargs<fn>, METH_NOARGS, doc }
#define BREVLA_GETTER(name, fn, doc) \
    { name, ::brevla::py::guarded_getter<fn>, nullptr, doc, nullptr }

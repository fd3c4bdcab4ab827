// The module's exception classes and the conversion of core errors into Python exceptions.
#pragma once

#include <Python.h>

#include <string>

#include "error/error.hpp"

namespace brevla::py {

struct ModuleState;

// Makes a module's exception classes into its state; null with the Python error set on failure.
PyObject* make_error_classes(ModuleState& state);

// Sets the Python exception that `error` maps to (of the running entry point's module), with its
// full message; returns null so callers can write `return raise(std::move(e));`.
PyObject* raise(HipoError error);

// Sets a ValueError with `message`; returns null like `raise`.
PyObject* value_error(const std::string& message);

// Sets an internal-failure exception (a broken invariant, not reachable by ordinary input).
PyObject* raise_internal(const char* what);

}  // namespace brevla::py

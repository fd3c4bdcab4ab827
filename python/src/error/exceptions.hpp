// The module's exception classes and the conversion of core errors into Python exceptions.
#pragma once

#include <Python.h>

#include <string>

#include "error/error.hpp"

namespace brevla::py {

// The classes are made on first use and live until the interpreter ends; null with a Python error
// set if the interpreter could not create them.
PyObject* brevla_error_class();
PyObject* corrupt_file_error_class();
// The class of internal failures: derives from BaseException so `except Exception` never hides one.
PyObject* internal_error_class();

// Sets the Python exception that `error` maps to, with its full message; returns null so callers
// can write `return raise(std::move(e));`.
PyObject* raise(HipoError error);

// Sets a ValueError with `message`; returns null like `raise`.
PyObject* value_error(const std::string& message);

// Sets an internal-failure exception (a broken invariant, not reachable by ordinary input).
PyObject* raise_internal(const char* what);

}  // namespace brevla::py

// Exception classes of `_brevla` and `raise`, the one place core errors become Python exceptions.
#include "error/exceptions.hpp"

#include <string_view>

#include "error/error_class.hpp"
#include "lib/ref.hpp"
#include "lib/state.hpp"

namespace brevla::py {

namespace {

PyObject* class_for(const ModuleState& state, ErrorClass cls) {
    switch (cls) {
        case ErrorClass::OSError:
            return PyExc_OSError;
        case ErrorClass::ValueError:
            return PyExc_ValueError;
        case ErrorClass::KeyError:
            return PyExc_KeyError;
        case ErrorClass::TypeError:
            return PyExc_TypeError;
        case ErrorClass::IndexError:
            return PyExc_IndexError;
        case ErrorClass::BrevlaError:
            return state.brevla_error;
        case ErrorClass::CorruptFileError:
            return state.corrupt_file_error;
        case ErrorClass::Interrupted:
            return PyExc_KeyboardInterrupt;
    }
    return state.corrupt_file_error;
}

}  // namespace

PyObject* make_error_classes(ModuleState& state) {
    state.brevla_error = PyErr_NewExceptionWithDoc(
        "_brevla.BrevlaError", "Base class for every brevla error.", PyExc_Exception, nullptr);
    if (state.brevla_error == nullptr) return nullptr;
    state.corrupt_file_error = PyErr_NewExceptionWithDoc(
        "_brevla.CorruptFileError",
        "A HIPO file or record was malformed, truncated, or failed to decompress.",
        state.brevla_error, nullptr);
    if (state.corrupt_file_error == nullptr) return nullptr;
    state.internal_error = PyErr_NewExceptionWithDoc(
        "_brevla.InternalError", "An internal invariant of _brevla was broken; please report it.",
        PyExc_BaseException, nullptr);
    return state.internal_error;
}

namespace {

// An OSError of the subclass Python gives `code` (FileNotFoundError for ENOENT, ...) whose text is
// `message` alone: `errno` is set and `strerror` is not, so str() is not "[Errno 2] ...".
PyObject* raise_os_error(int code, PyObject* message) {
    Ref probe(PyObject_CallFunction(PyExc_OSError, "is", code, ""));
    if (!probe) return nullptr;
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
    Ref exception(PyObject_CallOneArg(cls, message));
    if (!exception) return nullptr;
    Ref number(PyLong_FromLong(code));
    if (!number || PyObject_SetAttrString(exception.get(), "errno", number.get()) < 0) {
        return nullptr;
    }
    PyErr_SetObject(cls, exception.get());
    return nullptr;
}

// Every entry point runs under a guard that makes its module's state current; an error raised
// without one is a fault of this module.
PyObject* outside_entry_point(std::string_view message) {
    PyErr_Format(PyExc_SystemError, "_brevla raised outside an entry point: %.*s",
                 static_cast<int>(message.size()), message.data());
    return nullptr;
}

}  // namespace

PyObject* raise(HipoError error) {
    // The signal handler that stopped the work has set its own exception: it stands.
    if (error_class(error) == ErrorClass::Interrupted && PyErr_Occurred()) return nullptr;
    const std::string message = error.message();
    const ModuleState* state = current_state();
    if (state == nullptr) return outside_entry_point(message);
    PyObject* cls = class_for(*state, error_class(error));
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "backslashreplace"));
    if (!text) return nullptr;
    if (const auto* io = error.without_paths().as<err::Io>(); io != nullptr && io->code != 0) {
        return raise_os_error(io->code, text.get());
    }
    PyErr_SetObject(cls, text.get());
    return nullptr;
}

PyObject* value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

PyObject* raise_internal(const char* what) {
    const ModuleState* state = current_state();
    if (state == nullptr) return outside_entry_point(what);
    PyErr_SetString(state->internal_error, what);
    return nullptr;
}

}  // namespace brevla::py

// Exception classes of `_brevla` and `raise`, the one place core errors become Python exceptions.
#include "error/exceptions.hpp"

#include "error/error_class.hpp"
#include "lib/ref.hpp"

namespace brevla::py {

namespace {

// The classes are process-wide and immortal; they are created and read with the GIL held, so the
// first initialiser wins and no other thread can observe a half-made class.
PyObject* make_class(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
    if (cell == nullptr && base != nullptr) {
        cell = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    }
    return cell;
}

PyObject* class_for(ErrorClass cls) {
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
            return brevla_error_class();
        case ErrorClass::CorruptFileError:
            return corrupt_file_error_class();
        case ErrorClass::Interrupted:
            return PyExc_KeyboardInterrupt;
    }
    return corrupt_file_error_class();
}

}  // namespace

PyObject* brevla_error_class() {
    static PyObject* cell = nullptr;
    return make_class(cell, "_brevla.BrevlaError", "Base class for every brevla error.",
                      PyExc_Exception);
}

PyObject* corrupt_file_error_class() {
    static PyObject* cell = nullptr;
    return make_class(cell, "_brevla.CorruptFileError",
                      "A HIPO file or record was malformed, truncated, or failed to decompress.",
                      brevla_error_class());
}

PyObject* internal_error_class() {
    static PyObject* cell = nullptr;
    return make_class(cell, "_brevla.InternalError",
                      "An internal invariant of _brevla was broken; please report it.",
                      PyExc_BaseException);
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

}  // namespace

PyObject* raise(HipoError error) {
    // The signal handler that stopped the work has set its own exception: it stands.
    if (error_class(error) == ErrorClass::Interrupted && PyErr_Occurred()) return nullptr;
    PyObject* cls = class_for(error_class(error));
    if (cls == nullptr) return nullptr;  // creating the class failed and left its error set
    const std::string message = error.message();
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
    if (PyObject* cls = internal_error_class()) PyErr_SetString(cls, what);
    return nullptr;
}

}  // namespace brevla::py

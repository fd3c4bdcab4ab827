// Argument converters shared by every method of the module.
#include "lib/args.hpp"

#include <string_view>

namespace brevla::py {

// Rejects anything that is not a `str` or a subclass of it, with a TypeError naming the parameter.
// The UTF-8 bytes are copied with their explicit size, so an embedded NUL survives. A string
// holding a lone surrogate cannot be encoded: `PyUnicode_AsUTF8AndSize` fails with its own error
// set, and that error is passed on.
std::optional<std::string> to_string(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", name, Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
}

// Both None and an omitted argument (null) give `absent`; any other object must be a `str`.
std::optional<std::string> to_string_or(PyObject* obj, const char* name, std::string_view absent) {
    if (is_none(obj)) return std::string(absent);
    return to_string(obj, name);
}

std::optional<uint64_t> to_unsigned(PyObject* obj, const char* name, uint64_t max) {
    if (!PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    // An exception raised by the object's own __index__ is passed on as it is.
    Ref index(PyNumber_Index(obj));
    if (!index) return std::nullopt;
    // `PyLong_AsUnsignedLongLong` signals failure with all ones, which is also a valid value
    // (2**64 - 1), so only `PyErr_Occurred` tells the two apart.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // A negative or too-wide int raises OverflowError here. That error is replaced by one
        // naming the parameter, e.g. -1 for `threads` reads "threads is out of range: -1 does not
        // fit 0..18446744073709551615"; any other error is left as it is.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s is out of range: %R does not fit %llu..%llu", name,
                     index.get(), 0ULL, static_cast<unsigned long long>(max));
        return std::nullopt;
    }
    // Narrower targets are checked here: `to_unsigned<uint32_t>` given 2**32 reports "4294967296
    // does not fit 0..4294967295".
    if (v > max) {
        PyErr_Format(PyExc_OverflowError, "%s is out of range: %llu does not fit 0..%llu", name, v,
                     static_cast<unsigned long long>(max));
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// Null means the argument was not passed and gives 0. Only an out-of-range value becomes a
// ValueError; a non-integer keeps its TypeError.
std::optional<uint64_t> to_threads(PyObject* obj) {
    if (obj == nullptr) return uint64_t{0};
    const std::optional<uint64_t> threads = to_unsigned<uint64_t>(obj, "threads");
    if (!threads && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "threads takes 0 (the shared pool, every core) or a number of threads (more "
                     "than the cores run as many as the cores), not %R",
                     obj);
    }
    return threads;
}

bool is_path_like(PyObject* obj) {
    // `__fspath__` is looked up on the type, not the instance, so an attribute set on a single
    // object does not make it path-like.
    return PyUnicode_Check(obj) || PyBytes_Check(obj) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__");
}

std::optional<std::string> to_path(PyObject* obj, const char* name) {
    if (!is_path_like(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, bytes or os.PathLike, not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    Ref path(PyOS_FSPath(obj));
    if (!path) return std::nullopt;
    // `PyOS_FSPath` yields `str` or `bytes`: bytes are taken as they are, and a `str` is encoded
    // with the interpreter's file-system encoding and error handler.
    Ref encoded =
        PyBytes_Check(path.get()) ? std::move(path) : Ref(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return std::nullopt;
    std::string bytes(PyBytes_AS_STRING(encoded.get()),
                      static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    // The system would read the path only up to its first NUL: another file.
    if (bytes.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    return bytes;
}

std::optional<bool> to_bool(PyObject* obj, const char* name) {
    const std::string_view type = Py_TYPE(obj)->tp_name;
    // Only an exact `bool` or a NumPy boolean, matched by type name so NumPy need not be imported,
    // is accepted; the int 1 is a TypeError.
    if (!PyBool_Check(obj) && type != "numpy.bool" && type != "numpy.bool_") {
        PyErr_Format(PyExc_TypeError, "%s must be bool, not %.100s", name, Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    const int truth = PyObject_IsTrue(obj);
    // `PyObject_IsTrue` returns -1 with an error set when the object's own truth test fails.
    if (truth < 0) return std::nullopt;
    return truth == 1;
}

std::optional<std::vector<std::pair<std::string, std::string>>> to_string_pairs(PyObject* obj,
                                                                                const char* name,
                                                                                const char* entry) {
    using Pair = std::pair<std::string, std::string>;
    return to_list<Pair>(obj, name, [entry](PyObject* item) -> std::optional<Pair> {
        // Each item must be a tuple of exactly two `str`; a list pair is rejected. The first bad
        // item stops the conversion, and its error is named by `entry`.
        if (!check_tuple(item, 2, entry)) return std::nullopt;
        auto first = to_string(PyTuple_GET_ITEM(item, 0), entry);
        if (!first) return std::nullopt;
        auto second = to_string(PyTuple_GET_ITEM(item, 1), entry);
        if (!second) return std::nullopt;
        return Pair{std::move(*first), std::move(*second)};
    });
}

bool check_tuple(PyObject* obj, Py_ssize_t size, const char* name) {
    // `PyTuple_Check` also admits tuple subclasses, such as named tuples.
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != size) {
        PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zd elements, not %.100s", name, size,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    return true;
}

}  // namespace brevla::py

// Conversion of Python arguments into owned native values; every method converts through here so
// that argument errors read alike and name the parameter.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/ref.hpp"

namespace brevla::py {

// A `str` argument; anything else is a TypeError naming `name`.
std::optional<std::string> to_string(PyObject* obj, const char* name);
// The same, or `absent` for None.
std::optional<std::string> to_string_or(PyObject* obj, const char* name, std::string_view absent);

// An integer argument (int, bool or an object with `__index__`) that must fit `max`; negative or
// too large values raise OverflowError.
std::optional<uint64_t> to_unsigned(PyObject* obj, const char* name, uint64_t max);

template <std::unsigned_integral U>
std::optional<U> to_unsigned(PyObject* obj, const char* name) {
    auto v = to_unsigned(obj, name, std::numeric_limits<U>::max());
    if (!v) return std::nullopt;
    return static_cast<U>(*v);
}

// A `threads` argument: 0 (the process-wide pool) when not given, else a count; a negative or
// huge one is a ValueError that says what `threads` takes.
std::optional<uint64_t> to_threads(PyObject* obj);

// Whether `obj` is a `str`, `bytes` or `os.PathLike`.
bool is_path_like(PyObject* obj);

// A `str`, `bytes` or `os.PathLike` as a file-system path, taken like `os.fspath` and encoded like
// `os.fsencode`, so undecodable names survive; a NUL in it is a ValueError, as in `open`.
std::optional<std::string> to_path(PyObject* obj, const char* name);

// A truth value: `bool` or a NumPy boolean; anything else is a TypeError naming `name`.
std::optional<bool> to_bool(PyObject* obj, const char* name);

// Checks that `obj` is a real tuple of exactly `size` elements.
bool check_tuple(PyObject* obj, Py_ssize_t size, const char* name);

// Any sequence but `str`; each element goes through `convert(element) -> std::optional<T>`.
template <typename T, typename Convert>
std::optional<std::vector<T>> to_list(PyObject* obj, const char* name, Convert&& convert) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence (not str), not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    Ref fast(PySequence_Fast(obj, name));
    if (!fast) return std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<T> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::optional<T> v = convert(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

// A list (not a `str`) of 2-tuples of `str`; errors name `name`, or `entry` for an item.
std::optional<std::vector<std::pair<std::string, std::string>>> to_string_pairs(PyObject* obj,
                                                                                const char* name,
                                                                                const char* entry);

inline bool is_none(PyObject* obj) {
    return obj == nullptr || obj == Py_None;
}

}  // namespace brevla::py

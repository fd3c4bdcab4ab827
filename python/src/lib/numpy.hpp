// NumPy arrays made over the module's own vectors, handed over without copying.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes/bytes.hpp"
#include "schema/types.hpp"

namespace brevla::py {

// The type of the objects that own the arrays' memory, of `module`; null with an error set on
// failure.
PyObject* make_holder_type(PyObject* module);

// One-dimensional, writeable arrays that take over the vector's storage: a holder object set as
// the array's base frees it when NumPy drops the array. NumPy's C API is imported on the first
// call; null with the Python error set when that or the array fails.
PyObject* array_from(RawBuffer&& values, DataType type);
PyObject* array_from(std::vector<int64_t>&& values);
PyObject* array_from(std::vector<uint32_t>&& values);
PyObject* array_from(std::vector<uint64_t>&& values);

// How an object stands as the input array a method expects.
enum class ArrayFit {
    Fits,      // a 1-D array of the dtype, contiguous and aligned
    Unusable,  // a 1-D array of the dtype whose memory is not contiguous or not aligned
    Mismatch,  // not an array, or of another shape or dtype
    Error,     // NumPy could not be imported; the Python error is set
};

// Checks `obj` against a 1-D array of the NumPy dtype of `type` (or int64 offsets, or uint32 tag
// words).
ArrayFit fit_array(PyObject* obj, DataType type);
ArrayFit fit_offsets(PyObject* obj);
// Checks `obj` against a 1-D array of any column type, and sets `type` to the one it has.
ArrayFit fit_column(PyObject* obj, DataType& type);
ArrayFit fit_tag_words(PyObject* obj);

// The bytes of an array that fits, valid while the array lives.
Bytes array_bytes(PyObject* array);

// The bytes of `obj` when `fit` (one of the checks above) says it fits; else none, with a
// TypeError naming the argument `name` and what it must be (`wanted`, "a 1-D int64 NumPy array").
std::optional<Bytes> fitted_bytes(ArrayFit fit, PyObject* obj, const char* name,
                                  const char* wanted);

// A copy of a caller's array, made while the lock is held: another thread may change the array
// once it is released, and what is checked must be what is used.
RawBuffer copy_of(Bytes bytes);

// The int64 values of a copy made by `copy_of`.
inline std::span<const int64_t> int64s_of(const RawBuffer& copy) {
    return {reinterpret_cast<const int64_t*>(copy.data()), copy.size() / sizeof(int64_t)};
}

}  // namespace brevla::py

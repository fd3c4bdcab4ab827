// NumPy arrays made over the module's own vectors, handed over without copying.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "bytes/bytes.hpp"
#include "schema/types.hpp"

namespace brevla::py {

// One-dimensional, writeable arrays that take over the vector's storage: a holder object set as
// the array's base frees it when NumPy drops the array. NumPy's C API is imported on the first
// call; null with the Python error set when that or the array fails.
PyObject* array_from(RawBuffer&& values, DataType type);
PyObject* array_from(std::vector<int64_t>&& values);
PyObject* array_from(std::vector<uint32_t>&& values);

}  // namespace brevla::py

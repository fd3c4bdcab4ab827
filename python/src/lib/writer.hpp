// The `Writer` class of `_brevla`: a new file from column arrays, or a copy of a source with new
// banks added to every event.
#pragma once

#include <Python.h>

namespace brevla::py {

// The `Writer` heap type, made once per process on first need; null with an error set on failure.
PyObject* writer_type();

}  // namespace brevla::py

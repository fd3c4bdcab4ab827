// The `Writer` class of `_brevla`: a new file from column arrays, or a copy of a source with new
// banks added to every event.
#pragma once

#include <Python.h>

namespace brevla::py {

// The `Writer` heap type of `module`; null with an error set on failure.
PyObject* make_writer_type(PyObject* module);

}  // namespace brevla::py

// What a write reports, as the dict Python callers get: {"events", "records", "bytes"}.
#pragma once

#include <Python.h>

#include "write/writer.hpp"

namespace brevla::py {

// A new dict, in that key order; null with the Python error set on failure.
PyObject* summary_dict(const WriteSummary& summary);

}  // namespace brevla::py

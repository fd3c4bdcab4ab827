// The bulk readers of `Chain` (selected columns of a range or of listed events, the tag column,
// composite banks) and the in-place tag writers.
#pragma once

#include <Python.h>

namespace brevla::py {

extern const char kReadColumnsDoc[];
extern const char kReadColumnsAtDoc[];
extern const char kEventTagsDoc[];
extern const char kEventEntriesDoc[];
extern const char kCompositeColumnsDoc[];
extern const char kSetEventTagDoc[];
extern const char kSetEventTagsDoc[];
extern const char kPlanFetchDoc[];

PyObject* chain_read_columns(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_read_columns_at(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_event_tags(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_event_entries(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_composite_columns(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_set_event_tag(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_set_event_tags(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* chain_plan_fetch(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace brevla::py

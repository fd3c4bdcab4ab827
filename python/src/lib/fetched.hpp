// The `FetchedFile` class of `_brevla`: a file whose bytes the package fetches from a server or a
// Python file object and hands over by ranges, opened and read as a local file is.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "file/fetched_file.hpp"
#include "read/inner.hpp"

namespace brevla::py {

struct PyFetchedFile {
    PyObject_HEAD std::string* name;
    std::shared_ptr<FetchedFile>* file;
    // Set by a successful `open`.
    std::shared_ptr<const FileInner>* inner;
};

// The opened file of `obj` when it is a `FetchedFile`; null without an error set when `obj` is no
// `FetchedFile`, null with a ValueError set when it is one not yet opened.
const std::shared_ptr<const FileInner>* opened_fetched_file(PyObject* obj);

// The `FetchedFile` heap type of `module`; null with an error set on failure.
PyObject* make_fetched_file_type(PyObject* module);

}  // namespace brevla::py

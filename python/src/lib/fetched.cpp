// `FetchedFile`: the bytes handed over are copied with the lock held (a bytearray may change once
// it is released); opening runs without it, over what has been handed over so far.
#include "lib/fetched.hpp"

#include <new>

#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/guard.hpp"
#include "lib/ref.hpp"
#include "lib/state.hpp"
#include "wire/file_header.hpp"

namespace brevla::py {

namespace {

// The cast holds only for objects of the FetchedFile type, whose struct starts with PyObject_HEAD.
PyFetchedFile* as_fetched(PyObject* self) {
    return reinterpret_cast<PyFetchedFile*>(self);
}

// Two dereferences: first the heap-held shared_ptr, then the FetchedFile it owns. This is valid
// from fetched_new until fetched_dealloc.
FetchedFile& file_of(PyObject* self) {
    return **as_fetched(self)->file;
}

// The fields are pointers because tp_alloc returns zeroed memory and runs no C++ constructors.
// Each is made with new here and deleted in fetched_dealloc.
PyObject* fetched_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "size", nullptr};
    PyObject* name_obj = nullptr;
    PyObject* size_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:FetchedFile", const_cast<char**>(keywords),
                                     &name_obj, &size_obj)) {
        return nullptr;
    }
    auto name = to_string(name_obj, "name");
    if (!name) return nullptr;
    // A null result from to_unsigned already carries the Python error, so it is returned as it is.
    auto size = to_unsigned<uint64_t>(size_obj, "size");
    if (!size) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    PyFetchedFile* fetched = as_fetched(self);
    fetched->name = new std::string(std::move(*name));
    // The FetchedFile sits behind a shared_ptr so that open can hand a reader sharing it to code
    // that runs without the lock.
    fetched->file = new std::shared_ptr<FetchedFile>(std::make_shared<FetchedFile>(*size));
    // This starts as an empty shared_ptr, and opened_fetched_file takes emptiness to mean the file
    // has not been opened yet.
    fetched->inner = new std::shared_ptr<const FileInner>();
    return self;
}

// An instance of a heap type holds a reference to its type, so that reference is dropped only
// after tp_free has used the type.
void fetched_dealloc(PyObject* self) {
    PyFetchedFile* fetched = as_fetched(self);
    delete fetched->name;
    delete fetched->file;
    delete fetched->inner;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The Ref frees the partly filled list if an item fails. PyList_SET_ITEM steals each item's
// reference. For example, one range at offset 100 with length 20 gives [(100, 20)].
PyObject* range_list(const std::vector<ByteRange>& ranges) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < ranges.size(); ++i) {
        PyObject* item = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].offset),
                                       static_cast<unsigned long long>(ranges[i].length));
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* fetched_add(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"offset", "data", "keep", nullptr};
    PyObject* offset_obj = nullptr;
    Py_buffer data;
    // This is an int because the "p" format writes an int.
    int keep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oy*|p:add", const_cast<char**>(keywords),
                                     &offset_obj, &data, &keep)) {
        return nullptr;
    }
    auto offset = to_unsigned<uint64_t>(offset_obj, "offset");
    // The copy is made inside add while the lock is held, since a bytearray could change once the
    // lock is released. When the offset fails, the Status is only a placeholder.
    Status added = offset ? file_of(self).add(*offset,
                                              Bytes(static_cast<const uint8_t*>(data.buf),
                                                    static_cast<size_t>(data.len)),
                                              keep != 0)
                          : Status{};
    // The buffer that "y*" filled must be released on every path after a successful parse, so it
    // is released before either error return.
    PyBuffer_Release(&data);
    if (!offset) return nullptr;
    if (!added) return raise(std::move(added).error());
    Py_RETURN_NONE;
}

PyObject* fetched_release(PyObject* self, PyObject*) {
    file_of(self).release();
    Py_RETURN_NONE;
}

// take_missing also clears the record, so each call reports only the misses made since the
// previous call.
PyObject* fetched_missing(PyObject* self, PyObject*) {
    return range_list(file_of(self).take_missing());
}

PyObject* fetched_open(PyObject* self, PyObject*) {
    PyFetchedFile* fetched = as_fetched(self);
    // Copied under the lock so that the reader handed to the open code keeps the FetchedFile
    // alive, and the size is read before the lock is released.
    std::shared_ptr<const ReadAt> reader = *fetched->file;
    const uint64_t size = file_of(self).size();
    auto inner = without_gil([&] {
        (*fetched->file)->take_missing();
        return FileInner::open_reader(*fetched->name, reader, size);
    });
    // An open over missing bytes may even succeed (a dictionary that cannot be read is dropped),
    // so it counts only when nothing was missing.
    const std::vector<ByteRange> missing = file_of(self).take_missing();
    // The caller fetches these ranges, adds them, and calls open again. For example, a miss at (0,
    // 4096) returns [(0, 4096)].
    if (!missing.empty()) return range_list(missing);
    if (!inner) return raise(std::move(inner).error());
    *fetched->inner = std::move(*inner);
    Py_RETURN_NONE;
}

// METH_O passes the single argument as head. The buffer is released before the parse error is
// raised.
PyObject* fetched_trailer_position(PyObject*, PyObject* head) {
    Py_buffer data;
    if (PyObject_GetBuffer(head, &data, PyBUF_SIMPLE) != 0) return nullptr;
    const Bytes bytes(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len));
    auto header = FileHeader::parse(bytes, bytes.size());
    PyBuffer_Release(&data);
    if (!header) return raise(std::move(header).error());
    return PyLong_FromUnsignedLongLong(header->trailer_position);
}

PyObject* get_size(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(file_of(self).size());
}

PyObject* get_held_bytes(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(file_of(self).held_bytes());
}

PyObject* get_name(PyObject* self, void*) {
    const std::string& name = *as_fetched(self)->name;
    // With "replace", a name that is not valid UTF-8 still yields a string instead of an error.
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
}

PyMethodDef fetched_methods[] = {
    BREVLA_KW_METHOD("add", fetched_add,
                     "add($self, offset, data, keep=False)\n--\n\n"
                     "Holds a copy of the bytes `data` fetched from `offset`; bytes held already "
                     "are kept. Ranges added with keep=True (the opening's) survive release()."),
    BREVLA_NOARG_METHOD("release", fetched_release,
                        "release($self)\n--\n\n"
                        "Drops every range not added with keep=True."),
    BREVLA_NOARG_METHOD("missing", fetched_missing,
                        "missing($self)\n--\n\n"
                        "The (offset, length) ranges reads asked for and did not find since the "
                        "last call, merged and ascending."),
    BREVLA_NOARG_METHOD("open", fetched_open,
                        "open($self)\n--\n\n"
                        "Opens the file over the bytes held: None once it is open, else the "
                        "(offset, length) ranges to fetch before trying again. A file that "
                        "cannot be read raises as a local one would."),
    {"trailer_position", fetched_trailer_position, METH_O | METH_STATIC,
     "trailer_position(head)\n--\n\n"
     "Where the trailer of the file whose first bytes are `head` starts; 0 when its header names "
     "none."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fetched_getset[] = {
    BREVLA_GETTER("name", get_name, "The name errors and warnings give the file (its URL)."),
    BREVLA_GETTER("size", get_size, "The file's size in bytes."),
    BREVLA_GETTER("held_bytes", get_held_bytes, "How many of its bytes are held."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fetched_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "FetchedFile(name, size)\n--\n\n"
                    "A file of `size` bytes read from elsewhere (a server, a file object) by the "
                    "ranges handed over with add(); once open(), it is a file Chain takes in its "
                    "list of sources beside paths. A read of bytes not handed over fails, and "
                    "missing() names them.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<fetched_new, PyTypeObject*, PyObject*, PyObject*>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fetched_dealloc)},
    {Py_tp_getset, fetched_getset},
    {Py_tp_methods, fetched_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec fetched_spec = {
    "_brevla.FetchedFile", sizeof(PyFetchedFile), 0, Py_TPFLAGS_DEFAULT, fetched_slots,
};

}  // namespace

const std::shared_ptr<const FileInner>* opened_fetched_file(PyObject* obj) {
    // The state is the one made current by the guard of the entry point that is running. Without
    // it, nothing is reported as a FetchedFile.
    const ModuleState* state = current_state();
    if (state == nullptr ||
        !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->fetched_file_type))) {
        return nullptr;
    }
    PyFetchedFile* fetched = as_fetched(obj);
    if (!*fetched->inner) {
        PyErr_Format(PyExc_ValueError, "FetchedFile %s is not open: call open() first",
                     fetched->name->c_str());
        return nullptr;
    }
    // The pointer points into obj's own fields and is valid only while obj lives.
    return fetched->inner;
}

PyObject* make_fetched_file_type(PyObject* module) {
    // Creating the type from the module ties it to that module, so the module's state can be found
    // from it.
    return PyType_FromModuleAndSpec(module, &fetched_spec, nullptr);
}

}  // namespace brevla::py

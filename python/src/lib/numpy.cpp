// NumPy handover: the C API obtained once per process, a holder type owning each array's storage.
#include "lib/numpy.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <numpy/arrayobject.h>

#include "bytes/huge_pages.hpp"
#include "lib/ref.hpp"
#include "lib/state.hpp"

namespace brevla::py {

namespace {

// Storage of any vector type behind one destructor.
struct Storage {
    // The virtual destructor lets a Holder delete any VectorStorage through a Storage pointer and
    // still run the vector's own destructor.
    virtual ~Storage() = default;
};

template <typename Vector>
struct VectorStorage final : Storage {
    explicit VectorStorage(Vector&& v) : values(std::move(v)) {}
    Vector values;
};

// storage is set right after tp_alloc and owns the memory of the array whose base this holder is.
struct Holder {
    PyObject_HEAD Storage* storage;
};

// This runs only when the array drops its base reference, so the vector's memory outlives every
// view NumPy has of it.
void holder_dealloc(PyObject* self) {
    delete reinterpret_cast<Holder*>(self)->storage;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of an array returned by _brevla.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    "_brevla.ArrayHolder", sizeof(Holder), 0, Py_TPFLAGS_DEFAULT, holder_slots,
};

PyTypeObject* holder_type() {
    const ModuleState* state = current_state();
    // A null state means the call came from outside a guarded entry point, which is the only place
    // that makes a state current.
    if (state == nullptr) {
        PyErr_SetString(PyExc_SystemError, "_brevla made an array outside an entry point");
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(state->holder_type);
}

bool numpy_ready() {
    static bool imported = false;
    // The flag is set only on success, so a failed import is tried again on the next call. A
    // failure leaves _import_array's Python error set.
    if (!imported) imported = _import_array() >= 0;
    return imported;
}

// An array of the elements of `typenum` (`width` bytes each) that `values` holds.
template <typename Vector>
PyObject* hand_over(Vector values, size_t width, int typenum) {
    using T = typename Vector::value_type;
    if (!numpy_ready()) return nullptr;
    PyTypeObject* type = holder_type();
    if (type == nullptr) return nullptr;
    // NumPy allocates its own memory for a null data pointer, so even an empty array gets ours.
    // (Reserved on a vector of its own: the compiler then sees no elements to move.)
    if (values.capacity() == 0) {
        Vector room;
        room.reserve(std::max<size_t>(1, width / sizeof(T)));
        values = std::move(room);
    }
    // The length is counted in elements of width bytes. For example, a 24-byte RawBuffer handed
    // over as Long (8 bytes) gives 3 elements, and a vector of int64_t gives its own size.
    npy_intp length = static_cast<npy_intp>(values.size() * sizeof(T) / width);
    // The pointer is taken before the move into the holder. This relies on the move keeping the
    // same buffer in place.
    void* data = values.data();
    Ref holder(type->tp_alloc(type, 0));
    if (!holder) return nullptr;
    reinterpret_cast<Holder*>(holder.get())->storage = new VectorStorage<Vector>(std::move(values));
    // PyArray_NewFromDescr steals the descr reference. Null strides make the array C-contiguous,
    // and the data is not owned by NumPy.
    Ref array(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(typenum), 1, &length,
                                   nullptr, data, NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) return nullptr;
    // The array takes the holder's reference, even when this fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) <
        0) {
        return nullptr;
    }
    return array.release();
}

int typenum_of(DataType type) {
    switch (type) {
        case DataType::Byte:
            return NPY_INT8;
        case DataType::Short:
            return NPY_INT16;
        case DataType::Int:
            return NPY_INT32;
        case DataType::Long:
            return NPY_INT64;
        case DataType::Float:
            return NPY_FLOAT32;
        case DataType::Double:
            return NPY_FLOAT64;
    }
    // This is reached only for a value outside the enum's cases.
    return NPY_UINT8;
}

ArrayFit fit(PyObject* obj, int typenum) {
    if (!numpy_ready()) return ArrayFit::Error;
    if (!PyArray_Check(obj)) return ArrayFit::Mismatch;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // The checks run in order: not an array, or the wrong rank, dtype or byte order, is Mismatch;
    // only a matching array can be Unusable.
    if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != typenum ||
        !PyArray_ISNOTSWAPPED(array)) {
        return ArrayFit::Mismatch;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array)) return ArrayFit::Unusable;
    return ArrayFit::Fits;
}

}  // namespace

PyObject* make_holder_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &holder_spec, nullptr);
}

ArrayFit fit_array(PyObject* obj, DataType type) {
    return fit(obj, typenum_of(type));
}

ArrayFit fit_column(PyObject* obj, DataType& type) {
    // The first candidate that is not a Mismatch wins, so an unusable array of a column type is
    // reported as Unusable with that type set.
    for (const DataType candidate : kAllDataTypes) {
        const ArrayFit fits = fit_array(obj, candidate);
        if (fits != ArrayFit::Mismatch) {
            type = candidate;
            return fits;
        }
    }
    return ArrayFit::Mismatch;
}

ArrayFit fit_offsets(PyObject* obj) {
    return fit(obj, NPY_INT64);
}

ArrayFit fit_tag_words(PyObject* obj) {
    return fit(obj, NPY_UINT32);
}

Bytes array_bytes(PyObject* array) {
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    // NBYTES is the element count times the item size. The pointer points into the array's memory,
    // which is not copied.
    return Bytes(static_cast<const uint8_t*>(PyArray_DATA(a)),
                 static_cast<size_t>(PyArray_NBYTES(a)));
}

std::optional<Bytes> fitted_bytes(ArrayFit fit, PyObject* obj, const char* name,
                                  const char* wanted) {
    switch (fit) {
        case ArrayFit::Error:
            return std::nullopt;
        case ArrayFit::Mismatch:
            // %.100s cuts the type name to at most 100 characters.
            PyErr_Format(PyExc_TypeError, "%s must be %s, not %.100s", name, wanted,
                         Py_TYPE(obj)->tp_name);
            return std::nullopt;
        case ArrayFit::Unusable:
            PyErr_Format(PyExc_TypeError, "%s must be contiguous and aligned", name);
            return std::nullopt;
        case ArrayFit::Fits:
            break;
    }
    return array_bytes(obj);
}

PyObject* array_from(RawBuffer&& values, DataType type) {
    return hand_over(std::move(values), type_width(type), typenum_of(type));
}

PyObject* array_from(std::vector<int64_t>&& values) {
    return hand_over(std::move(values), sizeof(int64_t), NPY_INT64);
}

PyObject* array_from(std::vector<uint32_t>&& values) {
    return hand_over(std::move(values), sizeof(uint32_t), NPY_UINT32);
}

PyObject* array_from(std::vector<uint64_t>&& values) {
    return hand_over(std::move(values), sizeof(uint64_t), NPY_UINT64);
}

RawBuffer copy_of(Bytes bytes) {
    RawBuffer copy(bytes.size());
    // The huge-page advice is given before the copy touches the pages. memcpy is skipped for an
    // empty input, whose data pointer may be null.
    advise_huge_pages(copy.data(), copy.size());
    if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
    return copy;
}

}  // namespace brevla::py

// `_brevla`: module definition and the execution step that fills the module at import.
#include <Python.h>

#include "error/exceptions.hpp"
#include "lib/chain.hpp"
#include "lib/compression.hpp"
#include "lib/guard.hpp"
#include "lib/link.hpp"
#include "lib/progress.hpp"
#include "lib/writer.hpp"

namespace {

// Adds one attribute; on failure leaves the Python error set so the import fails with it.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

int exec_module(PyObject* module) {
    using namespace brevla::py;
    if (!add(module, "Chain", chain_type())) return -1;
    if (!add(module, "Writer", writer_type())) return -1;
    if (!add(module, "Progress", progress_type())) return -1;
    // BREVLA_VERSION comes from pyproject.toml through the build, like the package metadata.
    PyObject* version = PyUnicode_FromString(BREVLA_VERSION);
    const bool ok = add(module, "__version__", version);
    Py_XDECREF(version);
    if (!ok) return -1;
    if (!add(module, "BrevlaError", brevla_error_class())) return -1;
    if (!add(module, "CorruptFileError", corrupt_file_error_class())) return -1;
    return 0;
}

PyMethodDef module_methods[] = {
    BREVLA_KW_METHOD("compression_name", brevla::py::module_compression_name,
                     brevla::py::kCompressionNameDoc),
    BREVLA_KW_METHOD("link_rows", brevla::py::module_link_rows, brevla::py::kLinkRowsDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_brevla", "",      0,       module_methods,
    module_slots,          nullptr,   nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__brevla() {
    return PyModuleDef_Init(&module_def);
}

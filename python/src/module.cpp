// `_brevla`: module definition, its per-module state, and the execution step that fills a module
// object at import.
#include <Python.h>

#include <new>

#include "error/exceptions.hpp"
#include "lib/chain.hpp"
#include "lib/compression.hpp"
#include "lib/fetched.hpp"
#include "lib/guard.hpp"
#include "lib/link.hpp"
#include "lib/numpy.hpp"
#include "lib/progress.hpp"
#include "lib/state.hpp"
#include "lib/writer.hpp"

namespace {

using brevla::py::ModuleState;
using brevla::py::state_of_module;

// Adds one attribute; on failure leaves the Python error set so the import fails with it.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

// Fills the state; the state owns the references, released by `clear_module`.
bool make_state(PyObject* module, ModuleState& state) {
    using namespace brevla::py;
    state.chain_type = make_chain_type(module);
    state.writer_type = make_writer_type(module);
    state.progress_type = make_progress_type(module);
    state.fetched_file_type = make_fetched_file_type(module);
    state.holder_type = make_holder_type(module);
    return state.chain_type != nullptr && state.writer_type != nullptr &&
           state.progress_type != nullptr && state.fetched_file_type != nullptr &&
           state.holder_type != nullptr && make_error_classes(state) != nullptr;
}

int exec_module(PyObject* module) {
    ModuleState& state = *new (state_of_module(module)) ModuleState{};
    if (!make_state(module, state)) return -1;
    if (!add(module, "Chain", state.chain_type)) return -1;
    if (!add(module, "Writer", state.writer_type)) return -1;
    if (!add(module, "Progress", state.progress_type)) return -1;
    if (!add(module, "FetchedFile", state.fetched_file_type)) return -1;
    // BREVLA_VERSION comes from pyproject.toml through the build, like the package metadata.
    PyObject* version = PyUnicode_FromString(BREVLA_VERSION);
    const bool ok = add(module, "__version__", version);
    Py_XDECREF(version);
    if (!ok) return -1;
    if (!add(module, "BrevlaError", state.brevla_error)) return -1;
    if (!add(module, "CorruptFileError", state.corrupt_file_error)) return -1;
    return 0;
}

template <typename Fn>
void each_reference(ModuleState& state, Fn&& fn) {
    fn(state.chain_type);
    fn(state.writer_type);
    fn(state.progress_type);
    fn(state.fetched_file_type);
    fn(state.holder_type);
    fn(state.brevla_error);
    fn(state.corrupt_file_error);
    fn(state.internal_error);
}

// The state's types refer back to the module, so the collector must see the cycle.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of_module(module);
    if (state == nullptr) return 0;
    int result = 0;
    each_reference(*state, [&](PyObject* object) {
        if (result == 0 && object != nullptr) result = visit(object, arg);
    });
    return result;
}

int clear_module(PyObject* module) {
    if (ModuleState* state = state_of_module(module)) {
        each_reference(*state, [](PyObject*& object) { Py_CLEAR(object); });
    }
    return 0;
}

void free_module(void* module) {
    clear_module(static_cast<PyObject*>(module));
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
    PyModuleDef_HEAD_INIT, "_brevla",       "",           sizeof(ModuleState), module_methods,
    module_slots,          traverse_module, clear_module, free_module,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__brevla() {
    return PyModuleDef_Init(&module_def);
}

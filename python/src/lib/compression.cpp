// One reading of compression names for every caller: the command line checks its option with it.
#include "lib/compression.hpp"

#include "compress/compression_name.hpp"
#include "error/exceptions.hpp"
#include "lib/args.hpp"

namespace brevla::py {

// The "name(args)\n--\n\n" opening lets Python read the call signature from the docstring; the
// text after it is what help() shows.
const char kCompressionNameDoc[] =
    "compression_name(name)\n--\n\n"
    "The canonical \"<codec>+<layout>\" name of a compression name that Writer and skim accept "
    "(\"lz4percolumn\" gives \"lz4hc+percolumn\", \"zstd\" gives \"zstd3+perchunk\"), as info "
    "names the compression of records; ValueError, saying what is accepted, for any other name.";

PyObject* module_compression_name(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", nullptr};
    PyObject* name_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:compression_name",
                                     const_cast<char**>(keywords), &name_obj)) {
        return nullptr;
    }
    auto name = to_string(name_obj, "name");
    if (!name) return nullptr;
    // A null from to_string already carries the Python error; a refused name instead comes back as
    // the ValueError text, which raise turns into the exception.
    auto compression = parse_compression(*name);
    if (!compression) return raise(std::move(compression).error());
    // Parsing and then naming the setting maps any accepted spelling to one canonical form, such
    // as "zstd" to "zstd3+perchunk".
    const std::string canonical = compression_name(*compression);
    return PyUnicode_FromStringAndSize(canonical.data(), static_cast<Py_ssize_t>(canonical.size()));
}

}  // namespace brevla::py

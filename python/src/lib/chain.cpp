// `Chain`: construction from a source, and the methods that answer from metadata in memory.
#include "lib/chain.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compress/compression.hpp"
#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/chain_read.hpp"
#include "lib/chain_skim.hpp"
#include "lib/fetched.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/ref.hpp"
#include "read/chain.hpp"
#include "read/source.hpp"
#include "wire/file_header.hpp"

namespace brevla::py {

namespace {

namespace fs = std::filesystem;

// Invalid UTF-8 becomes U+FFFD rather than failing, so a name or path with stray bytes can still
// be listed.
PyObject* new_string(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Builds a list by calling `make(i)` for i in [0, n); null on the first failure.
template <typename Make>
PyObject* build_list(size_t n, Make&& make) {
    // `PyList_SET_ITEM` steals each item's reference. On a failure, `Ref` drops the partial list,
    // and its slots still null are skipped when the list is freed.
    Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// A new Python object owning `chain`.
PyObject* wrap(PyTypeObject* type, Chain chain) {
    // `tp_alloc` zero-fills the object, so `chain` stays null if this returns early. The heap
    // `Chain` is owned by the object and deleted in `chain_dealloc`.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<PyChain*>(self)->chain = new Chain(std::move(chain));
    return self;
}

// Opens the chain without the interpreter lock; raises on failure.
PyObject* open_chain(PyTypeObject* type, std::vector<ChainFile> files,
                     std::optional<std::string> source) {
    // The lambda runs with the interpreter lock released, so it touches no Python object. A
    // `source` is resolved into paths here, and those paths replace `files`, which callers leave
    // empty in that case; a resolution error leaves the lambda through the macro's return.
    Result<Chain> chain = without_gil([&]() -> Result<Chain> {
        if (source) {
            BREVLA_ASSIGN_OR_RETURN(const auto paths, resolve_one(*source));
            files.assign(paths.begin(), paths.end());
        }
        return Chain::from_sources(files);
    });
    // The error is raised only after `without_gil` has taken the lock back, since setting a Python
    // exception needs it.
    if (!chain) return raise(std::move(chain).error());
    return wrap(type, std::move(*chain));
}

// A path from a str, bytes or os.PathLike, or from any other object through `str()`.
std::optional<std::string> source_path(PyObject* obj) {
    // A path-like object is used as it is; any other object goes through `str()`, so the int 5
    // names the file "5".
    Ref text = is_path_like(obj) ? Ref::borrow(obj) : Ref(PyObject_Str(obj));
    if (!text) return std::nullopt;
    return to_path(text.get(), "source");
}

// The items of an iterable: literal paths, and files fetched from elsewhere, opened already.
std::optional<std::vector<ChainFile>> literal_files(PyObject* source) {
    std::vector<ChainFile> files;
    Ref iter(PyObject_GetIter(source));
    if (!iter) return std::nullopt;
    // `PyIter_Next` returns null both at the end and on an error, which is why `PyErr_Occurred` is
    // checked after the loop.
    while (Ref item{PyIter_Next(iter.get())}) {
        // A fetched file that is already open is kept as an open file, not as a path. A null
        // result may come with an error set, and that error is checked before the item is treated
        // as a path.
        if (const auto* fetched = opened_fetched_file(item.get())) {
            files.emplace_back(*fetched);
            continue;
        }
        if (PyErr_Occurred()) return std::nullopt;
        auto path = source_path(item.get());
        if (!path) return std::nullopt;
        files.emplace_back(fs::path(std::move(*path)));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return files;
}

PyObject* chain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"source", nullptr};
    PyObject* source = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Chain", const_cast<char**>(keywords),
                                     &source)) {
        return nullptr;
    }
    // One path (a file, directory or pattern), else a list of literal paths; bytes are a path,
    // not a sequence of numbers.
    if (!is_path_like(source)) {
        Ref iter(PyObject_GetIter(source));
        // The probe iterator is dropped unconsumed, and `literal_files` asks for its own. A
        // generator returns itself from `iter`, so none of its items are lost.
        if (iter) {
            auto files = literal_files(source);
            if (!files) return nullptr;
            return open_chain(type, std::move(*files), std::nullopt);
        }
        // Only "not iterable" (TypeError) falls through to `str()`; any other error raised by
        // `__iter__` propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
    }
    auto path = source_path(source);
    if (!path) return nullptr;
    return open_chain(type, {}, std::move(path));
}

void chain_dealloc(PyObject* self) {
    // `delete` of null is a no-op, which covers an object whose allocation stopped before the
    // chain was set.
    delete reinterpret_cast<PyChain*>(self)->chain;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type, released here after the memory is
    // freed.
    Py_DECREF(type);
}

Py_ssize_t chain_len(PyObject* self) {
    const uint64_t n = chain_of(self).event_count();
    // `Py_ssize_t` is signed, so a count above its maximum raises OverflowError rather than
    // wrapping negative; `num_entries` reports the full unsigned count.
    if (n > static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "the chain has more events than a length can hold");
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

int chain_contains(PyObject* self, PyObject* value) {
    auto name = to_string(value, "bank");
    // A non-`str` operand raises TypeError instead of answering False.
    if (!name) return -1;
    return chain_of(self).dictionary().get(*name) != nullptr ? 1 : 0;
}

PyObject* get_num_entries(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(chain_of(self).event_count());
}

PyObject* get_file_count(PyObject* self, void*) {
    return PyLong_FromSize_t(chain_of(self).files().size());
}

PyObject* get_files(PyObject* self, void*) {
    const auto& files = chain_of(self).files();
    // Paths are converted from their native form through `new_string`, so undecodable bytes become
    // U+FFFD.
    return build_list(files.size(), [&](size_t i) { return new_string(files[i]->path.native()); });
}

PyObject* chain_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"recursive", nullptr};
    PyObject* recursive_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:keys", const_cast<char**>(keywords),
                                     &recursive_obj)) {
        return nullptr;
    }
    bool recursive = false;
    // `recursive` must be a real boolean; 1 or "yes" is a TypeError.
    if (recursive_obj != nullptr) {
        auto value = to_bool(recursive_obj, "recursive");
        if (!value) return nullptr;
        recursive = *value;
    }
    std::vector<std::string> keys;
    for (const Schema& schema : chain_of(self).dictionary()) {
        // Without `recursive`, one key per bank; with it, one "bank/column" key per column, so a
        // bank with no columns adds nothing.
        if (!recursive) {
            keys.push_back(schema.name());
            continue;
        }
        for (const SchemaEntry& column : schema.entries()) {
            keys.push_back(fmt::format("{}/{}", schema.name(), column.name));
        }
    }
    return build_list(keys.size(), [&](size_t i) { return new_string(keys[i]); });
}

PyObject* chain_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bank", nullptr};
    PyObject* bank_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:columns", const_cast<char**>(keywords),
                                     &bank_obj)) {
        return nullptr;
    }
    auto bank = to_string(bank_obj, "bank");
    if (!bank) return nullptr;
    auto schema = chain_of(self).dictionary().require(*bank);
    if (!schema) return raise(std::move(schema).error());
    const auto entries = (*schema)->entries();
    return build_list(entries.size(), [&](size_t i) { return new_string(entries[i].name); });
}

PyObject* chain_typenames(PyObject* self, PyObject*) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const Schema& schema : chain_of(self).dictionary()) {
        for (const SchemaEntry& column : schema.entries()) {
            const std::string key = fmt::format("{}/{}", schema.name(), column.name);
            // A count of 2 or more adds an [N] suffix, e.g. a float32 column of count 3 gives
            // "float32[3]"; a count of 0 or 1 gives the bare type name.
            const std::string value =
                column.count >= 2
                    ? fmt::format("{}[{}]", array_type_name(column.type), column.count)
                    : std::string(array_type_name(column.type));
            Ref k(new_string(key));
            Ref v(new_string(value));
            // Any failure returns null, and `Ref` frees the dictionary built so far; an equal key
            // set again replaces the earlier value.
            if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
        }
    }
    return dict.release();
}

PyObject* chain_record_count(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLongLong(chain_of(self).record_count());
}

PyObject* chain_file_header(PyObject* self, PyObject*) {
    const auto& files = chain_of(self).files();
    if (files.empty()) Py_RETURN_NONE;
    const FileInner& f = *files.front();
    // In this format each N steals the reference of a fresh bool. The version is `bit_info` masked
    // with `kBitInfoVersion`, and a nonzero masked flag bit gives True.
    return Py_BuildValue(
        "(IIIsNNKIII)", f.bit_info & kBitInfoVersion, f.file_number, f.record_count,
        f.big_endian ? "big" : "little", PyBool_FromLong(f.bit_info & kBitInfoDictionary),
        PyBool_FromLong(f.bit_info & kBitInfoTrailer),
        static_cast<unsigned long long>(f.user_register), f.user_int_1, f.user_int_2, f.bit_info);
}

PyObject* chain_bank_ids(PyObject* self, PyObject*) {
    const auto schemas = chain_of(self).dictionary().schemas();
    return build_list(schemas.size(), [&](size_t i) -> PyObject* {
        Ref name(new_string(schemas[i].name()));
        if (!name) return nullptr;
        // Group and item are widened to `unsigned` because the "I" code reads an unsigned int from
        // the varargs.
        return Py_BuildValue("(O(II))", name.get(), unsigned{schemas[i].group()},
                             unsigned{schemas[i].item()});
    });
}

PyObject* chain_tag_names(PyObject* self, PyObject*) {
    const auto entries = chain_of(self).tags().entries();
    return build_list(entries.size(), [&](size_t i) -> PyObject* {
        Ref name(new_string(entries[i].name));
        if (!name) return nullptr;
        return Py_BuildValue("(OI)", name.get(), entries[i].bit);
    });
}

PyObject* chain_user_config(PyObject* self, PyObject*) {
    const auto& entries = chain_of(self).configuration().entries();
    return build_list(entries.size(), [&](size_t i) -> PyObject* {
        Ref key(new_string(entries[i].first));
        Ref value(new_string(entries[i].second));
        if (!key || !value) return nullptr;
        return PyTuple_Pack(2, key.get(), value.get());
    });
}

template <std::unsigned_integral U>
std::optional<std::vector<U>> unsigned_list(PyObject* obj, const char* name) {
    // None or an omitted argument gives an empty list; anything else must be a sequence whose
    // items each fit `U`.
    if (is_none(obj)) return std::vector<U>{};
    return to_list<U>(obj, name, [&](PyObject* item) { return to_unsigned<U>(item, name); });
}

PyObject* chain_filtered(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"require", "record_tag", "event_tag", "event_tag_any",
                                     nullptr};
    PyObject* require_obj = nullptr;
    PyObject* record_tag_obj = nullptr;
    PyObject* event_tag_obj = nullptr;
    PyObject* any_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:filtered", const_cast<char**>(keywords),
                                     &require_obj, &record_tag_obj, &event_tag_obj, &any_obj)) {
        return nullptr;
    }
    Filter filter;
    if (!is_none(require_obj)) {
        auto require = to_list<std::string>(
            require_obj, "require", [](PyObject* item) { return to_string(item, "require"); });
        if (!require) return nullptr;
        filter.require = std::move(*require);
    }
    auto record_tag = unsigned_list<uint64_t>(record_tag_obj, "record_tag");
    if (!record_tag) return nullptr;
    auto event_tag = unsigned_list<uint32_t>(event_tag_obj, "event_tag");
    if (!event_tag) return nullptr;
    filter.record_tag = std::move(*record_tag);
    filter.event_tag = std::move(*event_tag);
    if (!is_none(any_obj)) {
        auto any =
            PyLong_Check(any_obj)
                ? to_unsigned<uint32_t>(any_obj, "event_tag_any").transform([](uint32_t mask) {
                      return std::vector{mask};
                  })
                : unsigned_list<uint32_t>(any_obj, "event_tag_any");
        if (!any) return nullptr;
        // Zeros are dropped: [0, 4] becomes [4], and [0] becomes an empty list.
        std::erase(*any, 0u);  // a mask of 0 tests nothing
        filter.event_tag_any = std::move(*any);
    }
    // The filter is moved into the derived chain, and a failure, such as a required bank that is
    // not in the dictionary, is raised as its mapped exception.
    auto derived = chain_of(self).filtered(std::move(filter));
    if (!derived) return raise(std::move(derived).error());
    // The result is created with the caller's own type object.
    return wrap(Py_TYPE(self), std::move(*derived));
}

// Why a file's records were not all found through a trailer its writer finished it with, or why
// bytes of it are not read; none when neither.
const char* incompleteness(const FileInner& file) {
    // A file not indexed by its trailer is reported by how it was indexed, and that case returns
    // before its tail is looked at.
    switch (file.index_source) {
        case IndexSource::NoTrailer:
            return "unfinished";
        case IndexSource::CutShort:
            return "cut short";
        case IndexSource::DamagedTrailer:
            return "damaged trailer";
        case IndexSource::Trailer:
            break;
    }
    // For a trailer-indexed file, only leftover bytes matter: an unindexed tail of 120 bytes with
    // `tail_is_file` false reads "trailing bytes".
    if (file.index.unindexed_tail == 0) return nullptr;
    return file.tail_is_file ? "appended file" : "trailing bytes";
}

PyObject* chain_incomplete_files(PyObject* self, PyObject*) {
    const Chain& chain = chain_of(self);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& file : chain.files()) {
        const char* how = incompleteness(*file);
        if (how == nullptr) continue;
        // Unlike `files`, the path is decoded with the file-system default decoding instead of
        // `new_string`.
        Ref path(PyUnicode_DecodeFSDefault(file->path.c_str()));
        if (!path) return nullptr;
        Ref entry(Py_BuildValue("(OssnKK)", path.get(), how, file->trailer_fault.c_str(),
                                static_cast<Py_ssize_t>(file->index.records.size()),
                                static_cast<unsigned long long>(file->index.total_events),
                                static_cast<unsigned long long>(file->index.unindexed_tail)));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* chain_record_spans(PyObject* self, PyObject*) {
    const Chain& chain = chain_of(self);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (size_t k = 0; k < chain.files().size(); ++k) {
        const auto& records = chain.files()[k]->index.records;
        for (size_t r = 0; r < records.size(); ++r) {
            // The global start is the file's first event in the chain plus the record's first
            // event in its file: `file_starts` [0, 1000] and `first_event` 200 in file 1 give
            // 1200.
            Ref span(Py_BuildValue(
                "(nnKI)", static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(r),
                static_cast<unsigned long long>(chain.file_starts()[k] + records[r].first_event),
                records[r].event_count));
            if (!span || PyList_Append(list.get(), span.get()) < 0) return nullptr;
        }
    }
    return list.release();
}

PyObject* chain_record_decompressed_sizes(PyObject* self, PyObject*) {
    const Chain& chain = chain_of(self);
    // Sizes come from the record headers, which may mean reading files, so the lock is released
    // for it.
    auto sizes = without_gil([&] { return chain.record_decompressed_sizes(); });
    if (!sizes) return raise(std::move(sizes).error());
    return build_list(sizes->size(),
                      [&](size_t i) { return PyLong_FromUnsignedLongLong((*sizes)[i]); });
}

// "<codec>+<layout>" of a compression code; a code no codec has is reported as itself: its record
// cannot be read, but it exists.
PyObject* compression_text(uint32_t code) {
    auto name = code_name(code);
    // A code without a codec name is shown as "code N", so its record is still listed.
    if (!name) return PyUnicode_FromFormat("code %u", code);
    return new_string(*name);
}

PyObject* chain_record_compressions(PyObject* self, PyObject*) {
    const Chain& chain = chain_of(self);
    // The headers are read with the lock released, and a read failure is raised as its mapped
    // exception.
    auto headers = without_gil([&] { return chain.record_headers(); });
    if (!headers) return raise(std::move(headers).error());
    return build_list(headers->size(),
                      [&](size_t i) { return compression_text((*headers)[i].compression_code); });
}

PyObject* chain_file_compressions(PyObject* self, PyObject*) {
    const Chain& chain = chain_of(self);
    auto codes = without_gil([&] { return chain.file_compression_codes(); });
    if (!codes) return raise(std::move(codes).error());
    // Outer list per file, inner list per code the file uses. A null from an inner `build_list`
    // makes the outer one fail as well.
    return build_list(codes->size(), [&](size_t k) {
        const std::vector<uint32_t>& used = (*codes)[k];
        return build_list(used.size(), [&](size_t i) -> PyObject* {
            Ref text(compression_text(used[i]));
            if (!text) return nullptr;
            // N steals the fresh bool, and O takes its own reference to `text`, which `Ref` then
            // releases.
            return Py_BuildValue("(ON)", text.get(), PyBool_FromLong(outside_format_code(used[i])));
        });
    });
}

// Python needs the table to end with an all-null sentinel entry.
PyMethodDef chain_methods[] = {
    BREVLA_KW_METHOD("keys", chain_keys,
                     "keys($self, recursive=False)\n--\n\n"
                     "Bank names of the dictionary, or with recursive=True every \"bank/column\" "
                     "key, like uproot's keys()."),
    BREVLA_KW_METHOD("columns", chain_columns,
                     "columns($self, bank)\n--\n\n"
                     "Column names of one bank. Raises `KeyError` if the bank is unknown."),
    BREVLA_NOARG_METHOD("typenames", chain_typenames,
                        "typenames($self)\n--\n\n"
                        "Map every \"bank/column\" key to its dtype name; array columns carry an "
                        "[N] suffix, as in float32[3]."),
    BREVLA_KW_METHOD("read_columns", chain_read_columns, kReadColumnsDoc),
    BREVLA_KW_METHOD("read_columns_at", chain_read_columns_at, kReadColumnsAtDoc),
    BREVLA_KW_METHOD("plan_fetch", chain_plan_fetch, kPlanFetchDoc),
    BREVLA_NOARG_METHOD("record_count", chain_record_count,
                        "record_count($self)\n--\n\n"
                        "Number of data records, counted from the record index: the file "
                        "header's record_count is writer-dependent and commonly 0."),
    BREVLA_NOARG_METHOD("file_header", chain_file_header,
                        "file_header($self)\n--\n\n"
                        "The HIPO file header of the chain's first file as a flat tuple (version, "
                        "file_number, record_count, byte_order, has_dictionary, has_trailer, "
                        "user_register, user_int_1, user_int_2, bit_info), from which the wrapper "
                        "builds its FileHeader; None for an empty chain. The first file's header "
                        "is canonical because the files of a chain share one dictionary."),
    BREVLA_NOARG_METHOD("bank_ids", chain_bank_ids,
                        "bank_ids($self)\n--\n\n"
                        "Wire identifiers [(bank, (group, item))] of every dictionary bank, "
                        "surfaced by the package as HipoFile.bank_ids."),
    BREVLA_KW_METHOD("composite_columns", chain_composite_columns, kCompositeColumnsDoc),
    BREVLA_KW_METHOD("event_tags", chain_event_tags, kEventTagsDoc),
    BREVLA_NOARG_METHOD("tag_names", chain_tag_names,
                        "tag_names($self)\n--\n\n"
                        "The file's persisted tag registry as ordered (name, bit position) pairs, "
                        "empty if the file carries none; surfaced by the package as the "
                        "HipoFile.tag_names dict, through which it resolves names given to "
                        "filtered(event_tag=...)."),
    BREVLA_NOARG_METHOD(
        "user_config", chain_user_config,
        "user_config($self)\n--\n\n"
        "The user key/value configuration of the dictionary record (the group "
        "32555 store), in file order; surfaced by the package as the HipoFile.config "
        "dict."),
    BREVLA_KW_METHOD("filtered", chain_filtered,
                     "filtered($self, require=None, record_tag=None, event_tag=None, "
                     "event_tag_any=None)\n--\n\n"
                     "A new Chain restricted to events carrying every bank in `require`, whose "
                     "record tag is in `record_tag` and whose per-event tag is in `event_tag` (or "
                     "overlaps the `event_tag_any` bit mask, or each mask of a list of them). "
                     "Cheap: it shares the open files. "
                     "Raises `KeyError` if a required bank is not in the dictionary."),
    BREVLA_KW_METHOD("skim", chain_skim, kSkimDoc),
    BREVLA_KW_METHOD("set_event_tag", chain_set_event_tag, kSetEventTagDoc),
    BREVLA_KW_METHOD("set_event_tags", chain_set_event_tags, kSetEventTagsDoc),
    BREVLA_NOARG_METHOD("incomplete_files", chain_incomplete_files,
                        "incomplete_files($self)\n--\n\n"
                        "[(path, how, fault, records, events, unread)] of the files whose "
                        "records were not all found through the trailer their writer finished "
                        "them with, or that end in bytes no record holds. `how` is \"unfinished\" "
                        "(no trailer: its writer was stopped), \"cut short\" (it ends before "
                        "its trailer), \"damaged trailer\" (`fault` says how), each opened by "
                        "scanning its record headers for the whole records it holds; or "
                        "\"trailing bytes\" or \"appended file\" (another HIPO file after "
                        "the trailer, as `cat` joins files). `records` and `events` are those "
                        "read; the `unread` bytes at the end of the file are not read."),
    BREVLA_NOARG_METHOD("record_spans", chain_record_spans,
                        "record_spans($self)\n--\n\n"
                        "Per-record positions without decompression, as (file_index, "
                        "record_index, global_event_start, event_count) tuples."),
    BREVLA_NOARG_METHOD("record_decompressed_sizes", chain_record_decompressed_sizes,
                        "record_decompressed_sizes($self)\n--\n\n"
                        "Decompressed payload bytes of every record, in record_spans order, read "
                        "from the record headers; for sizing byte-based streaming batches."),
    BREVLA_NOARG_METHOD("record_compressions", chain_record_compressions,
                        "record_compressions($self)\n--\n\n"
                        "The codec and layout of every record, in record_spans order, named "
                        "\"<codec>+<layout>\" (\"lz4+perchunk\", \"lz4hc+percolumn\", ...), read "
                        "from the record headers alone."),
    BREVLA_NOARG_METHOD("file_compressions", chain_file_compressions,
                        "file_compressions($self)\n--\n\n"
                        "Per file, in files order, the compressions its records use, once each: "
                        "(\"<codec>+<layout>\", outside_format) pairs, outside_format true for "
                        "the outside format's codes (the standard layout in none, lz4, lz4hc or "
                        "gzip), which every HIPO reader reads. From the record headers alone."),
    BREVLA_KW_METHOD("event_entries", chain_event_entries, kEventEntriesDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef chain_getset[] = {
    BREVLA_GETTER("num_entries", get_num_entries, "Total number of events across the chain."),
    BREVLA_GETTER("file_count", get_file_count, "Number of files in the chain."),
    BREVLA_GETTER("files", get_files, "The chain's file paths, in order."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot chain_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Chain(source)\n--\n\n"
                    "A HIPO reader over one file, a directory, a glob pattern or a list of paths, "
                    "read as one sequence of events. The reader is immutable after construction "
                    "and therefore safe to share between threads while the interpreter lock is "
                    "released.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<chain_new, PyTypeObject*, PyObject*, PyObject*>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(chain_dealloc)},
    {Py_tp_methods, chain_methods},
    {Py_tp_getset, chain_getset},
    {Py_mp_length, reinterpret_cast<void*>(guarded<chain_len, PyObject*>)},
    {Py_sq_length, reinterpret_cast<void*>(guarded<chain_len, PyObject*>)},
    {Py_sq_contains, reinterpret_cast<void*>(guarded<chain_contains, PyObject*, PyObject*>)},
    {0, nullptr},
};

// The spec gives no `Py_TPFLAGS_BASETYPE`, so Python code cannot subclass `Chain`, and no GC flag,
// since the object holds no Python references.
PyType_Spec chain_spec = {
    "brevla.Chain", sizeof(PyChain), 0, Py_TPFLAGS_DEFAULT, chain_slots,
};

}  // namespace

PyObject* make_chain_type(PyObject* module) {
    // Binding the type to `module` lets methods reach that module's state. The result is a new
    // reference, or null with an error set.
    return PyType_FromModuleAndSpec(module, &chain_spec, nullptr);
}

}  // namespace brevla::py

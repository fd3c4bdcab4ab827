// `read_columns`, `read_columns_at`, `event_tags`, `plan_fetch` and the tag writers: arguments
// converted with the interpreter lock held, all file work without it, and native vectors handed to
// NumPy as they are.
#include "lib/chain_read.hpp"

#include <limits>
#include <optional>

#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/chain.hpp"
#include "lib/numpy.hpp"
#include "lib/ref.hpp"
#include "read/composite_columns.hpp"
#include "read/fetch_plan.hpp"
#include "read/tag_patch.hpp"

namespace brevla::py {

// Each docstring starts with a signature line ending in "--" and a blank line, which is the form
// CPython reads as the method's text signature and strips from the shown doc.
const char kReadColumnsDoc[] =
    "read_columns($self, selection, entry_start=None, entry_stop=None, threads=0)\n--\n\n"
    "The columnar workhorse. `selection` is a list of (bank, [columns]) tuples; an empty column "
    "list means every column of the bank. Returns, per selected bank, (bank, offsets, columns): "
    "the int64 row offsets (event i's rows are offsets[i]:offsets[i+1]) and one (name, values, "
    "inner_len) per column, values flat and inner_len the array length of a `#N` column. The "
    "whole per-event loop runs natively with the interpreter lock released; the wrapper "
    "assembles Awkward arrays from the NumPy buffers. Ctrl-C stops the read at the next record.";

const char kReadColumnsAtDoc[] =
    "read_columns_at($self, selection, entries, threads=0)\n--\n\n"
    "read_columns for an explicit list of global event indices. The output is aligned one to one "
    "with `entries`: the caller's order and duplicates are kept, and an index past the chain "
    "gives an empty entry. Backs the wrapper's arrays(..., entries=[...]). Entries are grouped "
    "by the record holding them before anything is read, so the order of the list does not "
    "decide how much work is done.";

const char kEventTagsDoc[] =
    "event_tags($self, entry_start=None, entry_stop=None, threads=0)\n--\n\n"
    "The per-event tag column (EH_TAG): one uint32 per surviving event in global event order, "
    "aligned one to one with read_columns and the wrapper's arrays over the same filter and "
    "range. Read from the event header or the record directory without inflating any bank.";

const char kEventEntriesDoc[] =
    "event_entries($self, entry_start=None, entry_stop=None, threads=0)\n--\n\n"
    "The global event number of every surviving event in the range, as uint64, aligned one to "
    "one with event_tags and read_columns over the same filter and range: where a filtered "
    "chain's events are in the whole chain, for read_columns_at. Reads what event_tags reads.";

const char kCompositeColumnsDoc[] =
    "composite_columns($self, bank, entry_start=None, entry_stop=None)\n--\n\n"
    "Read a composite bank columnarly: one array per positional field (f0, f1, ...) plus the "
    "shared per-event row offsets, returned as (offsets, [(dtype name, values)]). Composite banks "
    "carry an inline format instead of a dictionary schema, so read_columns cannot see them. "
    "Since they are rare, this walks events rather than whole records; entry_start and "
    "entry_stop count positions in the (filtered) sequence of events. The columns follow the "
    "format of the first composite found; later composites of another format are converted to "
    "its types. `bank` is a name, or a (group, item) pair for a composite the dictionary does "
    "not name (files written by the Java library carry them so).";

const char kSetEventTagDoc[] =
    "set_event_tag($self, entry, tag)\n--\n\n"
    "Overwrite one event's EH_TAG in place on disk with a single 4-byte write. Needs write "
    "permission and works only on uncompressed (Compression::None) files: a compressed record "
    "raises ValueError, an entry past the chain IndexError.";

const char kPlanFetchDoc[] =
    "plan_fetch($self, selection=None, entry_start=None, entry_stop=None, entries=None, "
    "gap=32768, max_length=10485760)\n--\n\n"
    "The (file, offset, length) ranges of the chain's FetchedFile sources that a read of "
    "`selection` (whole events when None) over the range or the `entries` needs and they do not "
    "hold yet; ranges less than `gap` bytes apart are joined, up to `max_length` bytes. Fetch "
    "and add them until this returns no range; then the read runs on what is held.";

const char kSetEventTagsDoc[] =
    "set_event_tags($self, updates)\n--\n\n"
    "Batch form of set_event_tag: `updates` is a list of (entry, tag) pairs. Every update is "
    "validated (index in range, record uncompressed, event header in place) before any write, so "
    "a bad update fails the whole batch without a partial change. Returns the number patched.";

namespace {

// Converts a list of names and reports each failure under `name`; an empty result means conversion
// failed, and the caller then returns null.
std::optional<std::vector<std::string>> to_strings(PyObject* obj, const char* name) {
    return to_list<std::string>(obj, name, [&](PyObject* item) { return to_string(item, name); });
}

// Each item must be a two-item tuple of (bank, columns). For example [("X", ["a", "b"]), ("Y",
// [])] gives two BankSelections, the second with no columns, which the docstring reads as every
// column. A single bad item fails the whole selection.
std::optional<Selection> to_selection(PyObject* obj) {
    return to_list<BankSelection>(
        obj, "selection", [](PyObject* item) -> std::optional<BankSelection> {
            if (!check_tuple(item, 2, "selection entry")) return std::nullopt;
            auto bank = to_string(PyTuple_GET_ITEM(item, 0), "selection bank");
            if (!bank) return std::nullopt;
            auto columns = to_strings(PyTuple_GET_ITEM(item, 1), "selection columns");
            if (!columns) return std::nullopt;
            return BankSelection{std::move(*bank), std::move(*columns)};
        });
}

// No range when both bounds are None; otherwise [start or 0, stop or the largest number).
std::optional<std::optional<EventRange>> to_range(PyObject* start, PyObject* stop) {
    // An empty outer optional means a conversion failed, while a set outer optional with an empty
    // inner one means no bounds were given. For example start=5, stop=None gives [5, largest
    // uint64), and start=None, stop=10 gives [0, 10).
    if (is_none(start) && is_none(stop)) return std::optional<EventRange>{};
    EventRange range{0, std::numeric_limits<uint64_t>::max()};
    if (!is_none(start)) {
        auto v = to_unsigned<uint64_t>(start, "entry_start");
        if (!v) return std::nullopt;
        range.start = *v;
    }
    if (!is_none(stop)) {
        auto v = to_unsigned<uint64_t>(stop, "entry_stop");
        if (!v) return std::nullopt;
        range.stop = *v;
    }
    return std::optional<EventRange>{range};
}

// Builds (name, values, inner_len) for one column and moves its bytes into the NumPy array. The
// column is left without data afterwards, so it must not be converted twice.
PyObject* column_tuple(MaterializedColumn& column) {
    // Decoding with "replace" turns invalid UTF-8 in a name into replacement characters rather
    // than failing the read.
    Ref name(PyUnicode_DecodeUTF8(column.name.data(), static_cast<Py_ssize_t>(column.name.size()),
                                  "replace"));
    if (!name) return nullptr;
    // The type is taken before the bytes are moved out, so its value does not depend on the order
    // in which the next call's arguments are evaluated.
    const DataType type = column.type();
    Ref values(array_from(std::move(column.data.bytes), type));
    if (!values) return nullptr;
    // Py_BuildValue adds its own references to the name and values, and the Refs drop theirs on
    // return; inner_len goes out as a C unsigned int.
    return Py_BuildValue("(OOI)", name.get(), values.get(), column.inner_len);
}

// Builds (name, offsets, columns) for one bank, again moving its buffers out of the core result.
PyObject* bank_tuple(BankColumns& bank) {
    Ref name(PyUnicode_DecodeUTF8(bank.name.data(), static_cast<Py_ssize_t>(bank.name.size()),
                                  "replace"));
    if (!name) return nullptr;
    Ref offsets(array_from(std::move(bank.row_offsets)));
    if (!offsets) return nullptr;
    Ref columns(PyList_New(static_cast<Py_ssize_t>(bank.columns.size())));
    if (!columns) return nullptr;
    // PyList_SET_ITEM takes over the column's reference. If a later column fails, the list still
    // holds null slots, which CPython's list deallocation skips when the Ref frees it.
    for (size_t k = 0; k < bank.columns.size(); ++k) {
        PyObject* column = column_tuple(bank.columns[k]);
        if (column == nullptr) return nullptr;
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(k), column);
    }
    // PyTuple_Pack adds its own references, so the three Refs can release theirs here.
    return PyTuple_Pack(3, name.get(), offsets.get(), columns.get());
}

// Turns a core read result into the list that read_columns and read_columns_at return, with one
// bank tuple per selected bank in result order; a core error becomes a Python exception through
// raise.
PyObject* result_list(Result<ColumnarResult> result) {
    if (!result) return raise(std::move(result).error());
    Ref list(PyList_New(static_cast<Py_ssize_t>(result->size())));
    if (!list) return nullptr;
    for (size_t b = 0; b < result->size(); ++b) {
        PyObject* bank = bank_tuple((*result)[b]);
        if (bank == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(b), bank);
    }
    // release hands the list's one reference to the caller.
    return list.release();
}

}  // namespace

PyObject* chain_read_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"selection", "entry_start", "entry_stop", "threads", nullptr};
    PyObject* selection_obj = nullptr;
    PyObject* start_obj = nullptr;
    PyObject* stop_obj = nullptr;
    PyObject* threads_obj = nullptr;
    // Only `selection` is required; omitted optional arguments stay null and are passed to the
    // converters as they are.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:read_columns",
                                     const_cast<char**>(keywords), &selection_obj, &start_obj,
                                     &stop_obj, &threads_obj)) {
        return nullptr;
    }
    // All Python arguments are converted to C++ values first, while the interpreter lock is held;
    // any converter that returns empty stops the call with null.
    auto selection = to_selection(selection_obj);
    if (!selection) return nullptr;
    auto range = to_range(start_obj, stop_obj);
    if (!range) return nullptr;
    auto threads = to_threads(threads_obj);
    if (!threads) return nullptr;
    const Chain& chain = chain_of(self);
    // The lambda captures only the converted locals and the core chain, and all of them outlive
    // the call, so the read itself touches no Python object.
    return result_list(
        interruptible([&] { return chain.read_columns(*selection, *range, *threads); }));
}

PyObject* chain_read_columns_at(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"selection", "entries", "threads", nullptr};
    PyObject* selection_obj = nullptr;
    PyObject* entries_obj = nullptr;
    PyObject* threads_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:read_columns_at",
                                     const_cast<char**>(keywords), &selection_obj, &entries_obj,
                                     &threads_obj)) {
        return nullptr;
    }
    auto selection = to_selection(selection_obj);
    if (!selection) return nullptr;
    // Each entry must convert to an unsigned 64-bit index; the list's order and its duplicates are
    // passed on unchanged.
    auto entries = to_list<uint64_t>(entries_obj, "entries", [](PyObject* item) {
        return to_unsigned<uint64_t>(item, "entries");
    });
    if (!entries) return nullptr;
    auto threads = to_threads(threads_obj);
    if (!threads) return nullptr;
    const Chain& chain = chain_of(self);
    return result_list(
        interruptible([&] { return chain.read_columns_at(*selection, *entries, *threads); }));
}

PyObject* chain_plan_fetch(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"selection", "entry_start", "entry_stop", "entries",
                                     "gap",       "max_length",  nullptr};
    // These four default to None, so an omitted argument and an explicit None take the same path
    // below. gap and max_length stay null, so an omitted one leaves the Coalescing default in
    // place.
    PyObject* selection_obj = Py_None;
    PyObject* start_obj = Py_None;
    PyObject* stop_obj = Py_None;
    PyObject* entries_obj = Py_None;
    PyObject* gap_obj = nullptr;
    PyObject* max_length_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOO:plan_fetch",
                                     const_cast<char**>(keywords), &selection_obj, &start_obj,
                                     &stop_obj, &entries_obj, &gap_obj, &max_length_obj)) {
        return nullptr;
    }
    std::optional<Selection> selection;
    // For None, a null selection pointer is passed on, which the docstring reads as whole events.
    if (!is_none(selection_obj)) {
        selection = to_selection(selection_obj);
        if (!selection) return nullptr;
    }
    auto range = to_range(start_obj, stop_obj);
    if (!range) return nullptr;
    // When entries is None the vector stays empty; both the range and the entries go into the
    // RecordSpan.
    std::vector<uint64_t> entries;
    if (!is_none(entries_obj)) {
        auto list = to_list<uint64_t>(entries_obj, "entries", [](PyObject* item) {
            return to_unsigned<uint64_t>(item, "entries");
        });
        if (!list) return nullptr;
        entries = std::move(*list);
    }
    Coalescing coalescing;
    if (gap_obj != nullptr) {
        auto gap = to_unsigned<uint64_t>(gap_obj, "gap");
        if (!gap) return nullptr;
        coalescing.gap = *gap;
    }
    if (max_length_obj != nullptr) {
        auto max_length = to_unsigned<uint64_t>(max_length_obj, "max_length");
        if (!max_length) return nullptr;
        coalescing.max_length = *max_length;
    }
    const Chain& chain = chain_of(self);
    auto plan = without_gil([&] {
        const RecordSpan span{*range, entries};
        return plan_fetch(chain, selection ? &*selection : nullptr, span, coalescing);
    });
    if (!plan) return raise(std::move(plan).error());
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    // Flattens the per-file plan into one (file, offset, length) tuple per byte range. For
    // example, file 0 with ranges (0, 100) and (200, 50) and file 2 with (10, 5) give [(0, 0,
    // 100), (0, 200, 50), (2, 10, 5)]. The inner `range` is a ByteRange and hides the outer
    // optional.
    for (const FileFetch& fetch : *plan) {
        for (const ByteRange& range : fetch.ranges) {
            Ref item(Py_BuildValue("(nKK)", static_cast<Py_ssize_t>(fetch.file),
                                   static_cast<unsigned long long>(range.offset),
                                   static_cast<unsigned long long>(range.length)));
            // PyList_Append adds its own reference, unlike PyList_SET_ITEM, so the item's Ref
            // drops the one that Py_BuildValue made.
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
    }
    return list.release();
}

namespace {

// event_tags and event_entries: one value per kept event in a range.
template <typename Read>
PyObject* per_kept_event(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                         Read&& read) {
    // `format` ends in each caller's method name, so argument errors name event_tags or
    // event_entries rather than a shared name.
    static const char* keywords[] = {"entry_start", "entry_stop", "threads", nullptr};
    PyObject* start_obj = nullptr;
    PyObject* stop_obj = nullptr;
    PyObject* threads_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &start_obj,
                                     &stop_obj, &threads_obj)) {
        return nullptr;
    }
    auto range = to_range(start_obj, stop_obj);
    if (!range) return nullptr;
    auto threads = to_threads(threads_obj);
    if (!threads) return nullptr;
    const Chain& chain = chain_of(self);
    // `read` gets the converted range and thread count. Its Result's vector is moved into
    // array_from, so the element type of the NumPy array follows what the core call returns.
    auto values = interruptible([&] { return read(chain, *range, *threads); });
    if (!values) return raise(std::move(values).error());
    return array_from(std::move(*values));
}

}  // namespace

PyObject* chain_event_tags(PyObject* self, PyObject* args, PyObject* kwargs) {
    return per_kept_event(self, args, kwargs, "|OOO:event_tags",
                          [](const Chain& chain, const auto& range, uint64_t threads) {
                              return chain.event_tags(range, threads);
                          });
}

PyObject* chain_event_entries(PyObject* self, PyObject* args, PyObject* kwargs) {
    return per_kept_event(self, args, kwargs, "|OOO:event_entries",
                          [](const Chain& chain, const auto& range, uint64_t threads) {
                              return chain.event_entries(range, threads);
                          });
}

namespace {

// Unlike to_range, each bound stays separately absent: None gives an engaged outer optional with
// no value, a number gives that number, and an empty outer optional means conversion failed. For
// example entry_start=None, entry_stop=10 gives (none, 10) rather than [0, 10).
std::optional<std::optional<uint64_t>> to_position(PyObject* obj, const char* name) {
    if (is_none(obj)) return std::optional<uint64_t>{};
    auto v = to_unsigned<uint64_t>(obj, name);
    if (!v) return std::nullopt;
    return std::optional<uint64_t>{*v};
}

// Builds (offsets, [(dtype name, values)]) for a composite read and moves every buffer into NumPy;
// each type name comes from array_type_name of that column's type.
PyObject* composite_tuple(CompositeColumns&& result) {
    Ref offsets(array_from(std::move(result.row_offsets)));
    if (!offsets) return nullptr;
    Ref columns(PyList_New(static_cast<Py_ssize_t>(result.columns.size())));
    if (!columns) return nullptr;
    for (size_t k = 0; k < result.columns.size(); ++k) {
        ColumnData& column = result.columns[k];
        Ref values(array_from(std::move(column.bytes), column.type));
        if (!values) return nullptr;
        // The "s" format copies the type name into a new str and "O" adds a reference to values,
        // so the Ref can still drop its own.
        PyObject* entry = Py_BuildValue("(sO)", array_type_name(column.type), values.get());
        if (entry == nullptr) return nullptr;
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(k), entry);
    }
    return PyTuple_Pack(2, offsets.get(), columns.get());
}

}  // namespace

PyObject* chain_composite_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bank", "entry_start", "entry_stop", nullptr};
    PyObject* bank_obj = nullptr;
    PyObject* start_obj = nullptr;
    PyObject* stop_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:composite_columns",
                                     const_cast<char**>(keywords), &bank_obj, &start_obj,
                                     &stop_obj)) {
        return nullptr;
    }
    // A name, or a (group, item) pair.
    std::string name;
    // `name` is declared outside the branches because the string_view stored in `bank` points into
    // it; it has to stay alive until composite_columns has run.
    CompositeBank bank = std::string_view{};
    // Any tuple, subclasses included, is read as a (group, item) pair converted to uint16 and
    // uint8; anything else must be a string name.
    if (PyTuple_Check(bank_obj)) {
        if (!check_tuple(bank_obj, 2, "bank")) return nullptr;
        const auto group = to_unsigned<uint16_t>(PyTuple_GET_ITEM(bank_obj, 0), "bank group");
        if (!group) return nullptr;
        const auto item = to_unsigned<uint8_t>(PyTuple_GET_ITEM(bank_obj, 1), "bank item");
        if (!item) return nullptr;
        bank = BankId{*group, *item};
    } else {
        auto given = to_string(bank_obj, "bank");
        if (!given) return nullptr;
        name = std::move(*given);
        bank = std::string_view(name);
    }
    auto start = to_position(start_obj, "entry_start");
    if (!start) return nullptr;
    auto stop = to_position(stop_obj, "entry_stop");
    if (!stop) return nullptr;
    const Chain& chain = chain_of(self);
    auto result = interruptible([&] { return composite_columns(chain, bank, *start, *stop); });
    if (!result) return raise(std::move(result).error());
    return composite_tuple(std::move(*result));
}

namespace {

// Shared by both tag writers. The patch runs without the interpreter lock on the already-converted
// updates, and on success the count returned is the number of updates given, since the core call
// reports only success or an error.
PyObject* patch_tags(PyObject* self, const std::vector<TagUpdate>& updates) {
    const Chain& chain = chain_of(self);
    Status patched = without_gil([&] { return patch_event_tags(chain, updates); });
    if (!patched) return raise(std::move(patched).error());
    return PyLong_FromSize_t(updates.size());
}

}  // namespace

PyObject* chain_set_event_tag(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"entry", "tag", nullptr};
    PyObject* entry_obj = nullptr;
    PyObject* tag_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_event_tag", const_cast<char**>(keywords),
                                     &entry_obj, &tag_obj)) {
        return nullptr;
    }
    auto entry = to_unsigned<uint64_t>(entry_obj, "entry");
    if (!entry) return nullptr;
    auto tag = to_unsigned<uint32_t>(tag_obj, "tag");
    if (!tag) return nullptr;
    // The single update goes through the batch path as a one-element vector. The count is only
    // checked for null and then dropped by its Ref, and the method returns None.
    Ref count(patch_tags(self, {TagUpdate{*entry, *tag}}));
    if (!count) return nullptr;
    Py_RETURN_NONE;
}

PyObject* chain_set_event_tags(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"updates", nullptr};
    PyObject* updates_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_event_tags", const_cast<char**>(keywords),
                                     &updates_obj)) {
        return nullptr;
    }
    auto updates =
        to_list<TagUpdate>(updates_obj, "updates", [](PyObject* item) -> std::optional<TagUpdate> {
            if (!check_tuple(item, 2, "updates")) return std::nullopt;
            auto entry = to_unsigned<uint64_t>(PyTuple_GET_ITEM(item, 0), "updates entry");
            if (!entry) return std::nullopt;
            auto tag = to_unsigned<uint32_t>(PyTuple_GET_ITEM(item, 1), "updates tag");
            if (!tag) return std::nullopt;
            return TagUpdate{*entry, *tag};
        });
    if (!updates) return nullptr;
    return patch_tags(self, *updates);
}

}  // namespace brevla::py

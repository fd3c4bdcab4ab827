// `Writer`: schemas and configuration declared first, then batches of events from NumPy columns
// (added to the events of a source in decorate mode), written by the core writer.
#include "lib/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bytes/local_file.hpp"
#include "bytes/text.hpp"
#include "error/exceptions.hpp"
#include "event/build.hpp"
#include "event/event.hpp"
#include "lib/args.hpp"
#include "lib/compression_name.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/ref.hpp"
#include "read/chain.hpp"
#include "read/source.hpp"
#include "write/writer.hpp"

namespace brevla::py {

namespace {

namespace fs = std::filesystem;

// The events a decorate writer copies, and what it must not overwrite.
struct DecorateSource {
    uint64_t events = 0;
    ChainEventIter iter;
    std::vector<fs::path> files;
    // The (group, item) keys and names of the source's schemas: its events may carry those banks.
    std::set<uint32_t> keys;
    std::set<std::string> names;
};

struct WriterState {
    unsigned long thread = 0;
    bool busy = false;
    fs::path destination;
    Compression compression;
    std::optional<uint64_t> max_record_bytes;
    Dict dictionary;
    uint8_t next_item = 1;
    std::vector<std::pair<std::string, std::string>> configuration;
    std::optional<Writer> core;
    std::optional<DecorateSource> source;
    uint64_t appended = 0;
    bool closed = false;
    // A close failed while finishing: the file must not be created again.
    bool failed = false;
};

struct PyWriter {
    PyObject_HEAD WriterState* state;
};

WriterState& state_of(PyObject* self) {
    return *reinterpret_cast<PyWriter*>(self)->state;
}

// Exclusive use of a writer by its creating thread for one method call.
class Claim {
  public:
    explicit Claim(WriterState& state) : state_(state) {
        if (PyThread_get_thread_ident() != state.thread) {
            raise_internal("a brevla Writer may only be used from the thread that created it");
            return;
        }
        if (state.busy) {
            PyErr_SetString(PyExc_RuntimeError, "the Writer is already in use by another call");
            return;
        }
        state.busy = true;
        held_ = true;
    }
    ~Claim() {
        if (held_) state_.busy = false;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    explicit operator bool() const { return held_; }

  private:
    WriterState& state_;
    bool held_ = false;
};

// Refuses a destination that is one of the decorate source's files: creating it would truncate
// the events still to be copied.
bool check_destination(const WriterState& w) {
    if (!w.source) return true;
    for (const fs::path& file : w.source->files) {
        if (same_file(w.destination, file)) {
            value_error(fmt::format(
                "decorate destination {} is the source file {}; writing it would destroy the "
                "events still to be copied",
                quote_path(w.destination), quote_path(file)));
            return false;
        }
    }
    return true;
}

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dst", "compression", "source", "max_record_bytes", nullptr};
    PyObject* dst_obj = nullptr;
    PyObject* compression_obj = nullptr;
    PyObject* source_obj = nullptr;
    PyObject* budget_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:Writer", const_cast<char**>(keywords),
                                     &dst_obj, &compression_obj, &source_obj, &budget_obj)) {
        return nullptr;
    }
    auto dst = to_path(dst_obj, "dst");
    if (!dst) return nullptr;
    auto compression_name = to_string_or(compression_obj, "compression", kDefaultCompression);
    if (!compression_name) return nullptr;
    std::optional<std::string> source;
    if (!is_none(source_obj)) {
        source = to_path(source_obj, "source");
        if (!source) return nullptr;
    }
    std::optional<uint64_t> budget;
    if (!is_none(budget_obj)) {
        budget = to_unsigned<uint64_t>(budget_obj, "max_record_bytes");
        if (!budget) return nullptr;
    }
    auto compression = parse_compression(*compression_name);
    if (!compression) return value_error(compression.error());
    if (budget && *budget == 0) return value_error("max_record_bytes must be positive");

    auto state = std::make_unique<WriterState>();
    state->thread = PyThread_get_thread_ident();
    state->destination = fs::path(std::move(*dst));
    state->compression = *compression;
    state->max_record_bytes = budget;
    if (source) {
        Result<Chain> chain = without_gil([&]() -> Result<Chain> {
            BREVLA_ASSIGN_OR_RETURN(const std::vector<fs::path> paths, resolve_one(*source));
            return Chain::from_paths(paths);
        });
        if (!chain) return raise(std::move(chain).error());
        state->dictionary = chain->dictionary();
        uint32_t largest = 0;
        for (const Schema& schema : state->dictionary)
            largest = std::max<uint32_t>(largest, schema.item());
        state->next_item = state->dictionary.empty()
                               ? 1
                               : static_cast<uint8_t>(std::min<uint32_t>(largest + 1, 255));
        DecorateSource decorate{chain->event_count(), chain->events(), {}, {}, {}};
        for (const auto& file : chain->files())
            decorate.files.push_back(file->path);
        for (const Schema& schema : state->dictionary) {
            decorate.keys.insert(schema.key());
            decorate.names.insert(schema.name());
        }
        state->source.emplace(std::move(decorate));
        if (!check_destination(*state)) return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<PyWriter*>(self)->state = state.release();
    return self;
}

void writer_dealloc(PyObject* self) {
    WriterState* state = reinterpret_cast<PyWriter*>(self)->state;
    if (state != nullptr && state->thread != PyThread_get_thread_ident()) {
        // Finishing the file here would race with the thread that owns it: leave it be.
        PyErr_SetString(PyExc_RuntimeError,
                        "a brevla Writer may only be dropped on the thread that created it; its "
                        "file is left unfinished");
        // Not `self`: reporting would take a new reference to the dying object and free it again.
        PyErr_WriteUnraisable(nullptr);
    } else if (state != nullptr) {
        // The core writer finishes its file on a best-effort basis when destroyed.
        GilRelease unlocked;
        delete state;
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The array length after '#' of a type text, and its element type.
std::optional<std::pair<DataType, uint32_t>> column_type(std::string_view text) {
    const size_t hash = text.find('#');
    const std::string_view letter = trim_space(text.substr(0, hash));
    const auto type = letter.size() == 1 ? data_type_from_letter(letter[0]) : std::nullopt;
    if (!type) {
        value_error(fmt::format("unknown column type {} (expected B/S/I/L/F/D, optionally `#N`)",
                                quote_text(letter)));
        return std::nullopt;
    }
    if (hash == std::string_view::npos) return std::pair{*type, uint32_t{1}};
    const auto count =
        parse_decimal(trim_space(text.substr(hash + 1)), std::numeric_limits<uint32_t>::max());
    if (!count) {
        value_error(fmt::format("column type {}: array length after '#' must be a positive integer",
                                quote_text(text)));
        return std::nullopt;
    }
    if (*count == 0) {
        value_error(fmt::format("column type {}: array length must be > 0", quote_text(text)));
        return std::nullopt;
    }
    return std::pair{*type, static_cast<uint32_t>(*count)};
}

PyObject* writer_add_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "cols", "group", "item", nullptr};
    PyObject* name_obj = nullptr;
    PyObject* cols_obj = nullptr;
    PyObject* group_obj = nullptr;
    PyObject* item_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:add_schema", const_cast<char**>(keywords),
                                     &name_obj, &cols_obj, &group_obj, &item_obj)) {
        return nullptr;
    }
    WriterState& w = state_of(self);
    Claim claim(w);
    if (!claim) return nullptr;
    auto name = to_string(name_obj, "name");
    if (!name) return nullptr;
    using Pair = std::pair<std::string, std::string>;
    auto cols = to_list<Pair>(cols_obj, "cols", [](PyObject* item) -> std::optional<Pair> {
        if (!check_tuple(item, 2, "cols entry")) return std::nullopt;
        auto column = to_string(PyTuple_GET_ITEM(item, 0), "cols column name");
        if (!column) return std::nullopt;
        auto type = to_string(PyTuple_GET_ITEM(item, 1), "cols type");
        if (!type) return std::nullopt;
        return Pair{std::move(*column), std::move(*type)};
    });
    if (!cols) return nullptr;
    uint16_t group = 1;
    if (group_obj != nullptr) {
        auto g = to_unsigned<uint16_t>(group_obj, "group");
        if (!g) return nullptr;
        group = *g;
    }
    std::optional<uint8_t> item;
    if (!is_none(item_obj)) {
        item = to_unsigned<uint8_t>(item_obj, "item");
        if (!item) return nullptr;
    }
    if (w.core || w.failed) {
        return value_error("cannot declare a schema after the first extend()/write");
    }
    const auto bump = [](uint8_t i) { return static_cast<uint8_t>(i == 255 ? 255 : i + 1); };
    uint8_t assigned;
    if (item) {
        assigned = *item;
        if (assigned >= w.next_item) w.next_item = bump(assigned);
    } else {
        assigned = w.next_item;
        w.next_item = bump(w.next_item);
    }
    std::vector<ColumnSpec> columns;
    for (const auto& [column, type_text] : *cols) {
        const auto type = column_type(type_text);
        if (!type) return nullptr;
        columns.push_back({column, type->first, type->second});
    }
    // A file whose dictionary gives one (group, item) to two banks cannot be read back, and a
    // decorate source's bank given another identity would leave its copied data without a schema.
    if (const Schema* holder = w.dictionary.find(group, assigned);
        holder != nullptr && holder->name() != *name) {
        return value_error(
            fmt::format("bank {} would share (group, item) ({}, {}) with bank {}; "
                        "every bank needs its own",
                        quote_text(*name), group, assigned, quote_text(holder->name())));
    }
    if (w.source && w.source->names.contains(*name)) {
        return value_error(fmt::format(
            "bank {} is a bank of the source; decorate adds banks the source does not hold",
            quote_text(*name)));
    }
    auto added = w.dictionary.try_add(Schema::from_columns(*name, group, assigned, columns));
    if (!added) return raise_internal(added.error().message().c_str());
    Py_RETURN_NONE;
}

PyObject* writer_add_config(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"key", "value", nullptr};
    PyObject* key_obj = nullptr;
    PyObject* value_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_config", const_cast<char**>(keywords),
                                     &key_obj, &value_obj)) {
        return nullptr;
    }
    WriterState& w = state_of(self);
    Claim claim(w);
    if (!claim) return nullptr;
    auto key = to_string(key_obj, "key");
    if (!key) return nullptr;
    auto value = to_string(value_obj, "value");
    if (!value) return nullptr;
    if (w.core || w.failed) return value_error("cannot add config after the first extend()/write");
    w.configuration.emplace_back(std::move(*key), std::move(*value));
    Py_RETURN_NONE;
}

// Builds the core writer: the destination is created and its head written.
bool build_core(WriterState& w) {
    if (w.core) return true;
    if (w.failed) {
        value_error("the writer failed to finish its file and cannot be used again");
        return false;
    }
    if (!check_destination(w)) return false;
    WriterBuilder builder;
    builder.destination = w.destination;
    builder.compression = w.compression;
    builder.max_record_bytes = w.max_record_bytes;
    builder.schemas(w.dictionary);
    builder.configuration = w.configuration;
    Result<Writer> core = without_gil([&] { return std::move(builder).build(); });
    if (!core) {
        raise(std::move(core).error());
        return false;
    }
    w.core.emplace(std::move(*core));
    return true;
}

// One (bank, offsets, columns) entry of a batch, as given.
struct BankArgument {
    std::string name;
    PyObject* offsets;
    std::vector<std::pair<std::string, PyObject*>> columns;
};

// One bank of a batch, checked and copied out of NumPy.
struct BatchBank {
    const Schema* schema;
    std::vector<int64_t> offsets;
    // Per supplied column: its index in the schema and its values, all events back to back.
    std::vector<std::pair<uint16_t, RawBuffer>> columns;
};

std::optional<BankArgument> to_bank_argument(PyObject* item) {
    if (!check_tuple(item, 3, "banks entry")) return std::nullopt;
    auto name = to_string(PyTuple_GET_ITEM(item, 0), "banks name");
    if (!name) return std::nullopt;
    PyObject* offsets = PyTuple_GET_ITEM(item, 1);
    const ArrayFit fit = fit_offsets(offsets);
    if (fit == ArrayFit::Error) return std::nullopt;
    if (fit == ArrayFit::Mismatch) {
        PyErr_Format(PyExc_TypeError, "banks offsets must be a 1-D int64 NumPy array, not %.100s",
                     Py_TYPE(offsets)->tp_name);
        return std::nullopt;
    }
    using Column = std::pair<std::string, PyObject*>;
    auto columns = to_list<Column>(
        PyTuple_GET_ITEM(item, 2), "banks columns", [](PyObject* entry) -> std::optional<Column> {
            if (!check_tuple(entry, 2, "banks column")) {
                return std::nullopt;
            }
            auto column = to_string(PyTuple_GET_ITEM(entry, 0), "banks column");
            if (!column) return std::nullopt;
            return Column{std::move(*column), PyTuple_GET_ITEM(entry, 1)};
        });
    if (!columns) return std::nullopt;
    return BankArgument{std::move(*name), offsets, std::move(*columns)};
}

// Checks every bank of a batch and copies its arrays; the batch's event count, or none with the
// Python error set.
std::optional<uint64_t> resolve_batch(const WriterState& w, std::vector<BankArgument>& given,
                                      std::vector<BatchBank>& banks) {
    std::optional<uint64_t> events;
    for (const BankArgument& arg : given) {
        const Schema* schema = w.dictionary.get(arg.name);
        if (schema == nullptr) {
            value_error(fmt::format("unknown bank {}; declare it with new_bank() first",
                                    quote_text(arg.name)));
            return std::nullopt;
        }
        if (fit_offsets(arg.offsets) == ArrayFit::Unusable) {
            PyErr_SetString(PyExc_TypeError, "banks offsets must be contiguous and aligned");
            return std::nullopt;
        }
        const Bytes raw = array_bytes(arg.offsets);
        std::vector<int64_t> offsets(raw.size() / sizeof(int64_t));
        if (!raw.empty()) std::memcpy(offsets.data(), raw.data(), raw.size());
        if (offsets.empty()) {
            value_error(fmt::format("bank {}: offsets must be non-empty", quote_text(arg.name)));
            return std::nullopt;
        }
        if (offsets.front() < 0 ||
            std::ranges::adjacent_find(offsets, std::greater<>{}) != offsets.end()) {
            value_error(fmt::format("bank {}: offsets must be non-negative and non-decreasing",
                                    quote_text(arg.name)));
            return std::nullopt;
        }
        if (!events) events = offsets.size() - 1;
        if (offsets.size() - 1 != *events) {
            value_error("all banks in one extend() must cover the same number of events");
            return std::nullopt;
        }
        BatchBank bank{schema, std::move(offsets), {}};
        for (const auto& [column, values] : arg.columns) {
            const auto index = schema->find_column(column);
            if (!index) {
                value_error(fmt::format("bank {} has no column {}", quote_text(arg.name),
                                        quote_text(column)));
                return std::nullopt;
            }
            const SchemaEntry& entry = schema->entry(*index);
            const ArrayFit fit = fit_array(values, entry.type);
            if (fit == ArrayFit::Error) return std::nullopt;
            if (fit == ArrayFit::Mismatch) {
                value_error(fmt::format("column {}: expected a contiguous 1-D {} array",
                                        quote_text(column), dtype_name(entry.type)));
                return std::nullopt;
            }
            if (fit == ArrayFit::Unusable) {
                PyErr_Format(PyExc_TypeError, "column %s: the array must be contiguous and aligned",
                             quote_text(column).c_str());
                return std::nullopt;
            }
            const Bytes data = array_bytes(values);
            const uint64_t count = data.size() / type_width(entry.type);
            const uint64_t implied = static_cast<uint64_t>(bank.offsets.back()) * entry.count;
            if (count != implied) {
                value_error(
                    fmt::format("bank {} column {}: {} values but offsets × inner-length "
                                "imply {}",
                                quote_text(arg.name), quote_text(column), count, implied));
                return std::nullopt;
            }
            RawBuffer copy(data.size());
            if (!data.empty()) std::memcpy(copy.data(), data.data(), data.size());
            bank.columns.emplace_back(*index, std::move(copy));
        }
        banks.push_back(std::move(bank));
    }
    // Every event keeps one bank per (group, item): a second one could not be stored by the
    // columnar layouts, and readers read only the first.
    std::set<uint32_t> keys;
    for (const BatchBank& bank : banks) {
        const uint32_t key = bank.schema->key();
        if (!keys.insert(key).second) {
            value_error(fmt::format(
                "banks of one extend() must differ in (group, item); {} "
                "repeats ({}, {})",
                quote_text(bank.schema->name()), bank.schema->group(), bank.schema->item()));
            return std::nullopt;
        }
        if (w.source && w.source->keys.contains(key)) {
            value_error(fmt::format(
                "bank {} has the (group, item) ({}, {}) of a bank of the "
                "source; decorate adds banks the source does not hold",
                quote_text(bank.schema->name()), bank.schema->group(), bank.schema->item()));
            return std::nullopt;
        }
    }
    return events.value_or(0);
}

// Assembles and appends the batch's events; runs without the interpreter lock.
Status write_batch(WriterState& w, const std::vector<BatchBank>& banks, uint64_t events,
                   const std::optional<std::vector<uint32_t>>& tags, bool skip_empty) {
    std::vector<BankBuilder> builders;
    builders.reserve(banks.size());
    for (const BatchBank& bank : banks)
        builders.emplace_back(*bank.schema);
    ByteBuffer event;
    for (uint64_t i = 0; i < events; ++i) {
        event.assign(kEventHeaderSize, 0);
        uint32_t tag = 0;
        if (w.source) {
            BREVLA_ASSIGN_OR_RETURN(std::optional<OwnedEvent> copied, w.source->iter.next());
            if (!copied) {
                return fail(err::CorruptRecord{
                    0, "source exhausted before all decorate events were written"});
            }
            BREVLA_ASSIGN_OR_RETURN(const Bytes bytes, copied->bytes());
            tag = copied->tag();
            if (bytes.size() > kEventHeaderSize)
                append_bytes(event, bytes.subspan(kEventHeaderSize));
        }
        if (tags) tag = (*tags)[i];
        for (size_t b = 0; b < banks.size(); ++b) {
            const BatchBank& bank = banks[b];
            BankBuilder& builder = builders[b];
            const auto first = static_cast<uint64_t>(bank.offsets[i]);
            const uint64_t rows = static_cast<uint64_t>(bank.offsets[i + 1]) - first;
            // Files written elsewhere leave a bank out of an event that has no rows of it, so that
            // "the event holds the bank" means it has rows; `skip_empty` writes them that way.
            if (rows == 0 && skip_empty) continue;
            if (rows > std::numeric_limits<uint32_t>::max()) {
                return fail(err::BankTooLarge{bank.schema->name(), rows * bank.schema->row_size(),
                                              kMaxDataSize});
            }
            builder.reset();
            builder.push_rows(static_cast<uint32_t>(rows));
            for (const auto& [index, values] : bank.columns) {
                const uint64_t width = bank.schema->entry(index).width();
                BREVLA_TRY(
                    builder.set_column(index, Bytes(values).subspan(first * width, rows * width)));
            }
            BREVLA_TRY(builder.finish_into(event));
        }
        write_u32_at(event, 0, kEventMagic);
        write_u32_at(event, 4, static_cast<uint32_t>(event.size()));
        write_u32_at(event, 8, tag);
        BREVLA_TRY(w.core->append_raw(event));
    }
    return {};
}

PyObject* writer_extend(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"banks", "tags", "skip_empty", nullptr};
    PyObject* banks_obj = nullptr;
    PyObject* tags_obj = nullptr;
    int skip_empty = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$p:extend", const_cast<char**>(keywords),
                                     &banks_obj, &tags_obj, &skip_empty)) {
        return nullptr;
    }
    WriterState& w = state_of(self);
    Claim claim(w);
    if (!claim) return nullptr;
    auto given = to_list<BankArgument>(banks_obj, "banks", to_bank_argument);
    if (!given) return nullptr;
    std::optional<std::vector<uint32_t>> tags;
    if (!is_none(tags_obj)) {
        tags = to_list<uint32_t>(tags_obj, "tags",
                                 [](PyObject* t) { return to_unsigned<uint32_t>(t, "tags"); });
        if (!tags) return nullptr;
    }
    if (w.closed) return value_error("writer is closed");
    std::vector<BatchBank> banks;
    const auto events = resolve_batch(w, *given, banks);
    if (!events) return nullptr;
    if (tags && tags->size() != *events) {
        return value_error(fmt::format("tags must have one entry per event ({} tags for {} events)",
                                       tags->size(), *events));
    }
    if (w.source && w.appended + *events > w.source->events) {
        return value_error(fmt::format("extending {} events past the source file's {} events",
                                       w.appended + *events, w.source->events));
    }
    if (!build_core(w)) return nullptr;
    Status written =
        without_gil([&] { return write_batch(w, banks, *events, tags, skip_empty != 0); });
    if (!written) return raise(std::move(written).error());
    w.appended += *events;
    Py_RETURN_NONE;
}

PyObject* writer_close(PyObject* self, PyObject*) {
    WriterState& w = state_of(self);
    Claim claim(w);
    if (!claim) return nullptr;
    if (w.source && !w.closed && w.appended != w.source->events) {
        return value_error(fmt::format(
            "decorate covered {} of the source's {} events; provide data for all events",
            w.appended, w.source->events));
    }
    if (w.closed) {
        return Py_BuildValue("{sKsisi}", "events", static_cast<unsigned long long>(w.appended),
                             "records", 0, "bytes", 0);
    }
    if (!build_core(w)) return nullptr;
    Writer core = std::move(*w.core);
    w.core.reset();
    Result<WriteSummary> summary = without_gil([&] { return Writer::finish(std::move(core)); });
    if (!summary) {
        w.failed = true;
        return raise(std::move(summary).error());
    }
    w.closed = true;
    return Py_BuildValue("{sKsKsK}", "events", static_cast<unsigned long long>(summary->events),
                         "records", static_cast<unsigned long long>(summary->records), "bytes",
                         static_cast<unsigned long long>(summary->bytes));
}

PyMethodDef writer_methods[] = {
    BREVLA_KW_METHOD("add_schema", writer_add_schema,
                     "add_schema($self, name, cols, group=1, item=None)\n--\n\n"
                     "Declare a bank schema (the wrapper's Writer.new_bank). `cols` is "
                     "[(name, typechar)] with typechar one of B/S/I/L/F/D, optionally `#N` for "
                     "an array of N values per row; `item` is assigned automatically and "
                     "uniquely when omitted. A (group, item) held by another bank, or in decorate "
                     "mode the name of a bank of the source, is refused with ValueError."),
    BREVLA_KW_METHOD("add_config", writer_add_config,
                     "add_config($self, key, value)\n--\n\n"
                     "Attach a user-config key/value pair, written into the dictionary record; "
                     "must be called before the first extend() or write."),
    BREVLA_KW_METHOD("extend", writer_extend,
                     "extend($self, banks, tags=None, *, skip_empty=False)\n--\n\n"
                     "Append a batch of events. `banks` is [(bank, offsets_i64, [(col, "
                     "values)])]; every bank of one call covers the same number of events, "
                     "columns left out are written as zeros. `tags`, if given, is one u32 per "
                     "event stamped as that event's tag (overriding the copied source tag in "
                     "decorate mode). An event holds one bank per (group, item): a batch naming "
                     "two banks with the same one, or, in decorate mode, a bank the source's "
                     "schemas already declare, is refused with ValueError before anything is "
                     "written. With `skip_empty`, a bank is left out of the events in which it "
                     "has no rows instead of being written empty."),
    BREVLA_NOARG_METHOD("close", writer_close,
                        "close($self)\n--\n\n"
                        "Finish the file (writing the trailer index) and return {\"events\", "
                        "\"records\", \"bytes\"}. Idempotent."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot writer_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Writer(dst, compression=\"lz4percolumn\", source=None, "
                       "max_record_bytes=None)\n--\n\n"
                       "Columnar HIPO writer. Create a fresh file (`bv.create`) or decorate an\n"
                       "existing one with extra banks (`bv.recreate`). Not thread-shared.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<writer_new, PyTypeObject*, PyObject*, PyObject*>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_methods, writer_methods},
    {0, nullptr},
};

PyType_Spec writer_spec = {
    "brevla.Writer", sizeof(PyWriter), 0, Py_TPFLAGS_DEFAULT, writer_slots,
};

}  // namespace

PyObject* writer_type() {
    // Made and read with the interpreter lock held; lives until the interpreter ends.
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&writer_spec);
    return type;
}

}  // namespace brevla::py

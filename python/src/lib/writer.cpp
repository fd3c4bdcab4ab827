// `Writer`: the arguments of each method converted to the core's types and handed to one
// `ops::WriteSession` call.
#include "lib/writer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compress/compression_name.hpp"
#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/ref.hpp"
#include "lib/summary.hpp"
#include "ops/write_session.hpp"

namespace brevla::py {

namespace {

namespace fs = std::filesystem;

// `thread` is the ident of the creating thread, checked by Claim and by dealloc. `busy` is set for
// the length of one method call, so a nested call into the same writer on that thread is refused.
// Such a call could come, for example, from Python code run while the outer call converts its
// arguments.
struct WriterState {
    unsigned long thread = 0;
    bool busy = false;
    ops::WriteSession session;
};

// Only a pointer is stored. The session is built completely, and its failure reported, before the
// Python object is allocated, and it is deleted explicitly in dealloc.
struct PyWriter {
    PyObject_HEAD WriterState* state;
};

// This assumes `state` is set, which holds for every object writer_new returned.
WriterState& state_of(PyObject* self) {
    return *reinterpret_cast<PyWriter*>(self)->state;
}

// Exclusive use of a writer by its creating thread for one method call.
class Claim {
  public:
    // The thread check runs first. On either refusal a RuntimeError is set and `held_` stays
    // false, so the caller returns null.
    explicit Claim(WriterState& state) : state_(state) {
        if (PyThread_get_thread_ident() != state.thread) {
            PyErr_SetString(PyExc_RuntimeError,
                            "a brevla Writer may only be used from the thread that created it: "
                            "hand the batches to that thread, or make one writer per thread");
            return;
        }
        if (state.busy) {
            PyErr_SetString(PyExc_RuntimeError, "the Writer is already in use by another call");
            return;
        }
        state.busy = true;
        held_ = true;
    }
    // Only the claim that set `busy` clears it. A refused nested claim therefore leaves the outer
    // call's flag in place.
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

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dst", "compression", "source", "max_record_bytes", nullptr};
    PyObject* dst_obj = nullptr;
    PyObject* compression_obj = nullptr;
    PyObject* source_obj = nullptr;
    PyObject* budget_obj = nullptr;
    // Only `dst` is required. None for `source` or `max_record_bytes` is treated like leaving it
    // out.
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
    // The compression name is parsed after every argument is converted, so a conversion TypeError
    // is reported before an unknown name.
    auto compression = parse_compression(*compression_name);
    if (!compression) return raise(std::move(compression).error());
    // Creating or decorating opens files, so it runs without the interpreter lock. A `source`
    // selects decorate, otherwise a new file is created.
    Result<ops::WriteSession> session = without_gil([&] {
        return source ? ops::WriteSession::decorate(std::move(*dst), *compression, budget, *source)
                      : ops::WriteSession::create(std::move(*dst), *compression, budget);
    });
    if (!session) return raise(std::move(session).error());
    auto state = std::make_unique<WriterState>(
        WriterState{PyThread_get_thread_ident(), false, std::move(*session)});
    // If allocation fails, the unique_ptr still owns the state, so the session is destroyed here
    // rather than leaked.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<PyWriter*>(self)->state = state.release();
    return self;
}

void writer_dealloc(PyObject* self) {
    WriterState* state = reinterpret_cast<PyWriter*>(self)->state;
    // A null `state` means there is nothing to finish, and only the type is released.
    if (state != nullptr && state->thread != PyThread_get_thread_ident()) {
        // Finishing the file here would race with the thread that owns it: leave it be.
        PyErr_SetString(PyExc_RuntimeError,
                        "a brevla Writer may only be dropped on the thread that created it; its "
                        "file is left unfinished");
        // Not `self`: reporting would take a new reference to the dying object and free it again.
        PyErr_WriteUnraisable(nullptr);
    } else if (state != nullptr) {
        // The session finishes its file, or removes a decorate copy short of its source.
        GilRelease unlocked;
        // The session's destructor does the file work described above, so it runs without the
        // lock. `unlocked` takes the lock back at the end of this block, before tp_free.
        delete state;
    }
    // The type is read before tp_free and released after it, since each heap-type instance holds a
    // reference to its type.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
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
    // The claim is taken before the arguments are converted, so Python code run by a conversion
    // cannot re-enter this writer.
    Claim claim(state_of(self));
    if (!claim) return nullptr;
    auto name = to_string(name_obj, "name");
    if (!name) return nullptr;
    auto cols = to_string_pairs(cols_obj, "cols", "cols entry");
    if (!cols) return nullptr;
    // Leaving out `group` gives 1. `item` stays empty, which asks the session to assign one.
    std::optional<uint16_t> group = 1;
    if (group_obj != nullptr) {
        group = to_unsigned<uint16_t>(group_obj, "group");
        if (!group) return nullptr;
    }
    std::optional<uint8_t> item;
    if (!is_none(item_obj)) {
        item = to_unsigned<uint8_t>(item_obj, "item");
        if (!item) return nullptr;
    }
    auto declared = state_of(self).session.declare(*name, *group, item, *cols);
    if (!declared) return raise(std::move(declared).error());
    // The session may assign `item`, so the tuple returned is the declared pair, not the
    // arguments. The "I" format reads unsigned int, and the brace conversions give each narrow
    // value exactly that type for the variadic call.
    return Py_BuildValue("(II)", unsigned{declared->first}, unsigned{declared->second});
}

PyObject* writer_add_config(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"key", "value", nullptr};
    PyObject* key_obj = nullptr;
    PyObject* value_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_config", const_cast<char**>(keywords),
                                     &key_obj, &value_obj)) {
        return nullptr;
    }
    // The key and value are moved into the session, so the converted strings are not used after
    // this.
    Claim claim(state_of(self));
    if (!claim) return nullptr;
    auto key = to_string(key_obj, "key");
    if (!key) return nullptr;
    auto value = to_string(value_obj, "value");
    if (!value) return nullptr;
    Status added = state_of(self).session.add_config(std::move(*key), std::move(*value));
    if (!added) return raise(std::move(added).error());
    Py_RETURN_NONE;
}

PyObject* writer_add_tag_name(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "bit", nullptr};
    PyObject* name_obj = nullptr;
    PyObject* bit_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_tag_name", const_cast<char**>(keywords),
                                     &name_obj, &bit_obj)) {
        return nullptr;
    }
    Claim claim(state_of(self));
    if (!claim) return nullptr;
    auto name = to_string(name_obj, "name");
    if (!name) return nullptr;
    // The conversion accepts any u32, so a bit such as 40 passes it and reaches add_tag_name.
    auto bit = to_unsigned<uint32_t>(bit_obj, "bit");
    if (!bit) return nullptr;
    Status added = state_of(self).session.add_tag_name(*name, *bit);
    if (!added) return raise(std::move(added).error());
    Py_RETURN_NONE;
}

// A batch's banks as the core takes them: views of the caller's column arrays, each held by a
// reference for the call, so that nothing the core reads can go while the lock is released, and
// copies of their row offsets. Another thread may change the caller's arrays meanwhile: changed
// values are written as they are read, but the offsets size every copy of values, so the core
// checks and uses the same ones.
struct Batch {
    // These are the bank inputs handed to the session. Their offsets view `offsets` and their
    // column bytes view arrays kept alive by `held`.
    std::vector<ops::BankInput> banks;
    std::vector<Ref> held;
    // Each element owns its bytes apart from the vector, so views into them stay valid as the
    // vector grows.
    std::vector<RawBuffer> offsets;
};

// A column array viewed in place; an array not of a column type is left for the batch check to
// name.
std::optional<ops::ColumnInput> to_column(PyObject* entry, Batch& batch) {
    // Each entry must be a 2-tuple of (name, array).
    if (!check_tuple(entry, 2, "banks column")) return std::nullopt;
    auto name = to_string(PyTuple_GET_ITEM(entry, 0), "banks column");
    if (!name) return std::nullopt;
    PyObject* values = PyTuple_GET_ITEM(entry, 1);
    DataType type{};
    switch (fit_column(values, type)) {
        case ArrayFit::Error:
            return std::nullopt;
        case ArrayFit::Unusable:
            PyErr_Format(PyExc_TypeError, "column %s: the array must be contiguous and aligned",
                         quote_text(*name).c_str());
            return std::nullopt;
        case ArrayFit::Mismatch:
            // The column gets no type and no bytes. No reference is held, since the core reads
            // nothing of it.
            return ops::ColumnInput{std::move(*name), std::nullopt, {}};
        case ArrayFit::Fits:
            break;
    }
    // The reference is taken before the view is made, and it lasts as long as the Batch.
    batch.held.push_back(Ref::borrow(values));
    return ops::ColumnInput{std::move(*name), type, array_bytes(values)};
}

std::optional<ops::BankInput> to_bank(PyObject* item, Batch& batch) {
    // Each item must be a 3-tuple of (name, offsets, columns).
    if (!check_tuple(item, 3, "banks entry")) return std::nullopt;
    auto name = to_string(PyTuple_GET_ITEM(item, 0), "banks name");
    if (!name) return std::nullopt;
    PyObject* offsets = PyTuple_GET_ITEM(item, 1);
    const auto raw =
        fitted_bytes(fit_offsets(offsets), offsets, "banks offsets", "a 1-D int64 NumPy array");
    if (!raw) return std::nullopt;
    // Moving the vector of copies moves no copy's data.
    const RawBuffer& copy = batch.offsets.emplace_back(copy_of(*raw));
    auto columns =
        to_list<ops::ColumnInput>(PyTuple_GET_ITEM(item, 2), "banks columns",
                                  [&](PyObject* entry) { return to_column(entry, batch); });
    if (!columns) return std::nullopt;
    return ops::BankInput{std::move(*name), int64s_of(copy), std::move(*columns)};
}

PyObject* writer_extend(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"banks", "tags", "skip_empty", nullptr};
    PyObject* banks_obj = nullptr;
    PyObject* tags_obj = nullptr;
    int skip_empty = 0;
    // The "$p" format makes `skip_empty` keyword-only and takes its truth value.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$p:extend", const_cast<char**>(keywords),
                                     &banks_obj, &tags_obj, &skip_empty)) {
        return nullptr;
    }
    Claim claim(state_of(self));
    if (!claim) return nullptr;
    // `batch` lives until this function returns, so every array it references stays alive through
    // the session call made without the lock.
    Batch batch;
    auto banks = to_list<ops::BankInput>(banks_obj, "banks",
                                         [&](PyObject* item) { return to_bank(item, batch); });
    if (!banks) return nullptr;
    batch.banks = std::move(*banks);
    std::optional<std::vector<uint32_t>> tags;
    if (!is_none(tags_obj)) {
        // Each tag is converted to u32. Matching their count to the events is not checked here.
        tags = to_list<uint32_t>(tags_obj, "tags",
                                 [](PyObject* t) { return to_unsigned<uint32_t>(t, "tags"); });
        if (!tags) return nullptr;
    }
    ops::BatchOptions options;
    if (tags) options.tags = *tags;
    options.skip_empty = skip_empty != 0;
    // No cancel flag is passed, so only a signal whose handler raised can stop the batch. A stop
    // becomes an Interrupted error, raised below.
    Status written =
        interruptible([&] { return state_of(self).session.extend(batch.banks, options); });
    if (!written) return raise(std::move(written).error());
    Py_RETURN_NONE;
}

PyObject* writer_close(PyObject* self, PyObject*) {
    Claim claim(state_of(self));
    if (!claim) return nullptr;
    // The claim is held through the unlocked close, so a nested call on this thread is still
    // refused while the file is finished.
    Result<WriteSummary> summary = without_gil([&] { return state_of(self).session.close(); });
    if (!summary) return raise(std::move(summary).error());
    return summary_dict(*summary);
}

PyObject* writer_leave_unfinished(PyObject* self, PyObject*) {
    Claim claim(state_of(self));
    if (!claim) return nullptr;
    // The same pattern as close: claim, session call without the lock, then the summary dict or
    // the raised error.
    Result<WriteSummary> summary =
        without_gil([&] { return state_of(self).session.leave_unfinished(); });
    if (!summary) return raise(std::move(summary).error());
    return summary_dict(*summary);
}

PyMethodDef writer_methods[] = {
    BREVLA_KW_METHOD("add_schema", writer_add_schema,
                     "add_schema($self, name, cols, group=1, item=None)\n--\n\n"
                     "Declare a bank schema (the wrapper's Writer.new_bank) and return its "
                     "(group, item). `cols` is "
                     "[(name, typechar)] with typechar one of B/S/I/L/F/D, optionally `#N` for "
                     "an array of N values per row (N up to 16777216); `item` is assigned "
                     "automatically and uniquely when omitted. A name the dictionary cannot "
                     "store as given (empty, blank at either end, a bank name with \"/\" or "
                     "\"}\", a column name with \",\", \"/\" or \"}\"), a column declared twice, "
                     "a (group, item) held by another bank, or in decorate mode the name of a "
                     "bank of the source, is refused with ValueError."),
    BREVLA_KW_METHOD("add_config", writer_add_config,
                     "add_config($self, key, value)\n--\n\n"
                     "Attach a user-config key/value pair, written into the dictionary record; "
                     "must be called before the first extend() or write. A key or value of "
                     "16777216 bytes or more, or holding a NUL, is refused with ValueError."),
    BREVLA_KW_METHOD("add_tag_name", writer_add_tag_name,
                     "add_tag_name($self, name, bit)\n--\n\n"
                     "Name a tag bit (0..31) in the file's tag registry; before the first "
                     "extend() or write. A name the registry refuses raises CorruptFileError."),
    BREVLA_KW_METHOD("extend", writer_extend,
                     "extend($self, banks, tags=None, *, skip_empty=False)\n--\n\n"
                     "Append a batch of events. `banks` is [(bank, offsets_i64, [(col, "
                     "values)])]; every bank of one call covers the same number of events, "
                     "columns left out are written as zeros. `tags`, if given, is one u32 per "
                     "event stamped as that event's tag (overriding the copied source tag in "
                     "decorate mode). The whole batch is checked before its first event is "
                     "written: names, types, counts, one bank per (group, item) and none of a "
                     "decorate source's, and every bank and event within what a file stores; a "
                     "refused batch writes nothing. An error while writing (the disk, a source "
                     "event) leaves the writer refusing further batches. With `skip_empty`, a "
                     "bank is left out of the events in which it has no rows instead of being "
                     "written empty. The row offsets are copied; the column arrays are read in "
                     "place while the call runs."),
    BREVLA_NOARG_METHOD("close", writer_close,
                        "close($self)\n--\n\n"
                        "Finish the file (writing the trailer index) and return {\"events\", "
                        "\"records\", \"bytes\"}. Idempotent. A decorate writer short of its "
                        "source's events is refused and may go on; dropped that way, it removes "
                        "its output rather than leave a partial copy. After an extend() that "
                        "failed while writing, the file is left unfinished and close() raises "
                        "ValueError."),
    BREVLA_NOARG_METHOD("leave_unfinished", writer_leave_unfinished,
                        "leave_unfinished($self)\n--\n\n"
                        "Stop without finishing, as after an error: the events appended so far "
                        "are written and no trailer index, so that every HIPO reader takes the "
                        "file for an unfinished one. Returns {\"events\", \"records\", "
                        "\"bytes\"} of what the file holds (zeros if no file was made or it was "
                        "closed). A decorate writer short of its source removes its output "
                        "instead. The writer takes nothing more."),
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init, so every argument is taken by writer_new.
PyType_Slot writer_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Writer(dst, compression=\"lz4percolumn\", source=None, "
                    "max_record_bytes=None)\n--\n\n"
                    "Columnar HIPO writer. Creates a new file from column arrays, or, with\n"
                    "`source`, copies every event of a file, directory or pattern and adds new\n"
                    "banks to each. `max_record_bytes` is at most 536870912. Not thread-shared.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<writer_new, PyTypeObject*, PyObject*, PyObject*>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_methods, writer_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Writer cannot be subclassed.
PyType_Spec writer_spec = {
    "brevla.Writer", sizeof(PyWriter), 0, Py_TPFLAGS_DEFAULT, writer_slots,
};

}  // namespace

// Binding the type to `module` lets module_of reach the module state from a Writer or its type.
PyObject* make_writer_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &writer_spec, nullptr);
}

}  // namespace brevla::py

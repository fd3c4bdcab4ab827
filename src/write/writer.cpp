// The writer's lifecycle: building the file's head, cutting and building records (on the worker
// pool, written back in order), the trailer and the header patch, and the finish on destruction.
#include "write/writer.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <variant>

#include "error/interrupt.hpp"
#include "event/event.hpp"
#include "file/local_file.hpp"
#include "wire/file_header.hpp"
#include "wire/record_header.hpp"
#include "write/meta.hpp"
#include "write/record.hpp"

namespace brevla {

namespace {

constexpr uint64_t kLargeRecordBudget = uint64_t{32} << 20;
constexpr uint64_t kRecordBudget = uint64_t{8} << 20;
constexpr size_t kOutputBuffer = 8192;

// The events of a pending record, from `data`, where they start behind the index gap.
std::vector<Bytes> event_views(std::span<const uint32_t> lengths, Bytes data) {
    std::vector<Bytes> views;
    views.reserve(lengths.size());
    size_t at = 0;
    for (const uint32_t length : lengths) {
        views.push_back(data.subspan(at, length));
        at += length;
    }
    return views;
}

}  // namespace

// A built record: a standard one is built in a buffer of its own, the others by
// `build_record_bytes`.
using BuiltRecord = std::variant<RawBuffer, ByteBuffer>;

MutableBytes bytes_of(BuiltRecord& record) {
    return std::visit([](auto& r) { return MutableBytes(r); }, record);
}

// A record cut from the pending events and being built on the pool: whole events, or events given
// as columns.
struct InFlight {
    uint32_t number = 0;
    uint64_t record_tag = 0;
    std::vector<uint32_t> lengths;
    RawBuffer data;
    PendingColumns columns;
    std::optional<Result<BuiltRecord>> built;
    std::atomic<bool> done{false};
    tbb::task_group group;
};

struct Writer::State {
    std::filesystem::path path;
    std::shared_ptr<LocalFile> file;
    Dict dictionary;
    Compression compression;
    uint64_t max_record_bytes = 0;
    uint32_t max_record_events = 0;
    bool parallel = true;
    size_t max_in_flight = 1;

    // The events of the next record: their lengths, and their bytes back to back in `data` from
    // `gap` on. The gap before them is room for the largest index array a record can have: a
    // standard record's index goes right in front of its events, so that the payload is built
    // where the events were assembled. Room never written is address space only.
    std::vector<uint32_t> lengths;
    RawBuffer data;
    uint64_t gap = 0;
    uint64_t record_tag = 0;  // of the pending events
    // Or, in a by-bank or per-column file fed batches of columns, the next record's banks as
    // streams; at most one of the two forms holds events.
    PendingColumns columns;
    BuildScratch scratch;
    std::deque<std::unique_ptr<InFlight>> flight;
    // Event buffers and column records of records written, kept for the records to come.
    std::vector<RawBuffer> spare;
    std::vector<PendingColumns> spare_columns;

    std::vector<IndexEntry> index;
    // Bytes written so far, buffered ones included: where the next record goes.
    uint64_t offset = 0;
    RawBuffer out;
    uint64_t out_at = 0;  // where the buffered bytes go
    bool finished = false;

    ~State() {
        // Records still being built refer to this state's settings.
        for (auto& f : flight)
            f->group.wait();
    }

    Status flush_output() {
        if (out.empty()) return {};
        BREVLA_TRY(write_all_at(file->fd(), out, out_at));
        out_at += out.size();
        out.clear();
        return {};
    }

    Status write_out(Bytes bytes) {
        if (bytes.size() > kOutputBuffer - out.size()) BREVLA_TRY(flush_output());
        if (bytes.size() >= kOutputBuffer) {
            BREVLA_TRY(write_all_at(file->fd(), bytes, offset));
            out_at = offset + bytes.size();
        } else {
            append_bytes(out, bytes);
        }
        offset += bytes.size();
        return {};
    }

    Status write_record(MutableBytes record) {
        if (record.size() < kHeaderSize) {
            return fail(
                err::CorruptRecord{offset, "prebuilt record shorter than the record header"});
        }
        const uint32_t number = static_cast<uint32_t>(index.size() + 1);
        write_u32_at(record, kRecordNumberAt, number);
        BREVLA_ASSIGN_OR_RETURN(const RecordHeader header, RecordHeader::parse(record));
        const uint64_t at = offset;
        BREVLA_TRY(write_out(record));
        index.push_back(
            {at, record.size(), header.record_tag, header.user_register, header.event_count});
        return {};
    }

    // An empty pending buffer: the gap, and room for a record's events behind it.
    void start_pending(RawBuffer& buffer) const {
        buffer.clear();
        buffer.reserve(gap + max_record_bytes);
        buffer.resize(gap);
    }

    uint64_t pending_events() const { return lengths.size() + columns.events(); }

    // Builds the record of the events `event_lengths` held in `events` behind the gap, or of
    // `given`, events given as columns. A standard record's index array is written into the gap.
    Result<BuiltRecord> build(std::span<const uint32_t> event_lengths, RawBuffer& events,
                              const PendingColumns& given, uint32_t number, uint64_t tag,
                              BuildScratch& with) const {
        if (given.events() != 0) {
            BREVLA_ASSIGN_OR_RETURN(
                ByteBuffer record,
                build_columns_record_bytes(given, tag, 0, compression, number, with));
            return BuiltRecord(std::move(record));
        }
        const uint64_t data_length = events.size() - gap;
        if (compression.layout == Layout::Standard) {
            const uint64_t index_length = 4 * uint64_t{event_lengths.size()};
            uint8_t* index = events.data() + gap - index_length;
            for (const uint32_t length : event_lengths) {
                store_le(index, length);
                index += 4;
            }
            BREVLA_ASSIGN_OR_RETURN(RawBuffer record,
                                    build_standard_record(Bytes(events).subspan(gap - index_length),
                                                          event_lengths.size(), data_length, tag, 0,
                                                          compression, number));
            return BuiltRecord(std::move(record));
        }
        const std::vector<Bytes> views = event_views(event_lengths, Bytes(events).subspan(gap));
        BREVLA_ASSIGN_OR_RETURN(ByteBuffer record, build_record_bytes(views, dictionary, tag, 0,
                                                                      compression, number, with));
        return BuiltRecord(std::move(record));
    }

    // Cuts the pending events into a record: built and written now on one thread, or handed to
    // the pool, in which case records that are done are written in order and, with too many in
    // flight, the oldest is waited for.
    Status flush_record() {
        if (pending_events() == 0) return {};
        if (!parallel) {
            BREVLA_ASSIGN_OR_RETURN(
                BuiltRecord record,
                build(lengths, data, columns, static_cast<uint32_t>(index.size() + 1), record_tag,
                      scratch));
            BREVLA_TRY(write_record(bytes_of(record)));
            lengths.clear();
            data.resize(gap);
            columns.clear();
            return {};
        }
        auto f = std::make_unique<InFlight>();
        f->number = static_cast<uint32_t>(index.size() + flight.size() + 1);
        f->record_tag = record_tag;
        if (columns.events() != 0) {
            f->columns = std::move(columns);
            columns = PendingColumns();
            if (!spare_columns.empty()) {
                columns = std::move(spare_columns.back());
                spare_columns.pop_back();
            }
            columns.clear();
        } else {
            f->lengths = std::move(lengths);
            f->data = std::move(data);
            lengths.clear();
            data = RawBuffer();
            if (!spare.empty()) {
                data = std::move(spare.back());
                spare.pop_back();
            }
            start_pending(data);
        }
        InFlight* task = f.get();
        task->group.run([this, task] {
            thread_local BuildScratch scratch_of_thread;
            task->built = build(task->lengths, task->data, task->columns, task->number,
                                task->record_tag, scratch_of_thread);
            task->done.store(true, std::memory_order_release);
        });
        flight.push_back(std::move(f));
        while (!flight.empty() && flight.front()->done.load(std::memory_order_acquire)) {
            BREVLA_TRY(write_oldest());
        }
        if (flight.size() >= max_in_flight) BREVLA_TRY(write_oldest());
        return {};
    }

    // Waits for the oldest record in flight and writes it. On failure every record still in
    // flight, the failed one first, becomes pending again, in order, ahead of the events pending
    // now, as if none of them had been cut.
    Status write_oldest() {
        InFlight& f = *flight.front();
        f.group.wait();
        Status written = *f.built ? write_record(bytes_of(**f.built))
                                  : Status(fail(std::move(*f.built).error()));
        if (!written) {
            restore_in_flight();
            return written;
        }
        if (f.columns.events() != 0) {
            spare_columns.push_back(std::move(f.columns));
        } else {
            spare.push_back(std::move(f.data));
        }
        flight.pop_front();
        return {};
    }

    // Records in flight are all of the form of the pending events: a change of form writes them
    // first.
    void restore_in_flight() {
        if (!flight.empty() && flight.front()->columns.events() != 0) {
            PendingColumns all;
            for (auto& f : flight) {
                f->group.wait();
                all.append_record(f->columns);
            }
            all.append_record(columns);
            columns = std::move(all);
            flight.clear();
            return;
        }
        std::vector<uint32_t> all_lengths;
        RawBuffer all_data;
        all_data.resize(gap);
        for (auto& f : flight) {
            f->group.wait();
            all_lengths.insert(all_lengths.end(), f->lengths.begin(), f->lengths.end());
            all_data.insert(all_data.end(), f->data.begin() + static_cast<ptrdiff_t>(gap),
                            f->data.end());
        }
        all_lengths.insert(all_lengths.end(), lengths.begin(), lengths.end());
        all_data.insert(all_data.end(), data.begin() + static_cast<ptrdiff_t>(gap), data.end());
        lengths = std::move(all_lengths);
        data = std::move(all_data);
        flight.clear();
    }

    Status drain() {
        while (!flight.empty())
            BREVLA_TRY(write_oldest());
        return {};
    }

    // Whether an event of `size` bytes in standard form starts a new record after `n` pending
    // events that take `pending` bytes in standard form.
    bool cuts_before(uint64_t n, uint64_t pending, uint64_t size) const {
        return n >= max_record_events || (n > 0 && pending + size + 4 * n > max_record_bytes);
    }

    // Cuts the pending events when they are of the other form (whole events or columns) than the
    // events to come, and then writes the records in flight if they are of that form, so that
    // records in flight are always of one form.
    Status take_form(bool given_as_columns) {
        const auto other = [&](const std::vector<uint32_t>& whole, const PendingColumns& given) {
            return given_as_columns ? !whole.empty() : given.events() != 0;
        };
        if (other(lengths, columns)) BREVLA_TRY(flush_record());
        if (!flight.empty() && other(flight.back()->lengths, flight.back()->columns)) {
            return drain();
        }
        return {};
    }

    // Room for one more event of `size` bytes behind the pending ones, cutting a record first when
    // they and this one would pass the budget.
    Result<uint8_t*> append_space(uint64_t size) {
        if (cuts_before(lengths.size(), data.size() - gap, size)) BREVLA_TRY(flush_record());
        lengths.push_back(static_cast<uint32_t>(size));
        const size_t at = data.size();
        data.resize(at + size);
        return data.data() + at;
    }

    Status finalize() {
        if (finished) return {};
        BREVLA_TRY(flush_record());
        BREVLA_TRY(drain());
        const ByteBuffer trailer_event = build_index_event(index);
        const Bytes trailer_events[] = {trailer_event};
        BREVLA_ASSIGN_OR_RETURN(
            ByteBuffer trailer,
            build_record_bytes(trailer_events, Dict{}, 0, 0, Compression::None, 0, scratch));
        const uint64_t trailer_at = offset;
        BREVLA_TRY(write_out(trailer));
        BREVLA_TRY(flush_output());
        uint8_t word[8];
        store_le(word, trailer_at);
        BREVLA_TRY(write_all_at(file->fd(), Bytes(word, 8), kTrailerPositionAt));
        BREVLA_TRY(file->read_exact_at(word, 4, kFileBitInfoAt));
        store_le(word, load_le<uint32_t>(word) | kBitInfoTrailer);
        BREVLA_TRY(write_all_at(file->fd(), Bytes(word, 4), kFileBitInfoAt));
        finished = true;
        return file->close();
    }

    WriteSummary summary() const {
        WriteSummary summary;
        for (const IndexEntry& e : index)
            summary.events += e.event_count;
        summary.records = index.size();
        summary.bytes = offset;
        return summary;
    }
};

uint64_t WriterBuilder::record_budget() const {
    if (max_record_bytes) return *max_record_bytes;
    const bool large = compression.codec == Codec::Lz4Hc &&
                       compression.layout != Layout::Standard &&
                       compression.level == kDefaultZstdLevel;
    return large ? kLargeRecordBudget : kRecordBudget;
}

Status check_record_budget(uint64_t bytes) {
    if (bytes == 0) return fail(err::InvalidArgument{"max_record_bytes must be positive"});
    if (bytes > kMaxRecordBytes) {
        return fail(err::InvalidArgument{
            fmt::format("max_record_bytes of {} is above the largest record budget, {} bytes: a "
                        "record header describes less than 2^30 stored bytes",
                        bytes, kMaxRecordBytes)});
    }
    return {};
}

Result<Writer> WriterBuilder::build() && {
    if (!tags) return fail(std::move(tags).error());
    if (max_record_bytes) BREVLA_TRY(check_record_budget(*max_record_bytes));
    auto state = std::make_unique<Writer::State>();
    state->path = destination;
    state->dictionary = dictionary_ ? std::move(*dictionary_) : Dict{};
    state->compression = compression;
    state->max_record_bytes = record_budget();
    state->max_record_events = max_record_events;
    // A record is cut before its index array and events pass the budget, or at the event count;
    // its index array is therefore at most that of one event more than either allows.
    state->gap = 4 * (std::min<uint64_t>(max_record_events, state->max_record_bytes / 4) + 1);
    state->start_pending(state->data);
    // Records of every codec are compressed on the pool while the calling thread assembles the
    // next one; uncompressed records are only copied.
    state->parallel = compression_threads != 1 && compression.codec != Codec::None;
    state->max_in_flight =
        static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())) + 1;
    const auto located = [&](HipoError error) {
        return fail(with_path(std::move(error), destination));
    };

    auto file = LocalFile::open(destination, LocalFile::Access::Create);
    if (!file) return located(std::move(file).error());
    state->file = std::move(*file);
    const std::vector<ByteBuffer> events =
        dictionary_events(state->dictionary, *tags, configuration);
    std::vector<Bytes> views(events.begin(), events.end());
    auto dictionary_record =
        build_record_bytes(views, Dict{}, 0, 0, Compression::None, 0, state->scratch);
    if (!dictionary_record) return located(std::move(dictionary_record).error());
    const HeaderBytes header = file_header_bytes(static_cast<uint32_t>(dictionary_record->size()));
    if (auto s = state->write_out(header); !s) return located(std::move(s).error());
    if (auto s = state->write_out(*dictionary_record); !s) return located(std::move(s).error());
    return Writer(std::move(state));
}

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Writer::~Writer() {
    if (!state_ || state_->finished) return;
    if (auto s = state_->finalize(); !s) {
        std::fprintf(stderr,
                     "error: brevla::Writer for %s dropped without finish() and the best-effort "
                     "finalize failed: %s; the file may be truncated or missing its index.\n",
                     state_->path.c_str(), s.error().message().c_str());
        (void)state_->flush_output();
    }
}

Status Writer::append_raw(Bytes event) {
    BREVLA_ASSIGN_OR_RETURN(const MutableBytes space, append_event(event.size()));
    if (!event.empty()) std::memcpy(space.data(), event.data(), event.size());
    return {};
}

Result<MutableBytes> Writer::append_event(uint64_t size) {
    if (size > kMaxEventBytes) {
        return fail(err::InvalidArgument{
            fmt::format("an event of {} bytes is above the largest a record holds, {} bytes", size,
                        kMaxEventBytes)});
    }
    BREVLA_TRY(state_->take_form(false));
    BREVLA_ASSIGN_OR_RETURN(uint8_t* const at, state_->append_space(size));
    return MutableBytes(at, size);
}

Status Writer::append_columns(const CheckedBatch& checked) {
    State& s = *state_;
    const ColumnBatch& batch = checked.batch();
    for (const ColumnBank& bank : batch.banks) {
        const Schema* own = s.dictionary.find(bank.schema->group(), bank.schema->item());
        if (own == nullptr || !(*own == *bank.schema)) {
            return fail(err::InvalidUsage{
                "a bank given as columns needs the schema the writer's dictionary holds"});
        }
    }
    const auto tag = [&](uint64_t i) { return batch.tags.empty() ? 0 : batch.tags[i]; };
    if (s.compression.layout == Layout::Standard) {
        // A standard record stores the events as they are: each is laid out once, in place.
        for (uint64_t i = 0; i < batch.events; ++i) {
            if (interrupted()) return fail(err::Interrupted{});
            const uint64_t size = kEventHeaderSize + banks_size(batch, i);
            BREVLA_ASSIGN_OR_RETURN(const MutableBytes event, append_event(size));
            write_banks(batch, i, write_event_header(event.data(), size, tag(i)));
        }
        return {};
    }
    // The columnar layouts take each run of events between two cuts at once; the cuts are those
    // of the events' standard forms.
    BREVLA_TRY(s.take_form(true));
    uint64_t first = 0;
    uint64_t run_bytes = 0;
    for (uint64_t i = 0; i < batch.events; ++i) {
        if (interrupted()) {
            s.columns.append(batch, first, i, run_bytes, s.compression.layout);
            return fail(err::Interrupted{});
        }
        const uint64_t size = kEventHeaderSize + banks_size(batch, i);
        if (s.cuts_before(s.columns.events() + (i - first), s.columns.standard_bytes() + run_bytes,
                          size)) {
            s.columns.append(batch, first, i, run_bytes, s.compression.layout);
            first = i;
            run_bytes = 0;
            BREVLA_TRY(s.flush_record());
        }
        run_bytes += size;
    }
    s.columns.append(batch, first, batch.events, run_bytes, s.compression.layout);
    return {};
}

Status Writer::set_record_tag(uint64_t tag) {
    State& s = *state_;
    if (tag == s.record_tag) return {};
    // Records in flight are written before the tag changes, so that a failed write, which puts
    // their events back into the pending ones, never mixes two tags in one record.
    BREVLA_TRY(s.flush_record());
    while (!s.flight.empty())
        BREVLA_TRY(s.write_oldest());
    s.record_tag = tag;
    return {};
}

Status Writer::finalize() {
    return state_->finalize();
}

Result<WriteSummary> Writer::finish(Writer writer) {
    BREVLA_TRY(writer.finalize());
    return writer.state_->summary();
}

Result<WriteSummary> Writer::leave_unfinished(Writer writer) {
    State& s = *writer.state_;
    s.finished = true;  // whatever happens below, the file gets no trailer
    BREVLA_TRY(s.flush_record());
    BREVLA_TRY(s.drain());
    BREVLA_TRY(s.flush_output());
    BREVLA_TRY(s.file->close());
    return s.summary();
}

void Writer::abandon(Writer writer) {
    writer.state_->finished = true;  // the state's destructor waits for records in flight
}

const std::filesystem::path& Writer::path() const {
    return state_->path;
}

}  // namespace brevla

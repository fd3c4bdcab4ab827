// Columnar reads: plans, per-record extraction in every layout, merging, and the range and entry
// readers on the worker pool.
#include "read/columns.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "bytes/huge_pages.hpp"
#include "error/interrupt.hpp"
#include "event/bank.hpp"
#include "event/event.hpp"
#include "read/chain.hpp"
#include "read/parallel.hpp"

namespace brevla {

namespace {

constexpr std::string_view kRowsAndValuesDisagree =
    "record's row counts and column payloads disagree; the assembled columns cannot be sliced per "
    "event";

// Bytes per row of a planned column; the product of a count and a width, at most 2^35.
uint64_t row_bytes(const ColPlan& column) {
    return uint64_t{column.inner_len} * type_width(column.type);
}

// Room for `size` bytes in `bytes`, which a read is about to fill: large room takes huge pages.
void reserve_fresh(RawBuffer& bytes, size_t size) {
    if (size <= bytes.capacity()) return;
    bytes.reserve(size);
    advise_huge_pages(bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
}

// Room for `size` elements in `v`, at least doubling what it holds when it must move, so that
// records appended one after another move each value a bounded number of times.
template <typename V>
void grow_to(V& v, size_t size) {
    if (size > v.capacity()) v.reserve(std::max(size, 2 * v.capacity()));
}

}  // namespace

Result<std::vector<BankPlan>> build_plan(const Dict& dictionary, const Selection& selection) {
    std::vector<BankPlan> plans;
    plans.reserve(selection.size());
    for (const BankSelection& selected : selection) {
        BREVLA_ASSIGN_OR_RETURN(const Schema* schema, dictionary.require(selected.bank));
        BankPlan plan{selected.bank, {}, schema, schema->group(), schema->item()};
        const auto add = [&](uint16_t index) {
            const SchemaEntry& entry = schema->entry(index);
            plan.columns.push_back({entry.name, index, entry.count, entry.type});
        };
        if (selected.columns.empty()) {
            for (size_t i = 0; i < schema->column_count(); ++i)
                add(static_cast<uint16_t>(i));
        } else {
            for (const std::string& name : selected.columns) {
                BREVLA_ASSIGN_OR_RETURN(const uint16_t index, schema->require_column(name));
                add(index);
            }
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

RecordChunk empty_chunk(std::span<const BankPlan> plans) {
    RecordChunk chunk{std::vector<BankChunk>(plans.size()), {}};
    for (size_t p = 0; p < plans.size(); ++p)
        chunk[p].columns.resize(plans[p].columns.size());
    return chunk;
}

ChunkWriter::ChunkWriter(std::span<const BankPlan> plans, RecordView record,
                         std::shared_ptr<const void> owner)
    : plans_(plans),
      record_(record),
      owner_(std::move(owner)),
      located_(plans.size()),
      keys_(plans.size()),
      taken_(plans.size(), 0) {
    for (size_t p = 0; p < plans.size(); ++p) {
        keys_[p] = uint32_t{plans[p].group} << 8 | plans[p].item;
        first_copy_.push_back(copies_.size());
        const Schema& schema = *plans[p].schema;
        for (const ColPlan& column : plans[p].columns) {
            const SchemaEntry& entry = schema.entry(column.index);
            copies_.push_back({entry.offset, entry.width(),
                               uint64_t{entry.offset} + entry.width() <= schema.row_size()});
        }
    }
    if (std::holds_alternative<StandardView>(record_)) return;
    columnar_ = std::holds_alternative<const ByBankRecord*>(record_)
                    ? static_cast<const ColumnarRecord*>(std::get<const ByBankRecord*>(record_))
                    : std::get<const PerColumnRecord*>(record_);
    const auto* per_column = std::get_if<const PerColumnRecord*>(&record_);
    for (size_t p = 0; p < plans.size(); ++p) {
        Located& located = located_[p];
        located.bank = columnar_->find_bank(plans[p].group, plans[p].item);
        if (per_column != nullptr && located.bank) {
            located.split = (*per_column)->stream_count_field(*located.bank) != 0;
        }
    }
}

void ChunkWriter::reserve(RecordChunk& chunk, uint32_t events) const {
    const auto* standard = std::get_if<StandardView>(&record_);
    for (size_t p = 0; p < plans_.size(); ++p) {
        BankChunk& bank = chunk[p];
        grow_to(bank.rows, bank.rows.size() + events);
        const uint64_t row = plans_[p].schema->row_size();
        if (standard == nullptr || row == 0) continue;
        // The bank's data in these events is at most the whole payload. Room reserved and never
        // written is address space only: no page of it is touched.
        const uint64_t rows = standard->payload.size() / row;
        for (size_t k = 0; k < plans_[p].columns.size(); ++k) {
            RawBuffer& bytes = bank.columns[k].bytes;
            if (bytes.empty()) reserve_fresh(bytes, rows * row_bytes(plans_[p].columns[k]));
        }
    }
}

Status ChunkWriter::add(uint32_t event, RecordChunk& chunk) {
    if (std::holds_alternative<StandardView>(record_)) return add_standard(event, chunk);
    return add_columnar(event, chunk);
}

Status ChunkWriter::add_standard(uint32_t event, RecordChunk& chunk) {
    const Bytes bytes = std::get<StandardView>(record_).event(event);
    ++adds_;
    // One walk finds every planned bank; only the first structure with a bank's id counts.
    size_t left = plans_.size();
    StructureIter walk(bytes);
    for (const Structure& s : walk) {
        const uint32_t key = uint32_t{s.group} << 8 | s.item;
        for (size_t p = 0; p < plans_.size(); ++p) {
            if (keys_[p] != key || taken_[p] == adds_) continue;
            taken_[p] = adds_;
            --left;
            BREVLA_TRY(push_event(p, s.data, chunk));
        }
        if (left == 0) return {};
    }
    for (size_t p = 0; p < plans_.size(); ++p) {
        if (taken_[p] != adds_) chunk[p].rows.push_back(0);
    }
    return {};
}

Status ChunkWriter::add_range(uint32_t begin, uint32_t end, RecordChunk& chunk) {
    if (std::holds_alternative<StandardView>(record_)) {
        for (uint32_t e = begin; e < end; ++e)
            BREVLA_TRY(add_standard(e, chunk));
        return {};
    }
    // Bank by bank, so that a bank stored one stream per column takes the whole range at once.
    for (size_t p = 0; p < plans_.size(); ++p) {
        if (located_[p].split && add_split_range(p, begin, end, chunk)) continue;
        for (uint32_t e = begin; e < end; ++e)
            BREVLA_TRY(add_bank(p, e, chunk));
    }
    return {};
}

Status ChunkWriter::add_columnar(uint32_t event, RecordChunk& chunk) {
    for (size_t p = 0; p < plans_.size(); ++p)
        BREVLA_TRY(add_bank(p, event, chunk));
    return {};
}

Status ChunkWriter::add_bank(size_t p, uint32_t event, RecordChunk& chunk) {
    Located& located = located_[p];
    const ColumnarRecord& record = columnar();
    if (!located.bank || !record.has_bank(event, *located.bank)) {
        chunk[p].rows.push_back(0);
        return {};
    }
    const uint32_t bank = *located.bank;
    if (const auto* by_bank = std::get_if<const ByBankRecord*>(&record_)) {
        BREVLA_ASSIGN_OR_RETURN(const Bytes data, (*by_bank)->bank_data(event, bank));
        return push_event(p, data, chunk);
    }
    const auto offsets = record.offsets(bank);
    const uint64_t start = offsets[event];
    const uint64_t size = offsets[event + 1] - start;
    if (!located.split) {
        // A bank kept whole is its stream's slice, as in a by-bank record. The stream is as long
        // as the bank's offsets say, so the slice fits.
        Bytes data;
        if (size != 0) {
            const auto& per_column = *std::get<const PerColumnRecord*>(record_);
            BREVLA_ASSIGN_OR_RETURN(const Bytes stream, per_column.column_stream(bank, 0));
            data = stream.subspan(start, size);
        }
        return push_event(p, data, chunk);
    }
    const uint64_t row = plans_[p].schema->row_size();
    if (size == 0 || row == 0) {
        chunk[p].rows.push_back(0);
        return {};
    }
    // Rows are counted from byte offsets, so both must fall on row boundaries. An event that
    // starts where the run ends is on one (a product to compare, where a division would cost
    // more than the rest of the event).
    const uint64_t run_end = located.run_first + located.run_rows;
    const bool continues = located.run_rows != 0 && run_end * row == start;
    if (size % row != 0 || (!continues && start % row != 0)) {
        return fail(err::CorruptRecord{0, "bank data size is not a multiple of row size"});
    }
    const uint64_t rows = size / row;
    chunk[p].rows.push_back(static_cast<uint32_t>(rows));
    if (continues) {
        located.run_rows += rows;
        return {};
    }
    flush_run(p, chunk);
    located.run_first = start / row;
    located.run_rows = rows;
    return {};
}

bool ChunkWriter::add_split_range(size_t p, uint32_t begin, uint32_t end, RecordChunk& chunk) {
    Located& located = located_[p];
    const ColumnarRecord& record = columnar();
    const uint64_t row = plans_[p].schema->row_size();
    const auto offsets = record.offsets(*located.bank);
    // Events of the range are back to back in the bank's streams: one run holds them all when
    // each starts on a row boundary and no absent bank claims bytes. Anything else takes the
    // event-by-event path, which says where it fails.
    if (row == 0 || row > std::numeric_limits<uint32_t>::max() || offsets[begin] % row != 0) {
        return false;
    }
    const auto row32 = static_cast<uint32_t>(row);
    std::vector<uint32_t>& rows = chunk[p].rows;
    const size_t at = rows.size();
    rows.resize(at + (end - begin));
    uint32_t* out = rows.data() + at;
    uint32_t bad = 0;
    for (uint32_t e = begin; e < end; ++e) {
        const uint32_t size = offsets[e + 1] - offsets[e];
        bad |=
            (size % row32) | static_cast<uint32_t>(size != 0 && !record.has_bank(e, *located.bank));
        *out++ = size / row32;
    }
    if (bad != 0) {
        rows.resize(at);
        return false;
    }
    const uint64_t first = offsets[begin] / row;
    const uint64_t count = (offsets[end] - uint64_t{offsets[begin]}) / row;
    if (count == 0) return true;
    if (located.run_rows != 0 && located.run_first + located.run_rows == first) {
        located.run_rows += count;
        return true;
    }
    flush_run(p, chunk);
    located.run_first = first;
    located.run_rows = count;
    return true;
}

Status ChunkWriter::push_event(size_t plan, Bytes data, RecordChunk& chunk) {
    const BankPlan& bank = plans_[plan];
    const uint64_t row = bank.schema->row_size();
    if (row != 0 && data.size() % row != 0) {
        return fail(err::CorruptRecord{0, "bank data size is not a multiple of row size"});
    }
    // Structure data and by-bank slices are under 4 GiB, so the count fits.
    const uint64_t rows = row == 0 ? 0 : data.size() / row;
    BankChunk& out = chunk[plan];
    out.rows.push_back(static_cast<uint32_t>(rows));
    if (rows == 0) return {};
    const ColumnCopy* copy = copies_.data() + first_copy_[plan];
    for (size_t k = 0; k < bank.columns.size(); ++k, ++copy) {
        const uint64_t begin = rows * copy->offset;
        // Only a schema whose sizes saturated can place a run past the data; it has no bytes to
        // show, like `BankView::column`. The checks avoid forming rows × width, which could
        // exceed 64 bits for such a schema.
        if (!copy->fits && (begin > data.size() ||
                            (copy->width != 0 && rows > (data.size() - begin) / copy->width))) {
            continue;
        }
        const uint64_t length = rows * copy->width;
        RawBuffer& bytes = out.columns[k].bytes;
        const size_t at = bytes.size();
        bytes.resize(at + length);
        std::memcpy(bytes.data() + at, data.data() + begin, length);
    }
    return {};
}

void ChunkWriter::flush_run(size_t plan, RecordChunk& chunk) {
    Located& located = located_[plan];
    if (located.run_rows == 0) return;
    const BankPlan& bank = plans_[plan];
    const auto* record = std::get<const PerColumnRecord*>(record_);
    const uint32_t first_stream = record->stream_table()[*located.bank];
    for (size_t k = 0; k < bank.columns.size(); ++k) {
        const uint32_t column = bank.columns[k].index;
        const uint64_t width = row_bytes(bank.columns[k]);
        // A column the record does not hold, whose stream cannot decode to its stated length or
        // is too short, contributes nothing; the merge then finds rows without values.
        if (width == 0 || !record->check_column_stream(*located.bank, column)) continue;
        const uint64_t rows_held = record->stream_length(first_stream + column) / width;
        if (located.run_first > rows_held || located.run_rows > rows_held - located.run_first) {
            continue;
        }
        const uint64_t length = located.run_rows * width;
        std::optional<StoredStream> stored;
        if (located.run_first == 0 && length == record->stream_length(first_stream + column)) {
            stored = record->stored_column(*located.bank, column);
        }
        if (stored) {
            chunk[plan].columns[k].runs.push_back(
                {nullptr, *located.bank, column, 0, length, std::move(stored)});
            continue;
        }
        chunk[plan].columns[k].runs.push_back(
            {record, *located.bank, column, located.run_first * width, length, std::nullopt});
        if (chunk.keep.empty() || chunk.keep.back() != owner_) chunk.keep.push_back(owner_);
    }
    located.run_rows = 0;
}

void ChunkWriter::flush(RecordChunk& chunk) {
    if (std::holds_alternative<const PerColumnRecord*>(record_)) {
        for (size_t p = 0; p < plans_.size(); ++p)
            flush_run(p, chunk);
    }
}

namespace {

// The runs of one column in one chunk, written at `out`: a run that is a whole stream is decoded
// straight into place, a part of one is copied from the stream's decoded cell.
Status fill_runs(std::span<const StreamRun> runs, uint8_t* out) {
    for (const StreamRun& run : runs) {
        const MutableBytes target(out, run.length);
        out += run.length;
        if (run.stored) {
            BREVLA_TRY(run.stored->decode_into(target));
            continue;
        }
        const uint32_t stream = run.record->stream_table()[run.bank] + run.column;
        if (run.offset == 0 && run.length == run.record->stream_length(stream)) {
            BREVLA_TRY(run.record->column_stream_into(run.bank, run.column, target));
            continue;
        }
        BREVLA_ASSIGN_OR_RETURN(const Bytes decoded,
                                run.record->column_stream(run.bank, run.column));
        std::memcpy(target.data(), decoded.data() + run.offset, run.length);
    }
    return {};
}

}  // namespace

Result<ColumnarResult> merge_chunks(std::span<const BankPlan> plans, std::span<RecordChunk> chunks,
                                    uint64_t threads) {
    ColumnarResult result(plans.size());
    // Where each chunk's part of each column starts, column by column over the plans.
    size_t columns = 0;
    for (const BankPlan& plan : plans)
        columns += plan.columns.size();
    std::vector<uint64_t> starts(chunks.size() * columns);
    bool fill = false;
    size_t flat = 0;
    for (size_t p = 0; p < plans.size(); ++p) {
        BankColumns& bank = result[p];
        bank.name = plans[p].name;
        size_t events = 0;
        for (const RecordChunk& chunk : chunks)
            events += chunk[p].rows.size();
        bank.row_offsets.reserve(events + 1);
        advise_huge_pages(bank.row_offsets.data(), (events + 1) * sizeof(int64_t));
        bank.row_offsets.push_back(0);
        int64_t total = 0;
        for (const RecordChunk& chunk : chunks) {
            for (const uint32_t rows : chunk[p].rows) {
                total += rows;
                bank.row_offsets.push_back(total);
            }
        }
        bank.columns.reserve(plans[p].columns.size());
        for (size_t k = 0; k < plans[p].columns.size(); ++k, ++flat) {
            const ColPlan& plan = plans[p].columns[k];
            // Checked before anything is decoded: every row needs its values.
            const unsigned __int128 expected =
                static_cast<unsigned __int128>(plan.inner_len) * total * type_width(plan.type);
            uint64_t bytes = 0;
            size_t holders = 0;
            for (size_t c = 0; c < chunks.size(); ++c) {
                const uint64_t n = chunks[c][p].columns[k].size();
                starts[c * columns + flat] = bytes;
                bytes += n;
                holders += n != 0;
            }
            if (bytes != expected) return fail(err::CorruptRecord{0, kRowsAndValuesDisagree});
            MaterializedColumn& column =
                bank.columns.emplace_back(ColumnData{plan.type, {}}, plan.name, plan.inner_len);
            if (holders == 1) {
                for (RecordChunk& chunk : chunks) {
                    ChunkColumn& held = chunk[p].columns[k];
                    if (held.runs.empty() && held.bytes.size() == bytes) {
                        column.data.bytes = std::move(held.bytes);
                    }
                }
            }
            if (column.data.bytes.size() != bytes) {
                column.data.bytes.resize(bytes);
                advise_huge_pages(column.data.bytes.data(), bytes);
                fill = fill || bytes != 0;
            }
        }
    }
    if (!fill) return result;
    const auto fill_chunk = [&](size_t c, RecordChunk& chunk) -> Status {
        size_t at = 0;
        for (size_t p = 0; p < plans.size(); ++p) {
            for (size_t k = 0; k < plans[p].columns.size(); ++k, ++at) {
                RawBuffer& out = result[p].columns[k].data.bytes;
                ChunkColumn& held = chunk[p].columns[k];
                // A column moved out of its only holder is already in place: it holds nothing now.
                if (held.size() == 0) continue;
                uint8_t* target = out.data() + starts[c * columns + at];
                const size_t copied = held.bytes.size();
                if (copied != 0) std::memcpy(target, held.bytes.data(), copied);
                // Bytes are let go once in place, so that the read holds its result and what is
                // still to be copied rather than both whole.
                RawBuffer().swap(held.bytes);
                BREVLA_TRY(fill_runs(held.runs, target + copied));
            }
        }
        return {};
    };
    struct NoScratch {};
    auto filled = parallel_map<bool, NoScratch>(
        chunks.size(), threads, [&](size_t c, NoScratch&) -> Result<bool> {
            // A column stream that does not decode leaves rows without values.
            if (!fill_chunk(c, chunks[c]))
                return fail(err::CorruptRecord{0, kRowsAndValuesDisagree});
            return true;
        });
    // The map's own failures (no pool, an interrupt) are not the records'.
    if (!filled) return fail(std::move(filled).error());
    return result;
}

namespace {

// Appends the planned columns of the task's events in `range` that the filter keeps to the chunk
// `chunk_for(record)` picks once the record is loaded; returns the number of events in the range.
// Errors are located with the record's offset and the file's path.
template <typename ChunkFor>
Result<uint64_t> extract_record(const Chain& chain, RecordTask task,
                                std::span<const BankPlan> plans, const Filter* filter,
                                const std::optional<EventRange>& range, RecordScratch& scratch,
                                ChunkFor&& chunk_for) {
    uint64_t events = 0;
    const auto extract = [&]() -> Status {
        BREVLA_ASSIGN_OR_RETURN(const auto loaded,
                                load_record_in_range(chain, task, range, scratch));
        if (!loaded) return {};
        const RecordView record = view_of(loaded->record);
        RecordChunk& chunk = chunk_for(record);
        ChunkWriter writer(plans, record, owner_of(loaded->record));
        writer.reserve(chunk, loaded->end - loaded->begin);
        if (filter == nullptr) {
            BREVLA_TRY(writer.add_range(loaded->begin, loaded->end, chunk));
        } else {
            for (uint32_t i = loaded->begin; i < loaded->end; ++i) {
                if (filter->check_record_event(record, i)) BREVLA_TRY(writer.add(i, chunk));
            }
        }
        writer.flush(chunk);
        events = loaded->end - loaded->begin;
        return {};
    };
    if (auto done = extract(); !done) {
        const FileInner& file = *chain.files()[task.file];
        const uint64_t offset = file.index.records[task.record].offset;
        return fail(locate_load_error(std::move(done).error(), file, offset));
    }
    return events;
}

// The events of `tasks` in `range`, by the file's record index.
uint64_t events_in_range(const Chain& chain, std::span<const RecordTask> tasks,
                         const std::optional<EventRange>& range) {
    uint64_t total = 0;
    for (const RecordTask& task : tasks) {
        const IndexedRecord& indexed = chain.files()[task.file]->index.records[task.record];
        const uint64_t first = chain.file_starts()[task.file] + indexed.first_event;
        uint64_t begin = first;
        uint64_t end = first + indexed.event_count;
        if (range) {
            begin = std::clamp(range->start, begin, end);
            end = std::clamp(range->stop, begin, end);
        }
        total += end - begin;
    }
    return total;
}

bool has_runs(const RecordChunk& chunk) {
    for (const BankChunk& bank : chunk.banks) {
        for (const ChunkColumn& column : bank.columns) {
            if (!column.runs.empty()) return true;
        }
    }
    return false;
}

// The bytes `events` events take at `bytes` for the `seen` events read so far, with an eighth to
// spare.
uint64_t bytes_for(uint64_t bytes, uint64_t seen, uint64_t events) {
    return static_cast<uint64_t>(static_cast<double>(bytes) /
                                 static_cast<double>(std::max<uint64_t>(1, seen)) *
                                 static_cast<double>(events) * 1.125);
}

// Sizes the columns of the chunk that gathers a whole read, once its first `events` of `total`
// events are in.
void size_for_read(RecordChunk& chunk, uint64_t total, uint64_t events) {
    for (BankChunk& bank : chunk.banks) {
        for (ChunkColumn& column : bank.columns)
            reserve_fresh(column.bytes, bytes_for(column.bytes.size(), events, total));
    }
}

// A read on the calling thread. Records are appended in order to one chunk, whose columns then
// move into the result whole instead of being copied there, sized for the whole read once the
// first record is in. A chunk's runs of column streams come after its bytes, so a standard or
// by-bank record after runs starts a new chunk.
Result<ColumnarResult> read_in_order(const Chain& chain, std::span<const RecordTask> tasks,
                                     std::span<const BankPlan> plans, const Filter* filter,
                                     const std::optional<EventRange>& range, uint64_t threads) {
    std::vector<RecordChunk> chunks;
    chunks.push_back(empty_chunk(plans));
    RecordScratch scratch;
    Interrupt* interrupt = Interrupt::current();
    const uint64_t total = events_in_range(chain, tasks, range);
    uint64_t read = 0;
    for (const RecordTask& task : tasks) {
        if (interrupt != nullptr && interrupt->requested()) return fail(err::Interrupted{});
        BREVLA_ASSIGN_OR_RETURN(
            const uint64_t events,
            extract_record(chain, task, plans, filter, range, scratch,
                           [&](const RecordView& record) -> RecordChunk& {
                               if (!std::holds_alternative<const PerColumnRecord*>(record) &&
                                   has_runs(chunks.back())) {
                                   chunks.push_back(empty_chunk(plans));
                               }
                               return chunks.back();
                           }));
        if (read == 0 && events != 0 && chunks.size() == 1) size_for_read(chunks[0], total, events);
        read += events;
    }
    return merge_chunks(plans, chunks, threads);
}

bool has_bytes(const RecordChunk& chunk) {
    for (const BankChunk& bank : chunk.banks) {
        for (const ChunkColumn& column : bank.columns) {
            if (!column.bytes.empty()) return true;
        }
    }
    return false;
}

// Where one record's chunk goes in the chunks that gather a pipelined read. Its rows and runs are
// appended at once; its column bytes get room of their own, claimed in order, and are copied
// there by `copy_part`, on any worker: the gathered buffers never move once room in them is
// claimed, for a chunk that lacks room is followed by a new one instead of growing.
class Gather {
  public:
    Gather(std::span<const BankPlan> plans, uint64_t total) : plans_(plans), total_(total) {
        chunks_.push_back(empty_chunk(plans));
        for (const BankPlan& plan : plans)
            gathered_.resize(gathered_.size() + plan.columns.size(), 0);
    }

    // Appends the rows and runs of `part`, a record of `events` events, and sets `targets` (one
    // per column of the plans, in order) to the room claimed for its bytes.
    void claim(RecordChunk& part, uint64_t events, std::vector<uint8_t*>& targets) {
        // A chunk's runs of column streams come after its bytes; and each record's runs take a
        // chunk of their own, for the merge decodes chunks on different workers: runs gathered in
        // one chunk would be decoded by one.
        const bool last_has_runs = has_runs(chunks_.back());
        const bool bytes = has_bytes(part);
        if ((bytes && (last_has_runs || (!has_room(part) && has_bytes(chunks_.back())))) ||
            (has_runs(part) && (last_has_runs || has_bytes(chunks_.back())))) {
            chunks_.push_back(empty_chunk(plans_));
        }
        RecordChunk& into = chunks_.back();
        if (bytes && !has_room(part)) reserve_rest(into, part, events);
        targets.assign(gathered_.size(), nullptr);
        size_t flat = 0;
        for (size_t p = 0; p < plans_.size(); ++p) {
            BankChunk& from = part[p];
            BankChunk& to = into[p];
            grow_to(to.rows, to.rows.size() + from.rows.size());
            to.rows.insert(to.rows.end(), from.rows.begin(), from.rows.end());
            from.rows.clear();
            for (size_t k = 0; k < from.columns.size(); ++k, ++flat) {
                ChunkColumn& column = from.columns[k];
                ChunkColumn& gathered = to.columns[k];
                if (!column.bytes.empty()) {
                    // Within the capacity: the buffer stays where it is, and nothing is written.
                    const size_t at = gathered.bytes.size();
                    gathered.bytes.resize(at + column.bytes.size());
                    targets[flat] = gathered.bytes.data() + at;
                    gathered_[flat] += column.bytes.size();
                }
                gathered.runs.insert(gathered.runs.end(), column.runs.begin(), column.runs.end());
                column.runs.clear();
            }
        }
        for (auto& keep : part.keep)
            into.keep.push_back(std::move(keep));
        part.keep.clear();
        read_ += events;
    }

    std::vector<RecordChunk>& chunks() { return chunks_; }

  private:
    bool has_room(const RecordChunk& part) const {
        const RecordChunk& into = chunks_.back();
        for (size_t p = 0; p < plans_.size(); ++p) {
            for (size_t k = 0; k < part[p].columns.size(); ++k) {
                const RawBuffer& bytes = into[p].columns[k].bytes;
                if (part[p].columns[k].bytes.size() > bytes.capacity() - bytes.size()) return false;
            }
        }
        return true;
    }

    // Room in `into` for the rest of the read, each column by its share of the events so far
    // (this part's included).
    void reserve_rest(RecordChunk& into, const RecordChunk& part, uint64_t events) {
        size_t flat = 0;
        for (size_t p = 0; p < plans_.size(); ++p) {
            for (size_t k = 0; k < part[p].columns.size(); ++k, ++flat) {
                const uint64_t held = part[p].columns[k].bytes.size();
                const uint64_t rest =
                    bytes_for(gathered_[flat] + held, read_ + events, total_ - read_);
                reserve_fresh(into[p].columns[k].bytes, std::max(held, rest));
            }
        }
    }

    std::span<const BankPlan> plans_;
    uint64_t total_;
    uint64_t read_ = 0;
    std::vector<RecordChunk> chunks_;
    std::vector<uint64_t> gathered_;  // bytes of each column so far
};

// Copies the bytes of `part` to the room `Gather::claim` gave them, and empties it, keeping its
// buffers for a later record.
void copy_part(RecordChunk& part, std::span<uint8_t* const> targets) {
    size_t flat = 0;
    for (BankChunk& bank : part.banks) {
        for (ChunkColumn& column : bank.columns) {
            if (!column.bytes.empty()) {
                std::memcpy(targets[flat], column.bytes.data(), column.bytes.size());
                column.bytes.clear();
            }
            ++flat;
        }
    }
}

// A read on several workers. Records are read in parallel, each into a chunk of its own; a serial
// stage then claims room for each chunk, in record order, in the chunks that gather the whole
// read (sized for the whole read from the first record), and the chunk's bytes are copied there
// in parallel, after which its buffers go back to the workers for a later record. A few records
// are in flight at once, so the read holds its result and those records' chunks rather than
// every chunk and the result, and its columns move into the result without a second copy. The
// error kept is that of the first failing record in order.
Result<ColumnarResult> read_pipelined(const Chain& chain, std::span<const RecordTask> tasks,
                                      std::span<const BankPlan> plans, const Filter* filter,
                                      const std::optional<EventRange>& range, uint64_t threads) {
    struct Token {
        size_t task = 0;
        RecordChunk chunk;
        Result<uint64_t> events = uint64_t{0};
        std::vector<uint8_t*> targets;
    };
    Gather gather(plans, events_in_range(chain, tasks, range));
    std::mutex spare_lock;
    std::vector<std::unique_ptr<Token>> spare;
    tbb::enumerable_thread_specific<RecordScratch> scratches;
    Interrupt* interrupt = Interrupt::current();
    size_t next = 0;
    // Set by the first stage alone, which asks the interrupt; `error` by the third stage alone.
    std::atomic<bool> interrupted{false};
    std::atomic<bool> stop{false};
    std::optional<HipoError> error;
    const auto recycle = [&](Token* token) {
        std::lock_guard lock(spare_lock);
        spare.emplace_back(token);
    };

    const auto body = [&] {
        const auto concurrency = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
        tbb::parallel_pipeline(
            2 * std::max<size_t>(1, concurrency),
            tbb::make_filter<void, Token*>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& control) -> Token* {
                    if (next == tasks.size() || stop.load(std::memory_order_relaxed)) {
                        control.stop();
                        return nullptr;
                    }
                    if (interrupt != nullptr && interrupt->requested()) {
                        interrupted.store(true, std::memory_order_relaxed);
                        stop.store(true, std::memory_order_relaxed);
                        control.stop();
                        return nullptr;
                    }
                    std::unique_ptr<Token> token;
                    {
                        std::lock_guard lock(spare_lock);
                        if (!spare.empty()) {
                            token = std::move(spare.back());
                            spare.pop_back();
                        }
                    }
                    if (!token)
                        token =
                            std::make_unique<Token>(Token{0, empty_chunk(plans), uint64_t{0}, {}});
                    token->task = next++;
                    return token.release();
                }) &
                tbb::make_filter<Token*, Token*>(
                    tbb::filter_mode::parallel,
                    [&](Token* token) {
                        if (stop.load(std::memory_order_relaxed)) {
                            token->events = uint64_t{0};
                            return token;
                        }
                        token->events = extract_record(
                            chain, tasks[token->task], plans, filter, range, scratches.local(),
                            [&](const RecordView&) -> RecordChunk& { return token->chunk; });
                        return token;
                    }) &
                tbb::make_filter<Token*, Token*>(
                    tbb::filter_mode::serial_in_order,
                    [&](Token* token) -> Token* {
                        if (error || interrupted.load(std::memory_order_relaxed)) {
                            recycle(token);
                            return nullptr;
                        }
                        if (!token->events) {
                            error.emplace(std::move(token->events).error());
                            stop.store(true, std::memory_order_relaxed);
                            recycle(token);
                            return nullptr;
                        }
                        gather.claim(token->chunk, *token->events, token->targets);
                        return token;
                    }) &
                tbb::make_filter<Token*, void>(tbb::filter_mode::parallel, [&](Token* token) {
                    if (token == nullptr) return;
                    copy_part(token->chunk, token->targets);
                    recycle(token);
                }));
    };
    BREVLA_TRY(run_on_threads(threads, body));
    // Records before the one the interrupt stopped at have been read, and keep their errors.
    if (error) return fail(std::move(*error));
    if (interrupted.load()) return fail(err::Interrupted{});
    spare.clear();
    return merge_chunks(plans, gather.chunks(), threads);
}

}  // namespace

Result<ColumnarResult> read_columns(const Chain& chain, const Selection& selection,
                                    const std::optional<EventRange>& range, uint64_t threads) {
    BREVLA_ASSIGN_OR_RETURN(const std::vector<BankPlan> plans,
                            build_plan(chain.dictionary(), selection));
    if (plans.empty()) return ColumnarResult{};
    const std::vector<RecordTask> tasks = build_tasks(chain);
    const Filter* filter = active_filter(chain);
    if (threads == 1 || tasks.size() <= 1) {
        return read_in_order(chain, tasks, plans, filter, range, threads);
    }
    return read_pipelined(chain, tasks, plans, filter, range, threads);
}

namespace {

// Where an entry's event lies: its record and its index in that record.
struct EntrySlot {
    size_t slot;
    uint32_t event;
};
using RecordKey = std::pair<size_t, size_t>;  // (file, record)
using GroupMap = std::map<RecordKey, std::vector<EntrySlot>>;
// Chunks labelled with the slot of their first entry.
using Labelled = std::vector<std::pair<size_t, RecordChunk>>;

// The planned columns of `entries` (events of one record), in order; with `scatter`, one chunk
// per entry, labelled with its slot.
Status read_group(std::span<const BankPlan> plans, RecordView record,
                  std::shared_ptr<const void> owner, const IndexedRecord& indexed,
                  std::span<const EntrySlot> entries, bool scatter, Labelled& out) {
    BREVLA_TRY(check_indexed_events(record, indexed));
    ChunkWriter writer(plans, record, std::move(owner));
    RecordChunk chunk = empty_chunk(plans);
    for (const EntrySlot& entry : entries) {
        BREVLA_TRY(writer.add(entry.event, chunk));
        if (scatter) {
            writer.flush(chunk);
            out.emplace_back(entry.slot, std::exchange(chunk, empty_chunk(plans)));
        }
    }
    if (!scatter) {
        writer.flush(chunk);
        out.emplace_back(0, std::move(chunk));
    }
    return {};
}

// Every entry's chunk placed at its slot; entries that name no event get one event of 0 rows.
std::vector<RecordChunk> scatter_chunks(std::span<const BankPlan> plans, size_t entries,
                                        Labelled labelled) {
    std::vector<RecordChunk> slots(entries);
    std::vector<bool> filled(entries, false);
    for (auto& [slot, chunk] : labelled) {
        slots[slot] = std::move(chunk);
        filled[slot] = true;
    }
    for (size_t s = 0; s < entries; ++s) {
        if (filled[s]) continue;
        slots[s] = empty_chunk(plans);
        for (BankChunk& bank : slots[s].banks)
            bank.rows.push_back(0);
    }
    return slots;
}

// Every group's record read and decoded once, groups in parallel on `threads` workers.
Result<Labelled> read_groups(const Chain& chain, std::span<const BankPlan> plans,
                             const GroupMap& groups, bool scatter, uint64_t threads) {
    std::vector<const GroupMap::value_type*> list;
    list.reserve(groups.size());
    for (const auto& group : groups)
        list.push_back(&group);
    BREVLA_ASSIGN_OR_RETURN(
        std::vector<Labelled> parts,
        (parallel_map<Labelled, RecordScratch>(
            list.size(), threads, [&](size_t i, RecordScratch& scratch) -> Result<Labelled> {
                const auto& [key, slots] = *list[i];
                const FileInner& file = *chain.files()[key.first];
                const IndexedRecord& indexed = file.index.records[key.second];
                BREVLA_ASSIGN_OR_RETURN(const LoadedRecord loaded,
                                        load_record(file, key.second, scratch));
                Labelled out;
                BREVLA_TRY(read_group(plans, view_of(loaded), owner_of(loaded), indexed, slots,
                                      scatter, out));
                return out;
            })));
    Labelled labelled;
    for (Labelled& part : parts) {
        for (auto& chunk : part)
            labelled.push_back(std::move(chunk));
    }
    return labelled;
}

}  // namespace

Result<ColumnarResult> read_columns_at(const Chain& chain, const Selection& selection,
                                       std::span<const uint64_t> entries, uint64_t threads) {
    BREVLA_ASSIGN_OR_RETURN(const std::vector<BankPlan> plans,
                            build_plan(chain.dictionary(), selection));
    if (plans.empty()) return ColumnarResult{};

    GroupMap groups;
    bool scatter = false;
    for (size_t s = 0; s < entries.size(); ++s) {
        const auto located = chain.locate(entries[s]);
        if (!located) {
            scatter = true;
            continue;
        }
        if (s > 0 && entries[s] < entries[s - 1]) scatter = true;
        groups[{located->file, located->record}].push_back({s, located->event});
    }

    Labelled labelled;
    if (groups.size() >= 2) {
        BREVLA_ASSIGN_OR_RETURN(labelled, read_groups(chain, plans, groups, scatter, threads));
    } else if (groups.size() == 1) {
        // One record serves every entry: it goes through the chain's cache, so that a run of
        // single-event reads decodes it once.
        const auto& [key, slots] = *groups.begin();
        const FileInner& file = *chain.files()[key.first];
        const IndexedRecord& indexed = file.index.records[key.second];
        std::optional<SharedRecord> record = chain.record_cache().find(key.first, key.second);
        if (!record) {
            RecordScratch scratch;
            BREVLA_ASSIGN_OR_RETURN(record, load_shared_record(file, key.second, scratch));
            chain.record_cache().store(key.first, key.second, *record);
        }
        BREVLA_TRY(read_group(plans, view_of(*record), owner_of(*record), indexed, slots, scatter,
                              labelled));
    }

    if (!scatter) {
        std::vector<RecordChunk> chunks;
        chunks.reserve(labelled.size());
        for (auto& [slot, chunk] : labelled)
            chunks.push_back(std::move(chunk));
        return merge_chunks(plans, chunks, threads);
    }
    std::vector<RecordChunk> slots = scatter_chunks(plans, entries.size(), std::move(labelled));
    return merge_chunks(plans, slots, threads);
}

}  // namespace brevla

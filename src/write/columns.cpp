// Batches of columns: their checks, their events' structures in standard form, and their banks
// appended to a pending columnar record's streams, a column's run of events at a time.
#include "write/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "event/event.hpp"
#include "write/writer.hpp"

namespace brevla {

namespace {

// Rows of a bank in one event are the difference of neighbouring offsets. check_column_batch has
// made the offsets non-decreasing, so the difference is never negative.
uint64_t rows_of(const ColumnBank& bank, uint64_t event) {
    return static_cast<uint64_t>(bank.offsets[event + 1] - bank.offsets[event]);
}

// Appends `length` bytes of `values` from byte `at`, or zeros for a column left out.
void append_slice(RawBuffer& stream, Bytes values, uint64_t at, uint64_t length) {
    // Nothing is resized or copied for an empty slice; otherwise the stream grows by length bytes
    // and the new tail is filled.
    if (length == 0) return;
    const size_t end = stream.size();
    stream.resize(end + length);
    if (values.empty()) {
        std::memset(stream.data() + end, 0, length);
    } else {
        std::memcpy(stream.data() + end, values.data() + at, length);
    }
}

// Lays out the data of `rows` rows of `bank` from row `first` at `p`, column-major as a bank is
// stored (each column's rows in turn); returns its end.
uint8_t* write_bank_data(const ColumnBank& bank, uint64_t first, uint64_t rows, uint8_t* p) {
    // Example: with columns of widths 4 and 2, three rows from row 5 copy bytes 20..31 of column
    // 0, then bytes 10..15 of column 1, 18 bytes in all.
    for (size_t j = 0; j < bank.columns.size(); ++j) {
        const uint64_t width = bank.schema->entry(j).width();
        const uint64_t length = rows * width;
        if (length == 0) continue;
        if (bank.columns[j].empty()) {
            std::memset(p, 0, length);
        } else {
            std::memcpy(p, bank.columns[j].data() + first * width, length);
        }
        p += length;
    }
    return p;
}

}  // namespace

// Every structural rule is checked before any size is summed, so the size loop may index offsets
// and dereference schemas freely. The batch is moved into a CheckedBatch only when every check
// passes.
Result<CheckedBatch> check_column_batch(ColumnBatch batch) {
    if (!batch.tags.empty() && batch.tags.size() != batch.events) {
        return fail(err::InvalidUsage{"tags given with a batch need one per event"});
    }
    for (const ColumnBank& bank : batch.banks) {
        const std::span<const int64_t> offsets = bank.offsets;
        // adjacent_find with greater finds the first pair whose earlier offset exceeds the later
        // one, so end() means the offsets never decrease.
        if (bank.schema == nullptr || offsets.size() != batch.events + 1 || offsets.front() < 0 ||
            std::ranges::adjacent_find(offsets, std::greater<>{}) != offsets.end()) {
            return fail(
                err::InvalidUsage{"a bank given as columns needs a schema and events + 1 "
                                  "non-decreasing row offsets from 0 or more"});
        }
        const Schema& schema = *bank.schema;
        if (bank.columns.size() != schema.column_count()) {
            return fail(err::InvalidUsage{"a bank given as columns needs one per schema column"});
        }
        const auto rows = static_cast<uint64_t>(offsets.back());
        for (size_t j = 0; j < bank.columns.size(); ++j) {
            const uint64_t width = schema.entry(j).width();
            const uint64_t size = bank.columns[j].size();
            // A column of zeros is given as an empty span; any other column must be exactly rows ×
            // width bytes, so 10 rows of an 8-byte column need 80 bytes.
            if (size != 0 && (size / width != rows || size % width != 0)) {
                return fail(err::InvalidUsage{
                    "a column given as values needs as many rows as the bank's offsets imply"});
            }
        }
    }
    for (uint64_t i = 0; i < batch.events; ++i) {
        // The event's standard size is its header plus, for each bank kept in it, a structure
        // header and rows × row_size bytes. banks_size computes the same sum.
        uint64_t event = kEventHeaderSize;
        for (const ColumnBank& bank : batch.banks) {
            const uint64_t rows = rows_of(bank, i);
            if (rows == 0 && batch.skip_empty) continue;
            uint64_t size = 0;
            if (__builtin_mul_overflow(rows, bank.schema->row_size(), &size)) {
                return fail(err::InvalidArgument{fmt::format(
                    "bank {} has {} rows in event {} of the batch, more than a bank holds in "
                    "one event",
                    quote_text(bank.schema->name()), rows, i)});
            }
            if (size > kMaxDataSize) {
                return fail(err::BankTooLarge{bank.schema->name(), size, kMaxDataSize});
            }
            event += kStructureHeaderSize + size;
        }
        if (event > kMaxEventBytes) {
            return fail(err::InvalidArgument{fmt::format(
                "event {} of the batch would hold {} bytes, above the largest a record holds, {} "
                "bytes",
                i, event, kMaxEventBytes)});
        }
    }
    return CheckedBatch(std::move(batch));
}

// The header is four 32-bit words: magic, the event's total size stored as 32 bits, tag, and a
// zero word.
uint8_t* write_event_header(uint8_t* p, uint64_t size, uint32_t tag) {
    store_le(p, kEventMagic);
    store_le(p + 4, static_cast<uint32_t>(size));
    store_le(p + 8, tag);
    store_le(p + 12, uint32_t{0});
    return p + kEventHeaderSize;
}

// The sum skips the same empty banks as check_column_batch and write_banks, so it matches exactly
// the bytes write_banks lays out for the event.
uint64_t banks_size(const ColumnBatch& batch, uint64_t event) {
    uint64_t size = 0;
    for (const ColumnBank& bank : batch.banks) {
        const uint64_t rows = rows_of(bank, event);
        if (rows == 0 && batch.skip_empty) continue;
        size += kStructureHeaderSize + rows * bank.schema->row_size();
    }
    return size;
}

uint8_t* write_banks(const ColumnBatch& batch, uint64_t event, uint8_t* p) {
    for (const ColumnBank& bank : batch.banks) {
        const uint64_t rows = rows_of(bank, event);
        if (rows == 0 && batch.skip_empty) continue;
        // The event's rows start at its own offset, counted from the start of each column's
        // values.
        const auto first = static_cast<uint64_t>(bank.offsets[event]);
        const Schema& schema = *bank.schema;
        // The structure header holds the group as u16 at byte 0, the item at 2, the structure type
        // at 3 and the data size as u32 at 4; the column-major data follows it.
        store_le(p, schema.group());
        p[2] = schema.item();
        p[3] = kBankStructureType;
        store_le(p + 4, static_cast<uint32_t>(rows * schema.row_size()));
        p = write_bank_data(bank, first, rows, p + kStructureHeaderSize);
    }
    return p;
}

// Banks are looked up by (group, item) in a linear scan. A bank that already holds events keeps
// its split and stream count, whatever the caller asks for.
PendingBank& PendingColumns::bank(uint16_t group, uint8_t item, bool split, size_t streams) {
    const auto found = std::ranges::find_if(
        banks_, [&](const PendingBank& b) { return b.group == group && b.item == item; });
    PendingBank& bank = found != banks_.end() ? *found : banks_.emplace_back();
    if (bank.count == 0) {
        // New, or left by an earlier record: its buffers keep their room.
        bank.group = group;
        bank.item = item;
        bank.split = split;
        bank.streams.resize(streams);
    }
    return bank;
}

void PendingColumns::append(const ColumnBatch& batch, uint64_t first, uint64_t end,
                            uint64_t standard_bytes, Layout layout) {
    if (end == first) return;
    // These events are already pending; the run's events take positions base .. base + run − 1 in
    // tags_ and in each bank's tables.
    const uint64_t base = events();
    const uint64_t run = end - first;
    if (batch.tags.empty()) {
        // Without tags, every event of the run gets tag 0.
        tags_.resize(base + run, 0);
    } else {
        tags_.insert(tags_.end(), batch.tags.begin() + static_cast<ptrdiff_t>(first),
                     batch.tags.begin() + static_cast<ptrdiff_t>(end));
    }
    standard_bytes_ += standard_bytes;
    for (const ColumnBank& input : batch.banks) {
        const Schema& schema = *input.schema;
        const uint64_t row_size = schema.row_size();
        // A bank is split only under PerColumn, when its rows have some bytes and the u16 stream
        // count can hold its column count. Otherwise it gets one stream of whole bank data.
        const bool split = layout == Layout::PerColumn && row_size > 0 &&
                           schema.column_count() <= std::numeric_limits<uint16_t>::max();
        PendingBank& bank =
            this->bank(schema.group(), schema.item(), split, split ? schema.column_count() : 1);
        // Zeros for the events before the run that lack the bank; the run's are all written.
        bank.sizes.resize(base + run, 0);
        bank.present.resize(base + run, 0);
        for (uint64_t i = first; i < end; ++i) {
            const uint64_t rows = rows_of(input, i);
            const bool kept = rows != 0 || !batch.skip_empty;
            bank.sizes[base + i - first] = static_cast<uint32_t>(rows * row_size);
            bank.present[base + i - first] = kept ? 1 : 0;
            bank.count += kept ? 1 : 0;
        }
        // Offsets are cumulative, so the run's rows form the contiguous range offsets[first] ..
        // offsets[end] in every column. For example, offsets 0, 2, 2, 5 and the run of events 1..2
        // take rows 2..4, three rows.
        const auto row = static_cast<uint64_t>(input.offsets[first]);
        const auto rows = static_cast<uint64_t>(input.offsets[end]) - row;
        bank.length += rows * row_size;
        if (split) {
            // A column's stream holds its values event after event: the run's are one slice.
            for (size_t j = 0; j < input.columns.size(); ++j) {
                const uint64_t width = schema.entry(j).width();
                // A column of width 8, with a run starting at row 2 and holding 3 rows, appends
                // bytes 16..39 of its values.
                append_slice(bank.streams[j], input.columns[j], row * width, rows * width);
            }
            continue;
        }
        // Whole bank data, each event's laid out as in its standard form.
        RawBuffer& stream = bank.streams.front();
        const size_t at = stream.size();
        // Room for the whole run is taken once. Each event's data then follows the previous one,
        // so the stream ends exactly at at + rows × row_size.
        stream.resize(at + rows * row_size);
        uint8_t* p = stream.data() + at;
        for (uint64_t i = first; i < end; ++i) {
            p = write_bank_data(input, static_cast<uint64_t>(input.offsets[i]), rows_of(input, i),
                                p);
        }
    }
}

void PendingColumns::append_record(const PendingColumns& later) {
    // base is read before tags_ grows, so it stays this record's event count while later's tables
    // are joined on.
    const uint64_t base = events();
    for (const PendingBank& from : later.banks_) {
        if (from.count == 0) continue;
        PendingBank& bank = this->bank(from.group, from.item, from.split, from.streams.size());
        // This pads the bank's tables to this record's full event count, with size zero and absent
        // where the bank was missing, so that later's first event lands at position base.
        bank.sizes.resize(base, 0);
        bank.present.resize(base, 0);
        bank.sizes.insert(bank.sizes.end(), from.sizes.begin(), from.sizes.end());
        bank.present.insert(bank.present.end(), from.present.begin(), from.present.end());
        // Each stream is appended to its counterpart, so a column stream keeps its values in event
        // order across both records.
        for (size_t s = 0; s < from.streams.size(); ++s)
            append_bytes(bank.streams[s], from.streams[s]);
        bank.count += from.count;
        bank.length += from.length;
    }
    tags_.insert(tags_.end(), later.tags_.begin(), later.tags_.end());
    standard_bytes_ += later.standard_bytes_;
}

void PendingColumns::clear() {
    for (PendingBank& bank : banks_) {
        for (RawBuffer& stream : bank.streams)
            stream.clear();
        bank.sizes.clear();
        bank.present.clear();
        // A count of 0 marks the bank as free: bank() sets it up again, and
        // build_columns_record_bytes passes over it.
        bank.count = 0;
        bank.length = 0;
    }
    tags_.clear();
    standard_bytes_ = 0;
}

}  // namespace brevla

// Events given as columns: a batch of banks (column slices and row offsets), its events' sizes and
// structures in standard form, and a pending record's banks kept as the columnar layouts store
// them, so that a batch reaches the streams without being laid out as events first.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bytes/bytes.hpp"
#include "compress/compression.hpp"
#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla {

// One bank of a batch: its schema, row offsets per event (events + 1 of them), and per schema
// column the values of every event's rows back to back, or an empty span for a column of zeros.
struct ColumnBank {
    const Schema* schema = nullptr;
    std::span<const int64_t> offsets;
    std::vector<Bytes> columns;
};

// Events given as columns. Event i holds, in the order of `banks`, each bank's rows
// offsets[i] .. offsets[i + 1], stored column-major as a bank is; a bank without rows in it is
// left out with `skip_empty` and kept as an empty bank otherwise.
struct ColumnBatch {
    uint64_t events = 0;
    std::vector<ColumnBank> banks;
    // One EH_TAG per event, or none for tag 0.
    std::span<const uint32_t> tags;
    bool skip_empty = false;
};

class CheckedBatch;

// Checks what laying out the batch relies on: `InvalidUsage` for offsets that are not events + 1
// non-decreasing counts from 0 or more, columns that are not one per schema column, values of
// another length than the rows imply, or tags that are not one per event; then `BankTooLarge` for a
// bank of an event above the 24-bit size of a structure, and `InvalidArgument` for an event above
// `kMaxEventBytes`.
Result<CheckedBatch> check_column_batch(ColumnBatch batch);

// A batch that has passed `check_column_batch`, the only maker of one: what takes it lays the
// batch out without walking its events to check them again.
class CheckedBatch {
  public:
    const ColumnBatch& batch() const { return batch_; }

  private:
    explicit CheckedBatch(ColumnBatch batch) : batch_(std::move(batch)) {}
    friend Result<CheckedBatch> check_column_batch(ColumnBatch batch);

    ColumnBatch batch_;
};

// Lays out a standard event header at `p` for an event of `size` bytes; returns its end.
uint8_t* write_event_header(uint8_t* p, uint64_t size, uint32_t tag);
// The bytes of event `event`'s bank structures in standard form, headers included.
uint64_t banks_size(const ColumnBatch& batch, uint64_t event);
// Lays out event `event`'s bank structures at `p`, `banks_size` bytes; returns their end.
uint8_t* write_banks(const ColumnBatch& batch, uint64_t event, uint8_t* p);

// One bank of a pending columnar record.
struct PendingBank {
    uint16_t group = 0;
    uint8_t item = 0;
    // Split into one stream per schema column, or one stream of whole bank data per event.
    bool split = false;
    std::vector<RawBuffer> streams;
    // Per event of the record from its first: the bank's data size and whether it is there. They
    // may stop short of the record's last events, where the bank is absent.
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> present;
    uint32_t count = 0;   // events holding the bank
    uint64_t length = 0;  // the bank's data over all events
};

// The events of a record being filled from batches, kept as the columnar layouts store them: per
// bank its streams and per-event sizes, and the events' tags. Banks stay listed, without events,
// after `clear`, so that a record reuses the buffers of the records before it.
class PendingColumns {
  public:
    // Appends events first .. end - 1 of a checked batch, whose standard forms take
    // `standard_bytes` together. Under `Layout::PerColumn` a bank whose schema has rows of some
    // bytes and at most 65535 columns (the directory's u16 stream count) is split into column
    // streams: each column's values for the whole run are one copy.
    void append(const ColumnBatch& batch, uint64_t first, uint64_t end, uint64_t standard_bytes,
                Layout layout);
    // Appends the events of `later`, a record cut after this one, as if it had not been cut.
    void append_record(const PendingColumns& later);
    void clear();

    uint64_t events() const { return tags_.size(); }
    // What the events would take in standard form: the measure records are cut by.
    uint64_t standard_bytes() const { return standard_bytes_; }
    std::span<const uint32_t> tags() const { return tags_; }
    // In first-seen order; those without events belong to earlier records.
    std::span<const PendingBank> banks() const { return banks_; }

  private:
    PendingBank& bank(uint16_t group, uint8_t item, bool split, size_t streams);

    std::vector<PendingBank> banks_;
    std::vector<uint32_t> tags_;
    uint64_t standard_bytes_ = 0;
};

}  // namespace brevla

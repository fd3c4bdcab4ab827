// Reading one data record of an opened file and decoding it by the layout its code names.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "read/inner.hpp"
#include "wire/by_bank.hpp"
#include "wire/event_index.hpp"
#include "wire/per_column.hpp"

namespace brevla {

// The events of a decoded standard record, borrowed from whoever holds its payload and offsets.
struct StandardView {
    Bytes payload;
    std::span<const uint32_t> offsets;  // event count + 1 running sums from `data_start`
    uint64_t data_start = 0;

    uint32_t event_count() const { return static_cast<uint32_t>(offsets.size() - 1); }
    // Offsets were checked against the payload when the record was decoded.
    Bytes event(uint32_t i) const {
        return payload.subspan(data_start + offsets[i], offsets[i + 1] - offsets[i]);
    }
};

// A decoded standard record that owns its payload, for holders that outlive a reader's buffers.
struct StandardRecord {
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    uint64_t data_start = 0;

    StandardView view() const { return {payload, offsets, data_start}; }
};

// One decoded record of any layout, borrowed: a standard record's events, or a columnar record.
using RecordView = std::variant<StandardView, const ByBankRecord*, const PerColumnRecord*>;

// A decoded record as `load_record` returns it: a standard record decoded into the caller's
// buffers, or a parsed columnar record that reads its streams from the file when first decoded.
using LoadedRecord = std::variant<StandardView, std::shared_ptr<const ByBankRecord>,
                                  std::shared_ptr<const PerColumnRecord>>;

RecordView view_of(const LoadedRecord& record);

// A decoded record that owns its data, shared by whoever holds it (events, the record cache).
using SharedRecord =
    std::variant<std::shared_ptr<const StandardRecord>, std::shared_ptr<const ByBankRecord>,
                 std::shared_ptr<const PerColumnRecord>>;

RecordView view_of(const SharedRecord& record);

// The owner of a columnar record, which keeps its decoded streams alive; null for a standard
// record decoded into a reader's buffers.
std::shared_ptr<const void> owner_of(const LoadedRecord& record);
std::shared_ptr<const void> owner_of(const SharedRecord& record);

// The buffers one reader reuses from record to record.
struct RecordScratch {
    ByteBuffer raw;
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    uint64_t record_tag = 0;  // of the record last loaded
};

// Reads record `record` of `file`'s index and decodes it by its layout: a standard record into
// `scratch`'s payload and offsets (the view borrows them until the next load), a columnar record
// from its header and directory alone. The index's numbering of the record's events is checked
// first (`FileInner::check_numbering`); that error names the file and the disagreeing record,
// every other error is returned without the record's offset or the file's path.
Result<LoadedRecord> load_record(const FileInner& file, size_t record, RecordScratch& scratch);

// `load_record`, keeping the result: a standard record takes over the scratch's payload and
// offsets.
Result<SharedRecord> load_shared_record(const FileInner& file, size_t record,
                                        RecordScratch& scratch);

// An error of loading the record at `offset` of `file`, located at the record and in the file,
// unless it already names its file.
HipoError locate_load_error(HipoError error, const FileInner& file, uint64_t offset);

// The event count of a decoded record.
uint32_t event_count_of(const RecordView& record);

// The tag of event `event` of a decoded record: the event header's word in a standard record (0
// for an event shorter than its header), the record's tag array in a columnar one.
uint32_t event_tag_of(const RecordView& record, uint32_t event);

// Refuses a record that holds fewer events than the file's record index numbers in it, so that
// no reader walks past its events.
Status check_indexed_events(const RecordView& record, const IndexedRecord& indexed);

}  // namespace brevla

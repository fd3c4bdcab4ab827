// Columnar reads: planning a selection of bank columns, extracting the planned columns of each
// record, and merging the per-record results into one offsets array and one array per column.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "event/bank.hpp"
#include "read/filter.hpp"
#include "read/record_load.hpp"
#include "schema/dict.hpp"
#include "schema/types.hpp"

namespace brevla {

class Chain;

// One bank to read and its columns; no columns means all of them, in schema order.
struct BankSelection {
    std::string bank;
    std::vector<std::string> columns;
};
using Selection = std::vector<BankSelection>;

struct ColPlan {
    std::string name;  // as the schema spells it
    uint16_t index;    // in the schema
    uint32_t inner_len;
    DataType type;
};

struct BankPlan {
    std::string name;  // as selected
    std::vector<ColPlan> columns;
    const Schema* schema;  // owned by the chain's dictionary
    uint16_t group;
    uint8_t item;
};

// The values of one column: elements of `type` in native order, held as bytes so that they move
// into a NumPy array as they are.
struct ColumnData {
    DataType type = DataType::Byte;
    RawBuffer bytes;

    size_t size() const { return bytes.size() / type_width(type); }
    template <typename T>
    std::span<const T> values() const {
        return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
    }
};

// A stretch of one column stream of a per-column record, decoded only when the chunks are merged.
// A whole stream still in its file is decoded from there (`stored`), without its record, which
// can then go as soon as its events are read; otherwise `record`, kept by the chunk, decodes it.
struct StreamRun {
    const PerColumnRecord* record;
    uint32_t bank;
    uint32_t column;  // the column's index in its bank's streams
    uint64_t offset;  // into the decoded stream
    uint64_t length;
    std::optional<StoredStream> stored;
};

// One column's values in one chunk: bytes of its own, or runs of column streams, which the merge
// decodes straight into the result where a run is a whole stream.
struct ChunkColumn {
    RawBuffer bytes;
    std::vector<StreamRun> runs;

    uint64_t size() const {
        uint64_t n = bytes.size();
        for (const StreamRun& run : runs)
            n += run.length;
        return n;
    }
};

// One bank's part of one record: its row count in every event kept, and its columns' values.
struct BankChunk {
    std::vector<uint32_t> rows;
    std::vector<ChunkColumn> columns;
};

// Every planned bank's part of one or more records, and the records its runs point into.
struct RecordChunk {
    std::vector<BankChunk> banks;
    std::vector<std::shared_ptr<const void>> keep;

    BankChunk& operator[](size_t plan) { return banks[plan]; }
    const BankChunk& operator[](size_t plan) const { return banks[plan]; }
};

struct MaterializedColumn {
    ColumnData data;
    std::string name;
    uint32_t inner_len = 1;

    DataType type() const { return data.type; }
};

// One selected bank over every event read: event i's rows are [row_offsets[i], row_offsets[i+1]).
struct BankColumns {
    std::string name;
    std::vector<int64_t> row_offsets;
    std::vector<MaterializedColumn> columns;
};
using ColumnarResult = std::vector<BankColumns>;

// Resolves every selected bank and column against `dictionary`; `UnknownSchema` or
// `UnknownColumn` at the first name it lacks.
Result<std::vector<BankPlan>> build_plan(const Dict& dictionary, const Selection& selection);

// A `RecordChunk` with one empty `BankChunk` per plan.
RecordChunk empty_chunk(std::span<const BankPlan> plans);

// Appends events of one decoded record to a chunk, every plan one entry per event. A standard
// event is walked once for every planned bank, and each planned column's run is copied straight
// into the chunk; columns of a per-column record become runs of their streams, consecutive events
// one run.
class ChunkWriter {
  public:
    // `owner` keeps `record` alive; chunks that hold runs of its streams keep it.
    ChunkWriter(std::span<const BankPlan> plans, RecordView record,
                std::shared_ptr<const void> owner);

    // Makes room in `chunk` for `events` more events of this record: row counts, and the columns
    // of a chunk that holds none yet by what a standard record's payload can hold.
    void reserve(RecordChunk& chunk, uint32_t events) const;
    // Appends event `event` (below the record's event count).
    Status add(uint32_t event, RecordChunk& chunk);
    // Appends events [begin, end), as `add` would one by one.
    Status add_range(uint32_t begin, uint32_t end, RecordChunk& chunk);
    // Writes the runs `add` has gathered; call before the chunk is used.
    void flush(RecordChunk& chunk);

  private:
    // A plan's bank in a columnar record, found once per record.
    struct Located {
        std::optional<uint32_t> bank;
        bool split = false;  // per-column, stored one stream per column
        // Split: the rows of consecutive events not yet written as runs.
        uint64_t run_first = 0;
        uint64_t run_rows = 0;
    };

    Status add_standard(uint32_t event, RecordChunk& chunk);
    Status add_columnar(uint32_t event, RecordChunk& chunk);
    // Appends plan `p`'s bank in event `event` of a columnar record.
    Status add_bank(size_t p, uint32_t event, RecordChunk& chunk);
    // Appends plan `p`'s bank, stored one stream per column, in events [begin, end) as one
    // run; false, with nothing appended, where the range does not make one.
    bool add_split_range(size_t p, uint32_t begin, uint32_t end, RecordChunk& chunk);
    Status push_event(size_t plan, Bytes data, RecordChunk& chunk);
    void flush_run(size_t plan, RecordChunk& chunk);

    const ColumnarRecord& columnar() const { return *columnar_; }

    std::span<const BankPlan> plans_;
    RecordView record_;
    const ColumnarRecord* columnar_ = nullptr;  // set for a by-bank or per-column record
    std::shared_ptr<const void> owner_;
    std::vector<Located> located_;
    // Per plan, its bank's (group, item) as one key, and the `add` call that last took its bank:
    // only the first structure with the key counts in an event.
    std::vector<uint32_t> keys_;
    std::vector<uint64_t> taken_;
    uint64_t adds_ = 0;
    // Per plan, where each planned column's run lies in a bank of one row (offset and width),
    // planned columns of all plans back to back from `first_copy_[plan]`.
    struct ColumnCopy {
        uint64_t offset;
        uint64_t width;
        bool fits;  // within the row, as every column of a schema whose sizes did not saturate
    };
    std::vector<ColumnCopy> copies_;
    std::vector<size_t> first_copy_;
};

// Concatenates the chunks in order into one result per plan and checks that rows and values
// agree, before any stream is decoded. Columns are sized once and filled chunk by chunk on
// `threads` workers; a column held whole by one chunk's own buffer moves into the result.
Result<ColumnarResult> merge_chunks(std::span<const BankPlan> plans, std::span<RecordChunk> chunks,
                                    uint64_t threads);

// The planned columns of every event of `chain` in `range` (all events without one) that its
// filter keeps, read one record per task on `threads` workers (0: the process-wide pool).
Result<ColumnarResult> read_columns(const Chain& chain, const Selection& selection,
                                    const std::optional<EventRange>& range, uint64_t threads);

// The planned columns of the events numbered `entries`, one result event per entry in order; an
// entry that names no event gives 0 rows. The chain's filter does not apply.
Result<ColumnarResult> read_columns_at(const Chain& chain, const Selection& selection,
                                       std::span<const uint64_t> entries, uint64_t threads);

}  // namespace brevla

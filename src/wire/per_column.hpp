// Per-column records: like by-bank records, but a bank with a known schema is stored as one
// separately compressed stream per column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes/bytes.hpp"
#include "containers/once_cell.hpp"
#include "error/error.hpp"
#include "file/fetched_file.hpp"
#include "schema/dict.hpp"
#include "wire/columnar.hpp"

namespace brevla {

// Where one column lies in a row of its bank: after `offset` bytes of earlier columns, `width`
// bytes per row.
struct ColumnSlot {
    uint32_t offset = 0;
    uint32_t width = 0;

    bool operator==(const ColumnSlot&) const = default;
};

// How a split bank's rows are cut into columns, from its schema; no columns for a bank stored
// whole or without a schema.
struct BankLayout {
    uint32_t row_size = 0;
    std::vector<ColumnSlot> columns;
};

// A parsed per-column record. Only the directory is decoded when parsing; each stream is decoded
// on first use and kept. Shared between threads as `std::shared_ptr<const PerColumnRecord>`.
class PerColumnRecord : public ColumnarRecord {
  public:
    // Parses the record at the start of `record` (header included), copying its section.
    static Result<PerColumnRecord> parse(Bytes record);
    // The same, taking over `record`: trimmed to the record, its section is used in place.
    static Result<PerColumnRecord> parse_owned(ByteBuffer&& record);
    // Parses the record at `offset` of `file` from its header, section head and directory, read
    // into `scratch`; each stream is read from the file when it is first decoded.
    static Result<PerColumnRecord> read_from(std::shared_ptr<const ReadAt> file, uint64_t file_size,
                                             uint64_t offset, ByteBuffer& scratch);

    // K_b as stored: 0 for a bank kept whole as one stream, else its number of column streams.
    uint16_t stream_count_field(uint32_t bank) const { return stream_counts_[bank]; }
    // B + 1 entries: entry b is the number of the first stream of bank b, the last is the total.
    std::span<const uint32_t> stream_table() const { return stream_table_; }
    // The uncompressed length of stream `stream` (below the total).
    uint32_t stream_length(uint32_t stream) const { return streams_[stream].length; }

    // The decompressed stream of column `column` of bank `bank` (column 0 of a bank kept whole is
    // its one stream), decoded once. Valid as long as the record.
    Result<Bytes> column_stream(uint32_t bank, uint32_t column) const;

    // Where the stored bytes of column `column` of bank `bank` lie in the file, for a record read
    // from its file; none for a column the record does not hold.
    std::optional<ByteRange> stored_range(uint32_t bank, uint32_t column) const;

    // Whether column `column` of bank `bank` has a stream whose stored bytes can decode to the
    // length the directory states; a reader sizes nothing from that length before this passes.
    Status check_column_stream(uint32_t bank, uint32_t column) const;

    // Writes the decoded stream of column `column` of bank `bank` into `out`, which holds exactly
    // its uncompressed length: copied from its cell when decoded already, else decoded straight
    // into `out` and not kept.
    Status column_stream_into(uint32_t bank, uint32_t column, MutableBytes out) const;

    // Where the stored stream of column `column` of bank `bank` lies in the record's file, to be
    // decoded once the record is gone; none where the record holds its section in memory, the
    // stream is decoded already, or the bank has no such column.
    std::optional<StoredStream> stored_column(uint32_t bank, uint32_t column) const;

    // One layout per bank, derived from `dict` on the first call; later calls return that list.
    std::span<const BankLayout> layouts(const Dict& dict) const;

    // Decodes every stream of bank `bank`, so that the sizes the directory states for it are
    // backed by data before anything is sized from them.
    Status decode_bank(uint32_t bank) const;

    // Writes the data of bank `bank` in event `event` into `out`, which holds exactly
    // `bank_size(event, bank)` bytes. A split bank whose schema the dictionary lacks is left zero;
    // streams that do not decode or do not hold the event's rows are an error.
    Status rebuild_bank_data(uint32_t event, uint32_t bank, const Dict& dict,
                             MutableBytes out) const;

    // Event `event` in standard form, its banks rebuilt from their streams with `dict`.
    Result<RawBuffer> event_bytes(uint32_t event, const Dict& dict) const;

    // Every event in standard form, rebuilt once with `dict` (the same dictionary every call) and
    // kept; none when some event cannot be rebuilt, which `event_bytes` then reports event by
    // event. Valid as long as the record.
    const StandardForm* standard_form(const Dict& dict) const;

  private:
    static const Format kFormat;

    PerColumnRecord() = default;

    static Result<PerColumnRecord> parse_from(Source source);
    // Reads the stream counts and returns the stream table, the number of streams last.
    Result<std::vector<uint64_t>> read_stream_counts(Bytes directory);

    std::vector<uint16_t> stream_counts_;
    std::vector<uint32_t> stream_table_;
    std::vector<StreamRange> streams_;
    mutable std::vector<OnceCell<uint8_t[]>> decoded_;
    mutable OnceCell<std::vector<BankLayout>> layouts_;
    mutable OnceCell<StandardForm> standard_;
    // Set once a rebuild of the whole record failed, so that it is not tried for every event.
    mutable OnceCell<bool> standard_failed_;
};

}  // namespace brevla

// Test fixtures: whole HIPO files laid out byte by byte (records of events, the dictionary record,
// the trailer and the file header around them) in either byte order, with switches to break each
// structure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/event_bytes.hpp"
#include "support/header_bytes.hpp"

namespace brevla::testing {

// A piece of structure data: typed values are written in the record's byte order, one element at
// a time by its width; raw bytes (texts, opaque data) are copied as they are.
using Piece = std::variant<Buffer, ColumnValues>;
// One scalar of a composite row.
using Value = std::variant<int8_t, int16_t, int32_t, float, double, int64_t>;

inline constexpr uint8_t kStringType = 6;

// One structure of an `Event`: the 8-byte header and its data pieces.
struct Block {
    Block() = default;
    Block(uint16_t group, uint8_t item, uint8_t type = kBankType)
        : group(group), item(item), type(type) {}

    uint16_t group = 0;
    uint8_t item = 0;
    uint8_t type = kBankType;
    std::vector<Piece> data;
    uint8_t format_length = 0;
    std::optional<uint32_t> data_size;  // declared instead of the data's true size
};

// A bank: its columns' values column after column.
Block bank(uint16_t group, uint8_t item, std::vector<ColumnValues> columns);
// A structure holding a text's bytes.
Block text_block(uint16_t group, uint8_t item, uint8_t type, std::string_view text);
// A composite: the format text NUL-padded to `format_length` (0: the text's length), then the
// rows' values in row order.
Block composite(uint16_t group, uint8_t item, std::string_view format, std::vector<Value> values,
                uint8_t format_length = 0);

// One event, well formed by default.
struct Event {
    Event() = default;
    explicit Event(std::vector<Block> blocks, uint32_t tag = 0)
        : blocks(std::move(blocks)), tag(tag) {}

    std::vector<Block> blocks;
    uint32_t tag = 0;
    // Written as a u32 like every header word, so a big-endian event stores the bytes "TNVE".
    uint32_t magic = kEvntMagic;
    std::optional<uint32_t> event_length;  // declared instead of the true length
    std::optional<Buffer> raw;             // these bytes instead, whatever the byte order

    Buffer bytes(Endian order) const;
};

// Events of the dictionary record, as the writer lays them out.
Event text_schema_event(std::string_view text);
Event json_schema_event(std::string_view json);
Event tag_event(std::string_view text);
Event config_event(std::string_view key, std::string_view value);

// One row of the trailer's "file::index" bank.
struct IndexRow {
    int64_t position = 0;
    int32_t length = 0;
    int32_t entries = 0;
    uint64_t record_tag = 0;
    uint64_t user_register = 0;
};

// The trailer bank (32111, 1): 32 bytes per row, column after column.
Block index_bank(const std::vector<IndexRow>& rows);

// One standard record. The stored payload is padded with zero bytes to whole words (count in
// bits 24-25), compressed or not.
struct Record {
    Record() = default;
    explicit Record(std::vector<Event> events, uint32_t code = 0)
        : events(std::move(events)), code(code) {}

    std::vector<Event> events;
    // 0 none, 1 LZ4 fast, 2 LZ4 high compression, 3 gzip, 4 zstd.
    uint32_t code = 0;
    Buffer user_header;
    // Zero bytes after the user header, counted in bits 20-21.
    uint32_t user_header_padding = 0;
    // Index bytes beyond 4 per event, counted in `index_length` and left zero.
    uint32_t index_slack = 0;
    uint32_t record_number = 0;
    uint64_t record_tag = 0;
    uint64_t user_register = 0;
    // Index entries written instead of the events' true lengths.
    std::optional<std::vector<uint32_t>> lengths;
    // Changes header fields after they were computed from the payload.
    std::function<void(RawRecordHeader&)> patch;
    // Whole record bytes written instead of the events (e.g. a columnar record); its event count,
    // for the trailer, is read from its header.
    std::optional<Buffer> stored;

    // The uncompressed payload: index array, user header, its padding, events.
    Buffer payload(Endian order = Endian::Little) const;
    Buffer bytes(Endian order = Endian::Little) const;
};

// The dictionary record this system writes: one event per text schema, one tag event when `tags`
// is not empty, one event per configuration entry.
Record dictionary_record(const std::vector<std::string>& schemas, std::string_view tags = {},
                         const std::vector<std::pair<std::string, std::string>>& config = {});

// The trailer record holding `rows`, compressed with `code`.
Record trailer_record(const std::vector<IndexRow>& rows, uint32_t code = 0);

// Where the pieces of a laid-out file went.
struct FileImage {
    Buffer bytes;
    uint64_t dictionary_offset = 0;
    uint64_t data_start = 0;
    std::vector<uint64_t> record_offsets;
    uint64_t trailer_position = 0;  // 0: no trailer
};

// A whole file: file header, dictionary record, data records, trailer, then `tail`. The header's
// `user_header_length`, `trailer_position` and trailer bit are filled in from the layout before
// `patch` runs; every record is written in the file's byte order.
struct File {
    Endian order = Endian::Little;
    // Its `header_length_words` places the dictionary record (zero bytes fill any gap).
    RawFileHeader header;
    std::optional<Record> dictionary = Record{};
    std::vector<Record> records;
    bool trailer = true;
    // The trailer's compression code: other writers compress it (LZ4).
    uint32_t trailer_code = 0;
    // Changes the trailer's rows, computed from the data records, before it is written.
    std::function<void(std::vector<IndexRow>&)> patch_index;
    // Written in place of the trailer built from the rows.
    std::optional<Record> trailer_override;
    Buffer tail;
    std::function<void(RawFileHeader&)> patch;

    FileImage image() const;
    Buffer bytes() const { return image().bytes; }
};

}  // namespace brevla::testing

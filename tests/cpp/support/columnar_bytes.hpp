// Byte-level builders for by-bank and per-column records, laid out from the format tables with the
// compression libraries called directly, independent of the library's own writers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "support/event_bytes.hpp"
#include "support/header_bytes.hpp"
#include "support/pack.hpp"

namespace brevla::testing {

// One bank of one event: its structure header fields and its data bytes.
struct BankBytes {
    uint16_t group = 0;
    uint8_t item = 0;
    uint8_t type = kBankType;
    uint8_t format_length = 0;
    Buffer data;
};

struct EventBanks {
    uint32_t tag = 0;
    std::vector<BankBytes> banks;
};

// A bank that the per-column layout stores as one stream per column, with these bytes per row.
struct ColumnSplit {
    uint16_t group = 0;
    uint8_t item = 0;
    std::vector<uint32_t> widths;
};

// `n` bytes that differ from position to position and from seed to seed, with runs long enough to
// compress.
Buffer pattern_bytes(size_t n, uint32_t seed);

enum class ColumnarKind { ByBank, PerColumn };

struct BankId {
    uint16_t group = 0;
    uint8_t item = 0;
    uint8_t type = kBankType;
    uint8_t format_length = 0;
};

// Every table of one columnar record as it is written. `by_bank_tables` and `per_column_tables`
// fill them consistently from events; tests break fields before calling `record()`.
struct ColumnarTables {
    ColumnarKind kind = ColumnarKind::ByBank;
    uint8_t code = 0;
    uint8_t version = 0;
    std::array<uint8_t, 3> head_reserved{};
    std::vector<BankId> banks;
    std::vector<uint16_t> stream_counts;  // per-column only: K_b
    std::vector<uint32_t> tags;
    Buffer bitmap;
    std::vector<std::vector<uint32_t>> sizes;  // [bank][event]
    std::vector<Buffer> streams;               // uncompressed, in stream order
    std::vector<Buffer> packed;                // as stored, in stream order
    // The per-stream lengths the directory states.
    std::vector<uint32_t> packed_lengths;
    std::vector<uint32_t> stream_lengths;
    bool format_lengths = true;
    Buffer directory_tail;
    // Section head fields written instead of the true values.
    std::optional<uint32_t> bank_count;
    std::optional<uint32_t> event_count;
    std::optional<uint32_t> packed_directory_length;
    std::optional<uint32_t> directory_length;
    Buffer section_tail;
    std::function<void(Buffer&)> edit_directory;         // the uncompressed directory
    std::function<void(Buffer&)> edit_packed_directory;  // the stored directory
    std::function<void(RawRecordHeader&)> edit_header;
    Endian header_order = Endian::Little;

    // Compresses `streams` again and restates their lengths.
    void repack();

    Buffer directory() const;
    Buffer packed_directory() const;
    Buffer section() const;
    // Header, section and padding to a multiple of 4 bytes.
    Buffer record() const;
};

// The distinct banks of `events` in (group, item) order, one stream each.
ColumnarTables by_bank_tables(const std::vector<EventBanks>& events, uint8_t code);
// As `by_bank_tables`, with the banks named in `splits` cut into column streams; their data in
// every event must be whole rows.
ColumnarTables per_column_tables(const std::vector<EventBanks>& events, uint8_t code,
                                 const std::vector<ColumnSplit>& splits);

}  // namespace brevla::testing

// Composite structures: their inline format text and the rows that follow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "event/event.hpp"
#include "schema/types.hpp"

namespace brevla {

// One field of a composite row.
struct CompositeField {
    uint32_t offset;  // bytes of the row before this field
    DataType type;

    bool operator==(const CompositeField&) const = default;
};

// A parsed composite format: the fields of a row in order and the row's size.
struct CompositeFormat {
    std::vector<CompositeField> fields;
    uint32_t row_size = 0;

    // Each of b, s, i, f, d, l adds a field of byte, short, int, float, double, long; every other
    // character is skipped. A text without fields is a `SchemaParse` error.
    static Result<CompositeFormat> parse(std::string_view text);

    // The format stored in a composite's first `format_length` data bytes: valid UTF-8, trailing
    // NUL padding dropped. None when the bytes are not UTF-8 or do not parse.
    static std::optional<CompositeFormat> from_stored(Bytes text);
};

// A well-formed composite structure: its format and its rows, row-major.
struct CompositeView {
    CompositeFormat format;
    uint32_t rows;
    Bytes data;  // rows × row_size bytes, the data after the format text

    uint32_t row_size() const { return format.row_size; }
};

// The composite a structure holds; none for an ordinary bank and for any malformed composite
// (format text past the data, unusable format, rows that do not divide the remaining bytes).
std::optional<CompositeView> composite_view(const Structure& structure);

// The first composite structure with this (group, item) in a standard event; ordinary banks of
// the same identity are passed over. None when there is none or when that first one is
// malformed.
std::optional<CompositeView> composite_by_id(Bytes event, uint16_t group, uint8_t item);

}  // namespace brevla

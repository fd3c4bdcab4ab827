// Building schemas from column lists, column lookup and the schema text form.
#include "schema/types.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brevla {

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFF;

// Clamps a 64-bit byte count to 32 bits. For example, 0x100000005 becomes 0xFFFFFFFF.
uint32_t saturate_u32(uint64_t v) {
    return static_cast<uint32_t>(std::min(v, kU32Max));
}

}  // namespace

// Each entry's offset is the running sum of the widths of the columns before it. For example, the
// columns a/F, b/I#2 and c/D get offsets 0, 4 and 12, and the row size is 20.
Schema Schema::from_columns(std::string name, uint16_t group, uint8_t item,
                            std::span<const ColumnSpec> columns) {
    Schema s;
    s.name_ = std::move(name);
    s.group_ = group;
    s.item_ = item;
    const size_t kept = std::min(columns.size(), kMaxColumns);
    s.entries_.reserve(kept);
    uint64_t row_size = 0;
    for (size_t i = 0; i < kept; ++i) {
        const ColumnSpec& c = columns[i];
        // insert_or_assign lets a repeated name point at its later column. The position fits in 16
        // bits because i stays below kMaxColumns.
        s.index_.insert_or_assign(c.name, static_cast<uint16_t>(i));
        const uint32_t count = c.count == 0 ? 1 : c.count;
        s.entries_.push_back(SchemaEntry{c.name, saturate_u32(row_size), count, c.type});
        // Both terms stay below 2^35, so the 64-bit sum cannot wrap before it is clamped.
        row_size = std::min(row_size + s.entries_.back().width(), kU32Max);
    }
    s.row_size_ = saturate_u32(row_size);
    return s;
}

std::optional<uint16_t> Schema::find_column(std::string_view column) const {
    const auto it = index_.find(column);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

Result<uint16_t> Schema::require_column(std::string_view column) const {
    if (auto position = find_column(column)) return *position;
    return fail(err::UnknownColumn{name_, std::string(column)});
}

// Writes the form that parse_text reads, but drops "#1". So text "I#1" parses to a schema that
// prints back as "I".
std::string Schema::to_text() const {
    std::string out = fmt::format("{{{}/{}/{}}}{{", name_, group_, item_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const SchemaEntry& e = entries_[i];
        if (i > 0) out += ',';
        out += e.name;
        out += '/';
        out += type_letter(e.type);
        if (e.count > 1) fmt::format_to(std::back_inserter(out), "#{}", e.count);
    }
    out += '}';
    return out;
}

}  // namespace brevla

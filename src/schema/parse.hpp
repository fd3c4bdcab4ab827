// Parsing type strings such as "F" or "I#3" and comma-separated column lists.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla {

// The longest array a column may declare in a type string.
inline constexpr uint32_t kMaxArrayLength = 16777216;

// A parsed type string: the element type and the array length (at least 1).
struct TypeSpec {
    DataType type;
    uint32_t count;

    bool operator==(const TypeSpec&) const = default;
};

// "<letter>" or "<letter>#<count>", both parts trimmed; `SchemaParse` on any fault.
Result<TypeSpec> parse_type(std::string_view text);

// "name/T, name/T#n, ..." in order; blank entries are skipped. The first faulty entry fails the
// whole list with `SchemaParse`.
Result<std::vector<ColumnSpec>> parse_columns(std::string_view text);

}  // namespace brevla

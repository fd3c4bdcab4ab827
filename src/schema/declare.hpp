// Schemas as a writer's caller declares them: names that the dictionary's text form stores and
// reads back unchanged, and column types read by `parse_type`, the one parser of type texts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla {

// A column as declared: its name and its type text ("F", "I#3").
using ColumnDeclaration = std::pair<std::string, std::string>;

// `SchemaParse` unless the dictionary's text form "{bank/group/item}{column/T,...}" can hold the
// name: not empty, no white space at either end, and none of the characters that end it there
// ("/" and "}" for a bank; ",", "/" and "}" for a column).
Status check_bank_name(std::string_view bank);
Status check_column_name(std::string_view bank, std::string_view column);

// The columns of a declared bank, each name checked and each type parsed, in order; a column
// named twice is refused, as only its last one could be read back.
Result<std::vector<ColumnSpec>> declared_columns(std::string_view bank,
                                                 std::span<const ColumnDeclaration> columns);

}  // namespace brevla

// Declared schemas: the names a dictionary stores unchanged, and the columns parsed in order.
#include "schema/declare.hpp"

#include <fmt/format.h>

#include "bytes/text.hpp"
#include "error/utf8.hpp"
#include "schema/parse.hpp"

namespace brevla {

namespace {

// `forbidden` are the characters that end the name in the text form, `listed` says them.
Status check_name(std::string_view what, std::string_view name, std::string_view forbidden,
                  std::string_view listed) {
    // The checks run in this order and only the first fault is reported, so an empty name is
    // "empty" and a padded name that also holds "/" is reported for its white space.
    std::string fault;
    if (name.empty()) {
        fault = "it is empty";
    } else if (trim_space(name).size() != name.size()) {
        // Trimming changes the size only if white space sits at an end: " a" trims to "a", 1 byte
        // against 2, so it is refused.
        fault = "it starts or ends with white space, which the dictionary trims";
    } else if (name.find_first_of(forbidden) != std::string_view::npos) {
        fault =
            fmt::format("it holds {}, which the dictionary reads as the end of the name", listed);
    } else if (!is_valid_utf8(name)) {
        fault = "it is not valid UTF-8";
    } else {
        return {};
    }
    return fail(err::SchemaParse{fmt::format("{} cannot be stored: {}", what, fault)});
}

}  // namespace

Status check_bank_name(std::string_view bank) {
    // The view is built with an explicit length of 3 so that the NUL is part of the set; a plain
    // literal would end at the NUL and leave only "/}".
    return check_name(fmt::format("bank name {}", quote_text(bank)), bank,
                      std::string_view("/}\0", 3), "\"/\", \"}\" or a NUL");
}

Status check_column_name(std::string_view bank, std::string_view column) {
    // Columns also forbid ",", which separates columns in the "{column/T,...}" text form.
    return check_name(fmt::format("bank {} column name {}", quote_text(bank), quote_text(column)),
                      column, std::string_view(",/}\0", 4), "\",\", \"/\", \"}\" or a NUL");
}

Result<std::vector<ColumnSpec>> declared_columns(std::string_view bank,
                                                 std::span<const ColumnDeclaration> columns) {
    std::vector<ColumnSpec> specs;
    specs.reserve(columns.size());
    for (const auto& [name, text] : columns) {
        BREVLA_TRY(check_column_name(bank, name));
        // Each name is compared with every earlier column, so a bank of n columns takes n²/2
        // comparisons; the name is checked first, then duplicates, then the type text.
        for (const ColumnSpec& earlier : specs) {
            if (earlier.name == name) {
                return fail(err::SchemaParse{fmt::format("bank {} declares column {} twice",
                                                         quote_text(bank), quote_text(name))});
            }
        }
        auto type = parse_type(text);
        if (!type) {
            // A `SchemaParse` from `parse_type` keeps its own message, and any other error uses
            // its generic message, both prefixed with the bank and column.
            const auto* parse = type.error().as<err::SchemaParse>();
            return fail(err::SchemaParse{
                fmt::format("bank {} column {}: {}", quote_text(bank), quote_text(name),
                            parse != nullptr ? parse->message : type.error().message())});
        }
        specs.push_back(ColumnSpec{name, type->type, type->count});
    }
    return specs;
}

}  // namespace brevla

// Type strings, column lists and the schema text form "{name/group/item}{columns}".
#include "schema/parse.hpp"

#include <array>

#include <fmt/format.h>

#include "bytes/text.hpp"

namespace brevla {

namespace {

// Wraps a message in the `SchemaParse` error, so every failure in this file reports the same error
// kind with its own text.
HipoError parse_error(std::string message) {
    return err::SchemaParse{std::move(message)};
}

}  // namespace

// Splits at the first '#': the trimmed text before it must be one type letter, and the trimmed
// text after it is the array length. For example, "I # 3" gives letter "I" and count "3", so the
// result is {Int, 3}. Without a '#', the count is 1.
Result<TypeSpec> parse_type(std::string_view text) {
    const size_t hash = text.find('#');
    const std::string_view letter = trim_space(text.substr(0, hash));
    const auto code = single_char(letter);
    if (!code) {
        return fail(parse_error(
            fmt::format("type letter must be a single character, got {}", quote_text(letter))));
    }
    // Only codes below 0x80 are narrowed to a char, so a larger code cannot be truncated into one
    // of the six letters.
    const auto type = *code < 0x80 ? data_type_from_letter(static_cast<char>(*code)) : std::nullopt;
    if (!type) return fail(parse_error(fmt::format("unknown type letter {}", quote_text(letter))));
    if (hash == std::string_view::npos) return TypeSpec{*type, 1};

    const std::string_view count_text = trim_space(text.substr(hash + 1));
    // The length must parse within 32 bits, must not be 0, and must not exceed kMaxArrayLength.
    // Because of these checks, the narrowing cast in the return cannot lose bits.
    const auto count = parse_decimal(count_text, 0xFFFFFFFF);
    if (!count) {
        return fail(parse_error(
            fmt::format("bad array length {}: {}", quote_text(count_text), count.error())));
    }
    if (*count == 0) {
        return fail(
            parse_error(fmt::format("array length must be > 0 (got {})", quote_text(count_text))));
    }
    if (*count > kMaxArrayLength) {
        return fail(parse_error(
            fmt::format("array length {} exceeds the maximum ({})", *count, kMaxArrayLength)));
    }
    return TypeSpec{*type, static_cast<uint32_t>(*count)};
}

// The loop runs while start <= size so that the entry after the last comma is still read. For
// example, "a/F,,b/I#2" gives the entries "a/F", "" and "b/I#2"; the blank one is skipped. Empty
// text yields an empty list.
Result<std::vector<ColumnSpec>> parse_columns(std::string_view text) {
    std::vector<ColumnSpec> columns;
    size_t start = 0;
    while (start <= text.size()) {
        // Clamping the not-found position to the size makes the last entry run to the end and
        // moves start past the size, which ends the loop.
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view entry = trim_space(text.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;
        // The name ends at the first '/', and everything after it is the type. So "a/b/F" sends
        // "b/F" to parse_type, which refuses it as more than one character.
        const size_t slash = entry.find('/');
        if (slash == std::string_view::npos) {
            return fail(parse_error(fmt::format("column {} missing type", quote_text(entry))));
        }
        BREVLA_ASSIGN_OR_RETURN(const TypeSpec parsed_type,
                                parse_type(trim_space(entry.substr(slash + 1))));
        columns.push_back(ColumnSpec{std::string(trim_space(entry.substr(0, slash))),
                                     parsed_type.type, parsed_type.count});
    }
    return columns;
}

// Takes the first two brace blocks in order and ignores any text around or after them. For
// example, "{rec/20/1}{a/F, b/I#2}" gives name "rec", group 20, item 1, and two columns.
Result<Schema> Schema::parse_text(std::string_view text) {
    std::array<std::string_view, 2> blocks;
    size_t found = 0;
    size_t pos = 0;
    while (found < blocks.size()) {
        const size_t open = text.find('{', pos);
        if (open == std::string_view::npos) break;
        // The closing brace is searched for after the opening one, so a '{' inside the first block
        // simply becomes part of that block's text.
        const size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            return fail(parse_error("unterminated `{` in schema text"));
        }
        blocks[found++] = text.substr(open + 1, close - open - 1);
        pos = close + 1;
    }
    if (found < blocks.size()) {
        return fail(parse_error("schema text must have two {\u2026} blocks"));
    }

    // The item is everything after the second "/", so a third "/" makes it fail as a number.
    const std::string_view head = blocks[0];
    const size_t slash1 = head.find('/');
    if (slash1 == std::string_view::npos) return fail(parse_error("missing schema group"));
    const size_t slash2 = head.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos) return fail(parse_error("missing schema item"));

    // Group is capped at 0xFFFF and item at 0xFF, so the casts in the final call keep every value
    // that parsed.
    const auto group =
        parse_decimal(trim_space(head.substr(slash1 + 1, slash2 - slash1 - 1)), 0xFFFF);
    if (!group) return fail(parse_error(fmt::format("bad schema group: {}", group.error())));
    const auto item = parse_decimal(trim_space(head.substr(slash2 + 1)), 0xFF);
    if (!item) return fail(parse_error(fmt::format("bad schema item: {}", item.error())));

    BREVLA_ASSIGN_OR_RETURN(const auto columns, parse_columns(blocks[1]));
    return from_columns(std::string(trim_space(head.substr(0, slash1))),
                        static_cast<uint16_t>(*group), static_cast<uint8_t>(*item), columns);
}

}  // namespace brevla

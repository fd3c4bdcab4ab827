// White-space trimming and decimal parsing shared by the schema, JSON and tag text forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace brevla {

// `text` without leading and trailing Unicode white space (the White_Space property, e.g. U+00A0
// and U+3000 as well as ASCII blanks). Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_space(std::string_view text);

// The code point `text` consists of, if it is exactly one valid UTF-8 encoded character.
std::optional<char32_t> single_char(std::string_view text);

// Reasons a decimal number is refused, worded as the messages quoted in schema errors.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";

// An unsigned decimal number not above `max`: an optional leading "+", then ASCII digits only.
// Digits are checked left to right, so the first fault met (a bad character or the value passing
// `max`) is the one reported.
std::expected<uint64_t, std::string_view> parse_decimal(std::string_view text, uint64_t max);

}  // namespace brevla

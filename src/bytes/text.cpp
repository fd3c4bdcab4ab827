// White-space trimming over UTF-8 and strict unsigned decimal parsing.
#include "bytes/text.hpp"

#include "error/utf8.hpp"

namespace brevla {

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `s[at]`.
char32_t code_point(std::string_view s, size_t at, size_t length) {
    static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = static_cast<uint8_t>(s[at]) & kLeadMask[length];
    for (size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<uint8_t>(s[at + k]) & 0x3F);
    return code;
}

// Length of the white-space character that starts `s`, or 0.
size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const size_t length = utf8_sequence_length(s, 0);
    return length != 0 && is_space(code_point(s, 0, length)) ? length : 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t trailing_space(std::string_view s) {
    // A sequence is at most four bytes: find the lead byte among the last four.
    for (size_t length = 1; length <= 4 && length <= s.size(); ++length) {
        const size_t at = s.size() - length;
        if ((static_cast<uint8_t>(s[at]) & 0xC0) == 0x80) continue;
        const bool whole = utf8_sequence_length(s, at) == length;
        return whole && is_space(code_point(s, at, length)) ? length : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
    while (const size_t n = leading_space(text))
        text.remove_prefix(n);
    while (const size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::optional<char32_t> single_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const size_t length = utf8_sequence_length(text, 0);
    if (length == 0 || length != text.size()) return std::nullopt;
    return code_point(text, 0, length);
}

std::expected<uint64_t, std::string_view> parse_decimal(std::string_view text, uint64_t max) {
    if (text.empty()) return std::unexpected(kIntEmpty);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(kIntInvalidDigit);
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(kIntInvalidDigit);
        const auto digit = static_cast<uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10) return std::unexpected(kIntTooLarge);
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace brevla

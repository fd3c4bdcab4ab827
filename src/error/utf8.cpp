// Strict UTF-8 decoding of one sequence at a time.
#include "error/utf8.hpp"

#include <cstdint>

namespace brevla {

// Takes the payload bits of the lead byte, appends six bits per continuation byte, then rejects
// overlong forms by comparing with the smallest code point of that length. For example, C0 80
// decodes to 0, which is below 0x80, so the result is 0.
size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return 1;
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if ((b0 & 0xe0) == 0xc0) {
        len = 2, min = 0x80, cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, min = 0x800, cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        // Stray continuation bytes (10xxxxxx) and lead bytes F8 to FF land here.
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the view
    // gives 0 instead of reading past it.
    if (at + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// Steps one sequence at a time, so the first bad sequence fails the whole text; an empty text is
// valid.
bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace brevla

// UTF-8 validation, shared by message quoting and by every reader of text stored in files.
#pragma once

#include <cstddef>
#include <string_view>

namespace brevla {

// Length of the well-formed UTF-8 sequence at `text[at]`, or 0 if none starts there (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
size_t utf8_sequence_length(std::string_view text, size_t at);

bool is_valid_utf8(std::string_view text);

}  // namespace brevla

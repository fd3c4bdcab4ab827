// The compression names that Writer and skim accept, such as "lz4percolumn" or "zstd4+perbank".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "compress/compression.hpp"

namespace brevla::py {

// What Writer and skim write when given no name: LZ4 HC, per column.
inline constexpr const char* kDefaultCompression = "lz4percolumn";

// The setting a name selects, or the text of the ValueError that refuses it.
std::expected<Compression, std::string> parse_compression(std::string_view text);

}  // namespace brevla::py

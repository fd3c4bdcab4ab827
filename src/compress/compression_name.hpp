// The compression names that Writer and skim accept, such as "lz4percolumn" or "zstd4+perbank".
#pragma once

#include <string_view>

#include "compress/compression.hpp"
#include "error/error.hpp"

namespace brevla {

// What Writer and skim write when given no name: LZ4 HC, per column.
inline constexpr const char* kDefaultCompression = "lz4percolumn";

// The setting a name selects; `InvalidArgument` saying what is accepted for any other name.
Result<Compression> parse_compression(std::string_view text);

// The name that `parse_compression` reads back as `compression`: "<codec>+<layout>", the codec
// with its level for zstd ("zstd3+percolumn"), as `code_name` names a record's code.
std::string compression_name(const Compression& compression);

}  // namespace brevla

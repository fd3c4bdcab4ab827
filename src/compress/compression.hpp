// The compression setting of a writer and the 4-bit record-header codes it maps to, both ways.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/error.hpp"

namespace brevla {

enum class Codec : uint8_t {
    None = 0,
    Lz4 = 1,
    Lz4Hc = 2,
    Gzip = 3,
    Zstd = 4,
};

// How a record holds its events: whole (the standard layout every HIPO reader knows), split by
// bank, or split by column. Compression names spell them "perchunk", "perbank" and "percolumn".
enum class Layout : uint8_t {
    Standard = 0,
    ByBank = 1,
    PerColumn = 2,
};

inline constexpr uint8_t kDefaultZstdLevel = 3;
inline constexpr uint8_t kMinZstdLevel = 1;
inline constexpr uint8_t kMaxZstdLevel = 6;
// Codes 0..14 name a (codec, layout) pair; 15 fits the 4-bit field but is invalid.
inline constexpr uint32_t kCompressionCodeCount = 15;

// The code of a (codec, layout) pair; every pair has one.
uint8_t compression_code(Codec codec, Layout layout);

// The two halves of a code; `UnknownCompression` for codes 15 and above.
Result<Codec> code_codec(uint32_t code);
Result<Layout> code_layout(uint32_t code);

// "<codec>+<layout>", e.g. "lz4+perchunk"; `UnknownCompression` for codes 15 and above.
Result<std::string_view> code_name(uint32_t code);

// Whether records of `code` are the outside format's (codes 0-3: events whole, uncompressed or
// in LZ4, LZ4 HC or gzip), which every HIPO reader reads; readers that know only that format
// cannot read the other codes, which are this system's own.
bool outside_format_code(uint32_t code);

std::string_view codec_name(Codec codec);
std::string_view layout_name(Layout layout);

struct Compression {
    Layout layout = Layout::Standard;
    Codec codec = Codec::None;
    // Used by zstd only (1..6); kept at 3 for every other codec.
    uint8_t level = kDefaultZstdLevel;

    // Uncompressed standard records: the one setting whose records can be patched in place.
    static const Compression None;

    // The setting a record header's code describes; the zstd level is not recorded, so it is 3.
    static Result<Compression> from_code(uint32_t code);

    uint8_t code() const { return compression_code(codec, layout); }

    bool operator==(const Compression&) const = default;
};

inline constexpr Compression Compression::None{Layout::Standard, Codec::None, kDefaultZstdLevel};

}  // namespace brevla

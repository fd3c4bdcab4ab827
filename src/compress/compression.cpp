// The code tables of record headers: (codec, layout) to code, code to codec, layout and name.
#include "compress/compression.hpp"

#include <array>

namespace brevla {

namespace {

// One row of the code table: the (codec, layout) pair that a record-header code stands for, and
// the name shown for it. A code is simply its row's index in kCodes.
struct CodeEntry {
    Codec codec;
    Layout layout;
    std::string_view name;
};

// Codes 0-3 are the outside format's; the rest were added as codecs and layouts arrived, so the
// numbering follows history rather than any pattern.
constexpr std::array<CodeEntry, kCompressionCodeCount> kCodes{{
    {Codec::None, Layout::Standard, "none+perchunk"},
    {Codec::Lz4, Layout::Standard, "lz4+perchunk"},
    {Codec::Lz4Hc, Layout::Standard, "lz4hc+perchunk"},
    {Codec::Gzip, Layout::Standard, "gzip+perchunk"},
    {Codec::Zstd, Layout::Standard, "zstd+perchunk"},
    {Codec::Zstd, Layout::ByBank, "zstd+perbank"},
    {Codec::Lz4Hc, Layout::ByBank, "lz4hc+perbank"},
    {Codec::Lz4Hc, Layout::PerColumn, "lz4hc+percolumn"},
    {Codec::Zstd, Layout::PerColumn, "zstd+percolumn"},
    {Codec::Lz4, Layout::ByBank, "lz4+perbank"},
    {Codec::Lz4, Layout::PerColumn, "lz4+percolumn"},
    {Codec::Gzip, Layout::ByBank, "gzip+perbank"},
    {Codec::Gzip, Layout::PerColumn, "gzip+percolumn"},
    {Codec::None, Layout::ByBank, "none+perbank"},
    {Codec::None, Layout::PerColumn, "none+percolumn"},
}};

// The first four rows are the Standard layout with None, Lz4, Lz4Hc or Gzip, so
// outside_format_code is just a comparison against this count.
inline constexpr uint32_t kOutsideFormatCodes = 4;

// Indexed by codec, then layout.
constexpr std::array<std::array<uint8_t, 3>, 5> kCodeOf{{
    {0, 13, 14},
    {1, 9, 10},
    {2, 6, 7},
    {3, 11, 12},
    {4, 5, 8},
}};

// Every lookup by code goes through this bounds check, so code 15 (which fits the 4-bit field) and
// any larger code become UnknownCompression rather than an out-of-range read.
Result<const CodeEntry*> entry(uint32_t code) {
    if (code >= kCodes.size()) return fail(err::UnknownCompression{code});
    return &kCodes[code];
}

}  // namespace

// There is no bounds check: the enum values index the table directly, so only Codec 0..4 and
// Layout 0..2 are valid. For example, (Zstd, PerColumn) reads kCodeOf[4][2] = 8, and row 8 of
// kCodes is zstd+percolumn. kCodeOf must stay the exact inverse of kCodes.
uint8_t compression_code(Codec codec, Layout layout) {
    return kCodeOf[static_cast<size_t>(codec)][static_cast<size_t>(layout)];
}

Result<Codec> code_codec(uint32_t code) {
    BREVLA_ASSIGN_OR_RETURN(const CodeEntry* e, entry(code));
    return e->codec;
}

Result<Layout> code_layout(uint32_t code) {
    BREVLA_ASSIGN_OR_RETURN(const CodeEntry* e, entry(code));
    return e->layout;
}

Result<std::string_view> code_name(uint32_t code) {
    BREVLA_ASSIGN_OR_RETURN(const CodeEntry* e, entry(code));
    return e->name;
}

bool outside_format_code(uint32_t code) {
    return code < kOutsideFormatCodes;
}

// This is indexed by the enum value, so the order must match Codec's numbering 0..4.
std::string_view codec_name(Codec codec) {
    static constexpr std::array<std::string_view, 5> kNames{"none", "lz4", "lz4hc", "gzip", "zstd"};
    return kNames[static_cast<size_t>(codec)];
}

std::string_view layout_name(Layout layout) {
    static constexpr std::array<std::string_view, 3> kNames{"perchunk", "perbank", "percolumn"};
    return kNames[static_cast<size_t>(layout)];
}

// No code stores a zstd level, so a Zstd code always comes back at level 3. from_code(c.code())
// therefore loses any other level.
Result<Compression> Compression::from_code(uint32_t code) {
    BREVLA_ASSIGN_OR_RETURN(const CodeEntry* e, entry(code));
    return Compression{e->layout, e->codec, kDefaultZstdLevel};
}

}  // namespace brevla

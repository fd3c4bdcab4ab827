// Parsing of compression names: "<codec>", "<codec>+<layout>" and the older single names.
#include "compress/compression_name.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "error/error.hpp"

namespace brevla {

namespace {

// A whole name, matched before any splitting at "+", with the exact setting it stands for.
struct Named {
    std::string_view name;
    Compression compression;
};

// The older names keep their historical meaning: the two layout names select LZ4 high compression.
constexpr std::array<Named, 7> kFixedNames{{
    {"none", {Layout::Standard, Codec::None, kDefaultZstdLevel}},
    {"lz4", {Layout::Standard, Codec::Lz4, kDefaultZstdLevel}},
    {"gzip", {Layout::Standard, Codec::Gzip, kDefaultZstdLevel}},
    {"lz4hc", {Layout::Standard, Codec::Lz4Hc, kDefaultZstdLevel}},
    {"lz4best", {Layout::Standard, Codec::Lz4Hc, kDefaultZstdLevel}},
    {"lz4perbank", {Layout::ByBank, Codec::Lz4Hc, kDefaultZstdLevel}},
    {"lz4percolumn", {Layout::PerColumn, Codec::Lz4Hc, kDefaultZstdLevel}},
}};

// The codec halves of a split name; "lz4best" is an alias of lz4hc. A zstd level suffix such as
// "zstd5" is not listed here; parse_compression handles it separately.
constexpr std::array<std::pair<std::string_view, Codec>, 6> kCodecs{{
    {"none", Codec::None},
    {"lz4", Codec::Lz4},
    {"lz4hc", Codec::Lz4Hc},
    {"lz4best", Codec::Lz4Hc},
    {"gzip", Codec::Gzip},
    {"zstd", Codec::Zstd},
}};

// Each layout has a long and a short spelling. compression_name writes only the long one.
constexpr std::array<std::pair<std::string_view, Layout>, 6> kLayouts{{
    {"perchunk", Layout::Standard},
    {"chunk", Layout::Standard},
    {"perbank", Layout::ByBank},
    {"bank", Layout::ByBank},
    {"percolumn", Layout::PerColumn},
    {"column", Layout::PerColumn},
}};

constexpr std::string_view kZstd = "zstd";
// ASCII blanks only, unlike the Unicode trimming of trim_space.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Only A-Z change; other bytes pass through, so matching against the all-lowercase tables ignores
// ASCII case.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Returns empty when `text` is all blanks; otherwise it returns the span from the first to the
// last non-blank.
std::string_view trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(kWhiteSpace);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kWhiteSpace) - begin + 1);
}

// An unsigned 8-bit decimal number: digits only, any count, leading zeros allowed.
std::optional<unsigned> parse_u8(std::string_view digits) {
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after every digit keeps `value` at most 255 before the next multiply, so it
        // cannot overflow. Leading zeros pass, e.g. "0003" gives 3.
        if (value > 255) return std::nullopt;
    }
    return value;
}

// The message quotes the caller's text as given, not the lowercased copy.
HipoError unknown(std::string_view text, std::string_view reason) {
    return err::InvalidArgument{fmt::format(
        "unknown compression {}: {}. Expected \"<codec>\" or \"<codec>+<layout>\", where codec is "
        "one of none, lz4, lz4hc, gzip, zstd, zstd1..zstd6, and layout is one of perchunk, "
        "perbank, percolumn. The older names none, lz4, lz4best, gzip, lz4perbank and "
        "lz4percolumn also still work.",
        quote_text(text), reason)};
}

}  // namespace

Result<Compression> parse_compression(std::string_view text) {
    // Fixed names are compared with the whole lowered text, untrimmed, so "lz4perbank" maps to
    // (ByBank, Lz4Hc) before any split is tried.
    const std::string lower = ascii_lower(text);
    for (const Named& fixed : kFixedNames) {
        if (lower == fixed.name) return fixed.compression;
    }

    const size_t plus = lower.find('+');
    const std::string_view whole = lower;
    // Without "+", the whole untrimmed text is the codec and the layout defaults to perchunk. With
    // "+", both sides are trimmed, so "ZSTD5 + Column" gives "zstd5" and "column". Only the first
    // "+" splits, so "lz4+bank+x" fails as an unknown layout.
    const std::string_view codec_text =
        plus == std::string_view::npos ? whole : trim(whole.substr(0, plus));
    const std::string_view layout_text =
        plus == std::string_view::npos ? "perchunk" : trim(whole.substr(plus + 1));

    // This starts as (Standard, None, level 3), so a codec matched from kCodecs keeps level 3.
    Compression result;
    bool known_codec = false;
    for (const auto& [name, codec] : kCodecs) {
        if (codec_text == name) {
            result.codec = codec;
            known_codec = true;
        }
    }
    // Plain "zstd" already matched above, so this branch sees only a suffix. "zstd5" yields Zstd
    // at level 5. "zstd9" parses but fails with the range message, and "zstd 5" fails as a bad
    // level.
    if (!known_codec && codec_text.starts_with(kZstd)) {
        const std::optional<unsigned> level = parse_u8(codec_text.substr(kZstd.size()));
        if (!level) return fail(unknown(text, "bad zstd level"));
        if (*level < kMinZstdLevel || *level > kMaxZstdLevel) {
            return fail(err::InvalidArgument{fmt::format(
                "zstd level {} out of range: levels 1-6 are supported (above 6 the write cost "
                "climbs steeply for little further gain)",
                *level)});
        }
        result.codec = Codec::Zstd;
        result.level = static_cast<uint8_t>(*level);
        known_codec = true;
    }
    if (!known_codec) return fail(unknown(text, "unknown codec"));

    for (const auto& [name, layout] : kLayouts) {
        if (layout_text == name) {
            result.layout = layout;
            return result;
        }
    }
    return fail(unknown(text, "unknown layout"));
}

// Writes the long layout name, plus the level for zstd. For example, a default zstd setting prints
// "zstd3+perchunk", which parse_compression reads back to the same codec, layout and level.
std::string compression_name(const Compression& compression) {
    if (compression.codec == Codec::Zstd) {
        return fmt::format("zstd{}+{}", compression.level, layout_name(compression.layout));
    }
    return fmt::format("{}+{}", codec_name(compression.codec), layout_name(compression.layout));
}

}  // namespace brevla

// Tests of the compression names that Writer and skim accept.
#include <gtest/gtest.h>

#include <string>

#include "compress/compression_name.hpp"

namespace brevla {
namespace {

// One row of the accepted-name table: the input text, the codec, layout and level it must parse
// to, and the numeric code that code() must report. Every row without a zstd level expects level
// 3, so 3 is the level a name gets when it gives none. The code depends on the codec and layout
// pair: Lz4Hc gives 2 with Standard, 6 with ByBank and 7 with PerColumn.
struct AcceptedName {
    std::string text;
    Codec codec;
    Layout layout;
    uint8_t level;
    uint8_t code;
};

// The rows show the parsing rules. Case is ignored, and leading zeros in a zstd level are allowed.
// Around a "+", whitespace on both parts is trimmed. "chunk" and "perchunk" select Standard, and
// "lz4best" is the same as "lz4hc". For example, "\tzstd5\t+\tbank\n" trims to "zstd5" and "bank",
// which gives Zstd, ByBank, level 5 and code 5.
const AcceptedName kAccepted[] = {
    // The older single names; the two layout names select LZ4 high compression.
    {"none", Codec::None, Layout::Standard, 3, 0},
    {"lz4", Codec::Lz4, Layout::Standard, 3, 1},
    {"lz4hc", Codec::Lz4Hc, Layout::Standard, 3, 2},
    {"lz4best", Codec::Lz4Hc, Layout::Standard, 3, 2},
    {"gzip", Codec::Gzip, Layout::Standard, 3, 3},
    {"lz4perbank", Codec::Lz4Hc, Layout::ByBank, 3, 6},
    {"LZ4PerBank", Codec::Lz4Hc, Layout::ByBank, 3, 6},
    {"lz4percolumn", Codec::Lz4Hc, Layout::PerColumn, 3, 7},
    {"NONE", Codec::None, Layout::Standard, 3, 0},
    {"LZ4Best", Codec::Lz4Hc, Layout::Standard, 3, 2},
    // "<codec>" and "<codec>+<layout>".
    {"zstd", Codec::Zstd, Layout::Standard, 3, 4},
    {"zstd1", Codec::Zstd, Layout::Standard, 1, 4},
    {"zstd003", Codec::Zstd, Layout::Standard, 3, 4},
    {"zstd0006", Codec::Zstd, Layout::Standard, 6, 4},
    {"zstd6+perbank", Codec::Zstd, Layout::ByBank, 6, 5},
    {"zstd4+perbank", Codec::Zstd, Layout::ByBank, 4, 5},
    {"ZSTD2 + Column", Codec::Zstd, Layout::PerColumn, 2, 8},
    {"zstd+chunk", Codec::Zstd, Layout::Standard, 3, 4},
    {"\tzstd5\t+\tbank\n", Codec::Zstd, Layout::ByBank, 5, 5},
    {"lz4+perchunk", Codec::Lz4, Layout::Standard, 3, 1},
    {" lz4 + bank", Codec::Lz4, Layout::ByBank, 3, 9},
    {"lz4+percolumn", Codec::Lz4, Layout::PerColumn, 3, 10},
    {"lz4hc+bank", Codec::Lz4Hc, Layout::ByBank, 3, 6},
    {"lz4best+column", Codec::Lz4Hc, Layout::PerColumn, 3, 7},
    {"lz4hc+PerChunk", Codec::Lz4Hc, Layout::Standard, 3, 2},
    {"gzip+chunk", Codec::Gzip, Layout::Standard, 3, 3},
    {"gzip+perbank", Codec::Gzip, Layout::ByBank, 3, 11},
    {"Gzip+Column", Codec::Gzip, Layout::PerColumn, 3, 12},
    {"none+perbank", Codec::None, Layout::ByBank, 3, 13},
    {"none + percolumn", Codec::None, Layout::PerColumn, 3, 14},
};

// Compression is built as layout, codec, level, which is not the row's field order, so a swap here
// would still compile because Codec and Layout are distinct types.
TEST(ParseCompression, AcceptedNames) {
    for (const AcceptedName& row : kAccepted) {
        // Tags any failure inside the loop with the row's text, since every row runs in the same
        // test.
        SCOPED_TRACE(row.text);
        const auto parsed = parse_compression(row.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, (Compression{row.layout, row.codec, row.level}));
        EXPECT_EQ(parsed->code(), row.code);
        // The canonical name reads back as the same setting.
        const auto back = parse_compression(compression_name(*parsed));
        ASSERT_TRUE(back) << compression_name(*parsed);
        EXPECT_EQ(*back, *parsed);
    }
}

// The only check is that "lz4percolumn" gives code 7, the same as the Lz4Hc and PerColumn row in
// the table.
TEST(ParseCompression, DefaultNameIsLz4HighCompressionPerColumn) {
    const auto parsed = parse_compression("lz4percolumn");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->code(), 7);
}

// Builds the exact refusal text. The caller passes the name already quoted and escaped, and the
// reason goes between the name and the fixed list of accepted forms. Any change to that wording in
// the parser has to be made here too, because the test compares whole strings.
std::string unknown(std::string_view quoted, std::string_view reason) {
    return "unknown compression " + std::string(quoted) + ": " + std::string(reason) +
           ". Expected \"<codec>\" or \"<codec>+<layout>\", where codec is one of none, lz4, "
           "lz4hc, gzip, zstd, zstd1..zstd6, and layout is one of perchunk, perbank, percolumn. "
           "The older names none, lz4, lz4best, gzip, lz4perbank and lz4percolumn also still "
           "work.";
}

// Message for a zstd level that parses as a number but falls outside 1-6.
std::string out_of_range(int level) {
    return "zstd level " + std::to_string(level) +
           " out of range: levels 1-6 are supported (above 6 the write cost climbs steeply for "
           "little further gain)";
}

struct RefusedName {
    std::string text;
    std::string message;
};

// "zstd255" reports out of range, but "zstd256" and the 20-digit level report "bad zstd level", so
// a level must fit in 0-255 before the range is checked. A lone name is matched untrimmed (" lz4",
// "zstd3 ") even though " lz4 + bank" is accepted. An empty layout after "+" or a second "+" gives
// "unknown layout". "lz4perchunk" is not one of the older names.
const RefusedName kRefused[] = {
    {"zstd7", out_of_range(7)},
    {"zstd0", out_of_range(0)},
    {"zstd255", out_of_range(255)},
    {"ZSTD0007+bank", out_of_range(7)},
    // The range is checked before the layout is looked at.
    {"zstd9+nonsense", out_of_range(9)},
    {"zstd256", unknown("\"zstd256\"", "bad zstd level")},
    {"zstd-1", unknown("\"zstd-1\"", "bad zstd level")},
    {"zstdx", unknown("\"zstdx\"", "bad zstd level")},
    {"zstd1x", unknown("\"zstd1x\"", "bad zstd level")},
    {"ZSTD99999999999999999999", unknown("\"ZSTD99999999999999999999\"", "bad zstd level")},
    // Without "+" the codec text is not trimmed.
    {"zstd 3", unknown("\"zstd 3\"", "bad zstd level")},
    {"zstd3 ", unknown("\"zstd3 \"", "bad zstd level")},
    {" lz4", unknown("\" lz4\"", "unknown codec")},
    {"lz4 ", unknown("\"lz4 \"", "unknown codec")},
    {"foo+bar", unknown("\"foo+bar\"", "unknown codec")},
    {"Foo", unknown("\"Foo\"", "unknown codec")},
    {"", unknown("\"\"", "unknown codec")},
    {"+bank", unknown("\"+bank\"", "unknown codec")},
    {"lz4_hc", unknown("\"lz4_hc\"", "unknown codec")},
    {"lz4perchunk", unknown("\"lz4perchunk\"", "unknown codec")},
    {"gzip+", unknown("\"gzip+\"", "unknown layout")},
    {"zstd+2", unknown("\"zstd+2\"", "unknown layout")},
    {"zstd3+nope", unknown("\"zstd3+nope\"", "unknown layout")},
    {"lz4+bank+x", unknown("\"lz4+bank+x\"", "unknown layout")},
    {"lz4++bank", unknown("\"lz4++bank\"", "unknown layout")},
    {"LZ4+Banks", unknown("\"LZ4+Banks\"", "unknown layout")},
    // The name is quoted as given, with escapes.
    {"we\"ird\\", unknown(R"("we\"ird\\")", "unknown codec")},
    {"tab\there\n", unknown(R"("tab\there\n")", "unknown codec")},
    {"lz4\x01", unknown(R"("lz4\u{1}")", "unknown codec")},
    {"\xc3\xa9t\xc3\xa9", unknown("\"\xc3\xa9t\xc3\xa9\"", "unknown codec")},
};

// Every refused name must give the InvalidArgument kind as well as the exact message, so the
// parser may not report these through any other error kind.
TEST(ParseCompression, RefusedNamesCarryTheExactMessage) {
    for (const RefusedName& row : kRefused) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_compression(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), row.message);
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidArgument);
    }
}

}  // namespace
}  // namespace brevla

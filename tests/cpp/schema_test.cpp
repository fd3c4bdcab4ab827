// Element types, type strings, column lists, schema construction and the schema text form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes/text.hpp"
#include "schema/parse.hpp"
#include "schema/types.hpp"

namespace brevla {
namespace {

// --- Element types --------------------------------------------------------------------------

struct TypeRow {
    DataType type;
    uint8_t code;
    char letter;
    std::string_view name;
    uint32_t width;
};

// One row per element type: its numeric code, its one-letter form, its name and its width in
// bytes. Long has code 8 while codes 6 and 7 belong to no type, as checked below.
const TypeRow kTypes[] = {
    {DataType::Byte, 1, 'B', "byte", 1},     {DataType::Short, 2, 'S', "short", 2},
    {DataType::Int, 3, 'I', "int", 4},       {DataType::Float, 4, 'F', "float", 4},
    {DataType::Double, 5, 'D', "double", 8}, {DataType::Long, 8, 'L', "long", 8},
};

TEST(DataTypeTest, EveryTypeHasItsCodeLetterNameAndWidth) {
    // The table has to cover every entry of kAllDataTypes, so a type added without a row fails
    // here before any of its lookups run.
    ASSERT_EQ(std::size(kAllDataTypes), std::size(kTypes));
    for (const TypeRow& row : kTypes) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(type_code(row.type), row.code);
        EXPECT_EQ(type_letter(row.type), row.letter);
        EXPECT_EQ(type_name(row.type), row.name);
        EXPECT_EQ(type_width(row.type), row.width);
        // The code and letter lookups must lead back to the same type, so each mapping works in
        // both directions.
        EXPECT_EQ(data_type_from_code(row.code), row.type);
        EXPECT_EQ(data_type_from_letter(row.letter), row.type);
    }
}

TEST(DataTypeTest, CodesAndLettersThatAreNotTypes) {
    // Codes in the gap between Double and Long (6, 7), just past Long (9), zero and values past a
    // byte all map to no type.
    for (const uint32_t code : {0u, 6u, 7u, 9u, 255u, 0x10000u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(data_type_from_code(code), std::nullopt);
    }
    // Letters are case-sensitive: the lowercase forms of real type letters are refused like any
    // other character.
    for (const char letter : {'b', 's', 'i', 'f', 'd', 'l', 'Q', '#', ' ', '\0'}) {
        EXPECT_EQ(data_type_from_letter(letter), std::nullopt) << letter;
    }
}

// --- Type strings ---------------------------------------------------------------------------

struct TypeOk {
    std::string_view text;
    DataType type;
    uint32_t count;
};

// A count, when present, follows "#". Blanks around the letter and around the count are trimmed, a
// missing count means 1, and a leading "+" and leading zeros are accepted. 16777216 is the largest
// count taken, since 16777217 is refused below.
const TypeOk kTypeStrings[] = {
    {"I#3", DataType::Int, 3},
    {"  F  ", DataType::Float, 1},
    {"I#+4", DataType::Int, 4},
    {"B", DataType::Byte, 1},
    {"S#16777216", DataType::Short, 16777216},
    {" D # 2 ", DataType::Double, 2},
    {"L#007", DataType::Long, 7},
    {"\u00a0L\u3000#\t12\n", DataType::Long, 12},  // Unicode white space is trimmed too
};

TEST(ParseTypeTest, AcceptsLettersWithOptionalCounts) {
    for (const TypeOk& c : kTypeStrings) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_type(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, (TypeSpec{c.type, c.count}));
    }
}

struct Refusal {
    std::string_view text;
    std::string_view message;
};

const Refusal kBadTypeStrings[] = {
    {"i", R"(schema parse error: unknown type letter "i")"},
    {"Q#2", R"(schema parse error: unknown type letter "Q")"},
    {"\u00e9", "schema parse error: unknown type letter \"\u00e9\""},
    {"IF", R"(schema parse error: type letter must be a single character, got "IF")"},
    {"", R"(schema parse error: type letter must be a single character, got "")"},
    {"  #3", R"(schema parse error: type letter must be a single character, got "")"},
    {"F/x", R"(schema parse error: type letter must be a single character, got "F/x")"},
    {"\xff", R"(schema parse error: type letter must be a single character, got "\xff")"},
    {"I#0", R"(schema parse error: array length must be > 0 (got "0"))"},
    {"I#+00", R"(schema parse error: array length must be > 0 (got "+00"))"},
    {"I#16777217", "schema parse error: array length 16777217 exceeds the maximum (16777216)"},
    {"I#4294967295", "schema parse error: array length 4294967295 exceeds the maximum (16777216)"},
    {"I#-4", R"(schema parse error: bad array length "-4": invalid digit found in string)"},
    {"I#", R"(schema parse error: bad array length "": cannot parse integer from empty string)"},
    {"I#  ", R"(schema parse error: bad array length "": cannot parse integer from empty string)"},
    {"I#+", R"(schema parse error: bad array length "+": invalid digit found in string)"},
    {"I#-", R"(schema parse error: bad array length "-": invalid digit found in string)"},
    {"I#3#4", R"(schema parse error: bad array length "3#4": invalid digit found in string)"},
    {"I#1 2", R"(schema parse error: bad array length "1 2": invalid digit found in string)"},
    {"I#4294967296",
     R"(schema parse error: bad array length "4294967296": number too large to fit in target type)"},
    // The first fault from the left is the one named: the value overflows before the "x".
    {"I#99999999999x",
     R"(schema parse error: bad array length "99999999999x": number too large to fit in target type)"},
};

TEST(ParseTypeTest, RefusalsCarryTheirExactMessages) {
    for (const Refusal& c : kBadTypeStrings) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_type(c.text);
        // ASSERT_FALSE stops the loop body on an unexpected success, so error() is never read from
        // a value that holds none.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind(), ErrorKind::SchemaParse);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

// --- Column lists ---------------------------------------------------------------------------

TEST(ParseColumnsTest, KeepsOrderSkipsBlankEntriesAndTrimsNames) {
    // Entries are split at commas and each entry at "/", with the name and the type trimmed.
    // Entries that are empty or all blank are skipped. "/B" is not blank, so it yields a column
    // with an empty name.
    const auto columns = parse_columns(" px/F, py/F,,pz / F#2 , \t,/B,");
    ASSERT_TRUE(columns) << columns.error().message();
    const std::vector<ColumnSpec> expected = {
        {"px", DataType::Float, 1},
        {"py", DataType::Float, 1},
        {"pz", DataType::Float, 2},
        {"", DataType::Byte, 1},
    };
    EXPECT_EQ(*columns, expected);

    // A list with nothing but blank entries is a success with no columns, not an error.
    for (const std::string_view blank : {"", " , ,", ","}) {
        const auto none = parse_columns(blank);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
}

// An entry without "/" has no type, and the message quotes its trimmed name ("b c"). Only the
// first "/" splits an entry, so "a/F/x" hands "F/x" to the type parser.
const Refusal kBadColumnLists[] = {
    {"px", R"(schema parse error: column "px" missing type)"},
    {"a/I,  b c  ", R"(schema parse error: column "b c" missing type)"},
    {"a/F/x", R"(schema parse error: type letter must be a single character, got "F/x")"},
    // The first faulty entry ends the parse, whatever follows.
    {"a/Q, b", R"(schema parse error: unknown type letter "Q")"},
    {"a/I#0,b/I#-1", R"(schema parse error: array length must be > 0 (got "0"))"},
};

TEST(ParseColumnsTest, FirstFaultyEntryFailsTheList) {
    for (const Refusal& c : kBadColumnLists) {
        SCOPED_TRACE(c.text);
        const auto columns = parse_columns(c.text);
        ASSERT_FALSE(columns);
        EXPECT_EQ(columns.error().message(), c.message);
    }
}

// --- Construction ---------------------------------------------------------------------------

TEST(SchemaTest, OffsetsAndRowSizeFollowColumnOrder) {
    // Offsets add up the byte widths in column order. x is 8 bytes at offset 0, y is 3 ints = 12
    // bytes at offset 8, and z is 1 byte at offset 20, giving a row size of 21.
    const std::vector<ColumnSpec> columns = {
        {"x", DataType::Double, 1}, {"y", DataType::Int, 3}, {"z", DataType::Byte, 0}};
    const Schema s = Schema::from_columns("pos", 7, 9, columns);
    EXPECT_EQ(s.name(), "pos");
    EXPECT_EQ(s.group(), 7);
    EXPECT_EQ(s.item(), 9);
    // The key puts the item in the low byte and the group above it: 7 * 256 + 9 = 1801.
    EXPECT_EQ(s.key(), 7u * 256 + 9);
    ASSERT_EQ(s.column_count(), 3u);
    EXPECT_EQ(s.entry(0), (SchemaEntry{"x", 0, 1, DataType::Double}));
    EXPECT_EQ(s.entry(1), (SchemaEntry{"y", 8, 3, DataType::Int}));
    EXPECT_EQ(s.entry(1).width(), 12u);
    EXPECT_EQ(s.entry(2), (SchemaEntry{"z", 20, 1, DataType::Byte}));  // count 0 is taken as 1
    EXPECT_EQ(s.row_size(), 21u);

    // The first two columns alone give 8 + 12 = 20 bytes per row.
    const Schema pair = Schema::from_columns("p", 0, 0, std::span(columns).first(2));
    EXPECT_EQ(pair.row_size(), 20u);
}

TEST(SchemaTest, RepeatedColumnNamesIndexTheLastOne) {
    // Duplicate names are kept as separate columns. Lookup by name returns the later index, and
    // each column still gets its own offset: the second "x" starts after 4 + 4 = 8 bytes.
    const std::vector<ColumnSpec> columns = {
        {"x", DataType::Int, 1}, {"y", DataType::Float, 1}, {"x", DataType::Short, 1}};
    const Schema s = Schema::from_columns("dup", 1, 1, columns);
    EXPECT_EQ(s.column_count(), 3u);
    EXPECT_EQ(s.find_column("x"), 2);
    EXPECT_EQ(s.require_column("y"), 1);
    EXPECT_EQ(s.entry(2).offset, 8u);
}

TEST(SchemaTest, RequireColumnNamesSchemaAndColumn) {
    const std::vector<ColumnSpec> columns = {{"pid", DataType::Int, 1}};
    const Schema s = Schema::from_columns("hits", 300, 31, columns);
    EXPECT_EQ(s.find_column("nope"), std::nullopt);
    const auto missing = s.require_column("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::UnknownColumn);
    EXPECT_EQ(missing.error().message(), R"(schema "hits" has no column "nope")");
}

TEST(SchemaTest, SizesSaturateInsteadOfWrapping) {
    // A width of 8 * 0xFFFFFFFF needs more than 32 bits. The entry's width reports the full 64-bit
    // value, while the next offset and the row size stop at 0xFFFFFFFF instead of wrapping to a
    // small number.
    const std::vector<ColumnSpec> columns = {{"a", DataType::Byte, 1},
                                             {"huge", DataType::Long, 0xFFFFFFFF},
                                             {"after", DataType::Int, 1}};
    const Schema s = Schema::from_columns("big", 1, 1, columns);
    EXPECT_EQ(s.entry(1).offset, 1u);
    EXPECT_EQ(s.entry(1).width(), 8ull * 0xFFFFFFFF);
    EXPECT_EQ(s.entry(2).offset, 0xFFFFFFFFu);
    EXPECT_EQ(s.row_size(), 0xFFFFFFFFu);
}

TEST(SchemaTest, ColumnsPastTheLimitAreDropped) {
    std::vector<ColumnSpec> columns;
    // Two columns past the limit. The lookups below follow from the kept count: the last kept
    // column is c65535 and c65536 is gone, so the limit is 65536.
    for (size_t i = 0; i < Schema::kMaxColumns + 2; ++i) {
        columns.push_back({fmt::format("c{}", i), DataType::Byte, 1});
    }
    const Schema s = Schema::from_columns("wide", 1, 1, columns);
    EXPECT_EQ(s.column_count(), Schema::kMaxColumns);
    // Every column is one byte, so the row size equals the number of kept columns.
    EXPECT_EQ(s.row_size(), Schema::kMaxColumns);
    EXPECT_EQ(s.find_column("c65535"), 65535);
    EXPECT_EQ(s.find_column("c65536"), std::nullopt);
}

TEST(SchemaTest, CopiesAreIndependent) {
    const std::vector<ColumnSpec> columns = {{"a", DataType::Int, 1}};
    Schema original = Schema::from_columns("s", 1, 2, columns);
    const Schema copy = original;
    // Assigning a new schema to the original must leave the copy's name and column index
    // untouched.
    original = Schema::from_columns("t", 3, 4, {});
    EXPECT_EQ(copy.name(), "s");
    EXPECT_EQ(copy.require_column("a"), 0);
    EXPECT_NE(copy, original);
}

// --- Text form ------------------------------------------------------------------------------

TEST(SchemaTextTest, WritesTheCompactForm) {
    const std::vector<ColumnSpec> hits = {{"pid", DataType::Int, 1}, {"chi2", DataType::Float, 2}};
    // The text form is "{name/group/item}" followed by "{column/letter,...}". A "#count" is
    // written only when the count is not 1.
    EXPECT_EQ(Schema::from_columns("hits", 300, 31, hits).to_text(),
              "{hits/300/31}{pid/I,chi2/F#2}");
    EXPECT_EQ(Schema::from_columns("empty", 0, 0, {}).to_text(), "{empty/0/0}{}");
    const std::vector<ColumnSpec> all = {{"b", DataType::Byte, 1},   {"s", DataType::Short, 16},
                                         {"i", DataType::Int, 1},    {"f", DataType::Float, 1},
                                         {"d", DataType::Double, 3}, {"l", DataType::Long, 1}};
    // 65535 and 255 are the largest group and item values that parse_text accepts back, since
    // 65536 and 256 are refused below.
    EXPECT_EQ(Schema::from_columns("a::b", 65535, 255, all).to_text(),
              "{a::b/65535/255}{b/B,s/S#16,i/I,f/F,d/D#3,l/L}");
}

TEST(SchemaTextTest, WrittenTextParsesBackToAnEqualSchema) {
    const std::vector<ColumnSpec> hits = {{"pid", DataType::Int, 1}, {"chi2", DataType::Float, 2}};
    const std::vector<ColumnSpec> all = {{"b", DataType::Byte, 1},   {"s", DataType::Short, 16},
                                         {"i", DataType::Int, 1},    {"f", DataType::Float, 1},
                                         {"d", DataType::Double, 3}, {"l", DataType::Long, 1}};
    // An empty name with no columns must round-trip as well.
    const Schema schemas[] = {
        Schema::from_columns("hits", 300, 31, hits),
        Schema::from_columns("", 0, 0, {}),
        Schema::from_columns("a::b", 65535, 255, all),
    };
    for (const Schema& s : schemas) {
        SCOPED_TRACE(s.to_text());
        const auto parsed = Schema::parse_text(s.to_text());
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, s);
        // After parsing, the row size is computed again from the columns, so it must agree with
        // the one built directly.
        EXPECT_EQ(parsed->row_size(), s.row_size());
    }
}

// The text schemas stored in the sample files written by the reference library.
TEST(SchemaTextTest, ReadsTheSampleFilesSchemas) {
    const auto event =
        Schema::parse_text("{bench::event/200/1}{run/I,evnum/L,nhits/S,ntracks/B,weight/F,beam/D}");
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->name(), "bench::event");
    EXPECT_EQ(event->key(), 200u * 256 + 1);
    // 4 + 8 + 2 + 1 + 4 + 8 = 27 bytes per row.
    EXPECT_EQ(event->row_size(), 4u + 8 + 2 + 1 + 4 + 8);
    EXPECT_EQ(event->require_column("beam"), 5);

    const auto hits =
        Schema::parse_text("{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D,mask/L}");
    ASSERT_TRUE(hits) << hits.error().message();
    // time follows id (4 bytes), sector (1), layer (2) and energy (4), so it starts at offset 11.
    EXPECT_EQ(hits->entry(4), (SchemaEntry{"time", 11, 1, DataType::Double}));

    const auto tracks =
        Schema::parse_text("{bench::tracks/200/3}{pid/I,charge/B,px/F,py/F,pz/F,chi2/D}");
    ASSERT_TRUE(tracks) << tracks.error().message();
    EXPECT_EQ(tracks->item(), 3);
    EXPECT_EQ(tracks->column_count(), 6u);
}

TEST(SchemaTextTest, ToleratesBlanksSignsAndTextAroundTheBlocks) {
    // Text outside the first two blocks is ignored, including a third block. The header is split
    // at "/" and each part is trimmed, so the name "a b" keeps its inner blank and "+12" and "07"
    // read as 12 and 7.
    const auto s = Schema::parse_text("junk{ a b / +12 / 07 }mid{ x / I#2 ,y/D}{ignored}tail");
    ASSERT_TRUE(s) << s.error().message();
    const std::vector<ColumnSpec> columns = {{"x", DataType::Int, 2}, {"y", DataType::Double, 1}};
    EXPECT_EQ(*s, Schema::from_columns("a b", 12, 7, columns));

    // A "{" inside a block is plain text; the first "}" ends the block.
    const auto nested = Schema::parse_text("{a{b/1/2}{x/F}");
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ(nested->name(), "a{b");

    // An empty name and an empty column block are both accepted.
    const auto bare = Schema::parse_text("{/0/0}{}");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name(), "");
    EXPECT_EQ(bare->column_count(), 0u);
}

// A text with no second "{" reports missing blocks, while a "{" with no "}" after it reports it as
// unterminated. The header splits at its first two "/" only, so "2/3" reaches the item parser and
// fails on its digits. Groups stop at 65535 and items at 255. Hex, minus signs and blank numbers
// are refused, and errors inside the column block are the ones parse_columns gives.
const Refusal kBadSchemaTexts[] = {
    {"{hits/300/31}", "schema parse error: schema text must have two {\u2026} blocks"},
    {"", "schema parse error: schema text must have two {\u2026} blocks"},
    {"hits/300/31 pid/I", "schema parse error: schema text must have two {\u2026} blocks"},
    {"}{a/1/2}", "schema parse error: schema text must have two {\u2026} blocks"},
    {"{a/1/2}{x/I", "schema parse error: unterminated `{` in schema text"},
    {"{a/1/2", "schema parse error: unterminated `{` in schema text"},
    {"{hits}{x/I}", "schema parse error: missing schema group"},
    {"{}{}", "schema parse error: missing schema group"},
    {"{hits/1}{x/I}", "schema parse error: missing schema item"},
    {"{hits/70000/1}{}",
     "schema parse error: bad schema group: number too large to fit in target type"},
    {"{hits/65536/1}{}",
     "schema parse error: bad schema group: number too large to fit in target type"},
    {"{hits/1/256}{}",
     "schema parse error: bad schema item: number too large to fit in target type"},
    {"{hits//1}{}", "schema parse error: bad schema group: cannot parse integer from empty string"},
    {"{hits/1/ }{}", "schema parse error: bad schema item: cannot parse integer from empty string"},
    {"{hits/-1/2}{}", "schema parse error: bad schema group: invalid digit found in string"},
    {"{hits/1/2/3}{}", "schema parse error: bad schema item: invalid digit found in string"},
    {"{hits/0x10/2}{}", "schema parse error: bad schema group: invalid digit found in string"},
    {"{h/1/2}{x}", R"(schema parse error: column "x" missing type)"},
    {"{h/1/2}{x/I#0}", R"(schema parse error: array length must be > 0 (got "0"))"},
};

TEST(SchemaTextTest, RefusalsCarryTheirExactMessages) {
    for (const Refusal& c : kBadSchemaTexts) {
        SCOPED_TRACE(c.text);
        const auto parsed = Schema::parse_text(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind(), ErrorKind::SchemaParse);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(SchemaTextTest, TruncatedTextsNeverParsePartially) {
    EXPECT_FALSE(Schema::parse_text(std::string_view{}));
    const std::string text = "{bench::hits/200/2}{id/I,sector/B,layer/S#4}";
    // Every prefix of a valid text, from empty up to one byte short, must fail. Each one lacks the
    // second block or its closing "}", so none of them may yield a schema built from part of the
    // columns.
    for (size_t n = 0; n < text.size(); ++n) {
        const auto parsed = Schema::parse_text(std::string_view(text).substr(0, n));
        EXPECT_FALSE(parsed) << n;
    }
}

// --- Text helpers ---------------------------------------------------------------------------

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
    // ASCII white space and Unicode spaces such as the no-break space (U+00A0), em space,
    // ideographic space and paragraph separator are all trimmed from both ends.
    EXPECT_EQ(trim_space(" \t\r\n\v\fa b\u00a0\u2003\u3000\u2029"), "a b");
    EXPECT_EQ(trim_space("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(trim_space(""), "");
    // Bytes that are not valid UTF-8 stop the trimming; they are never cut apart.
    EXPECT_EQ(trim_space(" \xc2"), "\xc2");
    // A lone byte 0xA0 is not the UTF-8 form of the no-break space (0xC2 0xA0), so it is kept and
    // trimming stops at it.
    EXPECT_EQ(trim_space("\xa0 x \xa0"), "\xa0 x \xa0");
    // Trimming from the left stops at the first invalid byte, while the right end still loses its
    // plain space.
    EXPECT_EQ(trim_space("\x80\x80\x80\x80 "), "\x80\x80\x80\x80");
}

TEST(TextTest, DecimalsAreUnsignedWithOptionalPlus) {
    // The second argument is an inclusive maximum. Going past it gives the same kIntTooLarge as a
    // 64-bit overflow. Only one leading "+" is allowed, and no blanks, so callers must trim first.
    EXPECT_EQ(parse_decimal("65535", 0xFFFF), 65535u);
    EXPECT_EQ(parse_decimal("+0", 0xFF), 0u);
    EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parse_decimal("18446744073709551616", UINT64_MAX), std::unexpected(kIntTooLarge));
    EXPECT_EQ(parse_decimal("65536", 0xFFFF), std::unexpected(kIntTooLarge));
    EXPECT_EQ(parse_decimal("5", 3), std::unexpected(kIntTooLarge));
    EXPECT_EQ(parse_decimal("", 9), std::unexpected(kIntEmpty));
    EXPECT_EQ(parse_decimal("++1", 9), std::unexpected(kIntInvalidDigit));
    EXPECT_EQ(parse_decimal(" 1", 9), std::unexpected(kIntInvalidDigit));
}

}  // namespace
}  // namespace brevla

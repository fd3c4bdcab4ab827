/*
 * Tests composite structures, whose data starts with a text format followed by fixed-size rows.
 * CompositeFormat::parse reads each lower-case letter b, s, i, f, d or l as a field of width 1, 2,
 * 4, 4, 8 or 8, placed at the running offset, skips every other byte, and fails with SchemaParse
 * if no field remains. from_stored parses the raw format bytes stored in a structure;
 * composite_view applies it to one Structure, and composite_by_id finds one in an event by group
 * and item. For a composite, rows = (data size − format length) / row size, and the division must
 * be exact.
 */
#include "event/composite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event/composite.hpp"
#include "support/event_bytes.hpp"

namespace brevla {
namespace {

using testing::Buffer;
using testing::ByteWriter;
using testing::EventBuilder;
using testing::StructureSpec;

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<CompositeField> fields;
    uint32_t row_size;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// One-letter names for the data types, so the tables below stay short.
constexpr DataType B = DataType::Byte, S = DataType::Short, I = DataType::Int, F = DataType::Float,
                   D = DataType::Double, L = DataType::Long;

// In "B3 i#2 Ls,F" only i and s are lower-case letters, so the fields are an int at 0 and a short
// at 4, and the row size is 6. The multibyte characters and the NUL in the next cases are skipped
// the same way.
const ParseCase kParseCases[] = {
    {"bifl", "bifl", {{0, B}, {1, I}, {5, F}, {9, L}}, 17},
    {"comma_separated", "b,s", {{0, B}, {1, S}}, 3},
    {"every_letter", "bsifdl", {{0, B}, {1, S}, {3, I}, {7, F}, {11, D}, {19, L}}, 27},
    {"single_double", "d", {{0, D}}, 8},
    {"repeats", "iii", {{0, I}, {4, I}, {8, I}}, 12},
    {"upper_case_digits_and_blanks_skipped", "B3 i#2 Ls,F", {{0, I}, {4, S}}, 6},
    {"non_ascii_skipped",
     "\xc3\xa9s\xe2\x82\xac"
     "b",
     {{0, S}, {2, B}},
     3},
    {"embedded_nul_skipped", std::string("i\0b", 3), {{0, I}, {4, B}}, 5},
};

class CompositeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CompositeParse, GivesFieldsAtRunningOffsets) {
    const auto format = CompositeFormat::parse(GetParam().text);
    ASSERT_TRUE(format) << format.error().message();
    EXPECT_EQ(format->fields, GetParam().fields);
    EXPECT_EQ(format->row_size, GetParam().row_size);
}

INSTANTIATE_TEST_SUITE_P(Formats, CompositeParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseErrorCase {
    const char* name;
    std::string text;
    const char* message;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) {
    *os << c.name;
}

const ParseErrorCase kParseErrors[] = {
    {"empty", "", "schema parse error: composite format \"\" has no fields"},
    {"upper_case", "BIFL", "schema parse error: composite format \"BIFL\" has no fields"},
    {"punctuation", "1, 2; #", "schema parse error: composite format \"1, 2; #\" has no fields"},
    {"quote_and_controls", "\"\\\n\t\x01",
     "schema parse error: composite format \"\\\"\\\\\\n\\t\\u{1}\" has no fields"},
    {"nul", std::string("\0", 1), "schema parse error: composite format \"\\u{0}\" has no fields"},
};

class CompositeParseError : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(CompositeParseError, IsASchemaParseErrorQuotingTheText) {
    const auto format = CompositeFormat::parse(GetParam().text);
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().kind(), ErrorKind::SchemaParse);
    EXPECT_EQ(format.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Formats, CompositeParseError, ::testing::ValuesIn(kParseErrors),
                         [](const auto& info) { return std::string(info.param.name); });

Buffer text_bytes(std::string_view s) {
    return Buffer(s.begin(), s.end());
}

TEST(CompositeFromStored, DropsTrailingNulPaddingOnly) {
    // The trailing NULs are dropped, leaving "bsd": 1 + 2 + 8 = 11 bytes per row.
    const auto padded = CompositeFormat::from_stored(text_bytes(std::string("bsd\0\0", 5)));
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->row_size, 11u);
    EXPECT_EQ(padded->fields.size(), 3u);
    // A NUL inside the text is kept and skipped like any other non-letter.
    const auto inner = CompositeFormat::from_stored(text_bytes(std::string("b\0i\0", 4)));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->row_size, 5u);
}

TEST(CompositeFromStored, RefusesWhatCannotBeAFormat) {
    EXPECT_FALSE(CompositeFormat::from_stored(text_bytes("BIFL")));
    // Once the trailing NULs are dropped nothing is left, which makes the same "no fields" case as
    // empty input.
    EXPECT_FALSE(CompositeFormat::from_stored(text_bytes(std::string("\0\0", 2))));
    EXPECT_FALSE(CompositeFormat::from_stored({}));
    EXPECT_FALSE(CompositeFormat::from_stored(text_bytes("bi\xff")));         // invalid byte
    EXPECT_FALSE(CompositeFormat::from_stored(text_bytes("bi\xc3")));         // cut sequence
    EXPECT_FALSE(CompositeFormat::from_stored(text_bytes("b\xed\xa0\x80")));  // surrogate
    // A valid two-byte sequence after the letter is accepted and skipped.
    EXPECT_TRUE(CompositeFormat::from_stored(text_bytes("b\xc3\xa9")));
}

// Two rows of "bsd": (byte, short, double) little-endian, 11 bytes each.
Buffer bsd_rows() {
    // Each row is 1 + 2 + 8 = 11 bytes, so the two rows take 22 bytes.
    return ByteWriter().i8(-3).i16(1000).f64(2.5).i8(4).i16(-2).f64(-0.125).take();
}

// When present is false, rows and row_bytes are not checked.
struct LookupCase {
    const char* name;
    Buffer event;
    bool present;
    uint32_t rows = 0;
    Buffer row_bytes = {};
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr uint16_t kGroup = 300;
constexpr uint8_t kItem = 7;

// The last argument of composite appears to be the format's stored length. With 4, "bsd" is
// followed by one byte of padding, which the "padded" case relies on.
std::vector<LookupCase> lookup_cases() {
    const Buffer rows = bsd_rows();
    // 23 bytes of rows does not divide by 11, which is used by "rows_do_not_divide".
    Buffer rows_plus_one = rows;
    rows_plus_one.push_back(0);
    const Buffer header_only = EventBuilder().build();
    return {
        {"padded_format_two_rows", EventBuilder().composite(kGroup, kItem, "bsd", rows, 4).build(),
         true, 2, rows},
        {"unpadded_format", EventBuilder().composite(kGroup, kItem, "bsd", rows).build(), true, 2,
         rows},
        {"no_rows", EventBuilder().composite(kGroup, kItem, "bsd", {}, 4).build(), true, 0, {}},
        {"after_other_structures",
         EventBuilder()
             .bank(kGroup, kItem + 1, Buffer(3, 1))
             .composite(kGroup + 1, kItem, "i", Buffer(4, 2))
             .composite(kGroup, kItem, "bsd", rows)
             .build(),
         true, 2, rows},
        {"bank_of_same_id_passed_over",
         EventBuilder()
             .bank(kGroup, kItem, Buffer(11, 9))
             .composite(kGroup, kItem, "bsd", rows, 4)
             .build(),
         true, 2, rows},
        {"rows_do_not_divide",
         EventBuilder().composite(kGroup, kItem, "bsd", rows_plus_one, 4).build(), false},
        {"upper_case_format", EventBuilder().composite(kGroup, kItem, "BIFL", rows).build(), false},
        {"invalid_utf8_format",
         EventBuilder().composite(kGroup, kItem, "bs\xff", Buffer(6, 0)).build(), false},
        {"format_longer_than_data",
         EventBuilder()
             .structure(StructureSpec{kGroup, kItem, 11, text_bytes("bsd"), 4, std::nullopt})
             .build(),
         false},
        {"first_candidate_malformed",
         EventBuilder()
             .composite(kGroup, kItem, "BSD", rows)
             .composite(kGroup, kItem, "bsd", rows)
             .build(),
         false},
        {"only_a_bank_of_that_id", EventBuilder().bank(kGroup, kItem, rows).build(), false},
        {"absent", EventBuilder().composite(kGroup, kItem + 1, "bsd", rows).build(), false},
        {"truncated_event",
         EventBuilder().composite(kGroup, kItem, "bsd", rows).truncate(16 + 8 + 3 + 21).build(),
         false},
        {"beyond_event_length",
         EventBuilder().event_length(16 + 8).composite(kGroup, kItem, "bsd", rows).build(), false},
        {"header_only", header_only, false},
        {"fifteen_bytes", Buffer(header_only.begin(), header_only.begin() + 15), false},
    };
}

class CompositeLookup : public ::testing::TestWithParam<LookupCase> {};

// Besides the values, the test checks that the data span lies inside the event buffer, so nothing
// is copied.
TEST_P(CompositeLookup, FindsTheFirstWellFormedCompositeOrNothing) {
    const LookupCase& c = GetParam();
    const auto view = composite_by_id(c.event, kGroup, kItem);
    ASSERT_EQ(view.has_value(), c.present);
    if (!c.present) return;
    EXPECT_EQ(view->rows, c.rows);
    EXPECT_EQ(view->row_size(), 11u);
    EXPECT_EQ(view->format.fields, (std::vector<CompositeField>{{0, B}, {1, S}, {3, D}}));
    EXPECT_EQ(Buffer(view->data.begin(), view->data.end()), c.row_bytes);
    EXPECT_GE(view->data.data(), c.event.data());
    EXPECT_LE(view->data.data() + view->data.size(), c.event.data() + c.event.size());
}

INSTANTIATE_TEST_SUITE_P(Events, CompositeLookup, ::testing::ValuesIn(lookup_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompositeView, TwentySixBytesAfterAFourByteFormatAreTwoRows) {
    // 26 bytes with a 4-byte format leaves 22 bytes of rows, which is 2 rows of 11 starting at
    // offset 4.
    Buffer data = text_bytes(std::string("bsd\0", 4));
    data.resize(26, 0x5a);
    const Structure s{1, 1, 11, 4, 26, data};
    const auto view = composite_view(s);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rows, 2u);
    EXPECT_EQ(view->data.data(), data.data() + 4);
    EXPECT_EQ(view->data.size(), 22u);

    data.push_back(0);
    // 27 − 4 = 23 bytes of rows does not divide by 11, so the view is refused.
    EXPECT_FALSE(composite_view(Structure{1, 1, 11, 4, 27, data}));
}

TEST(CompositeView, AnOrdinaryBankIsNoComposite) {
    const Buffer data(8, 0);
    // A format length of 0 means the structure holds no format, so it is not a composite.
    EXPECT_FALSE(composite_view(Structure{1, 1, 11, 0, 8, data}));
}

}  // namespace
}  // namespace brevla

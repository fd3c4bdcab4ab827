// Tag registry: name validation, insertion order and the "name=bit" line form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tag/registry.hpp"

namespace brevla {
namespace {

// Copies the registry's entries in iteration order into a vector, so whole contents and order can
// be compared at once.
std::vector<TagEntry> entries_of(const TagRegistry& registry) {
    return {registry.begin(), registry.end()};
}

// Inserting a name again replaces its bit but keeps its first position, so "good" stays first with
// bit 5.
TEST(TagRegistryTest, InsertKeepsFirstPositionAndReplacesTheBit) {
    TagRegistry registry;
    EXPECT_TRUE(registry.empty());
    ASSERT_TRUE(registry.insert("good", 3));
    ASSERT_TRUE(registry.insert("other", 3));  // bits may repeat
    ASSERT_TRUE(registry.insert("good", 5));
    // 4000000000 fits in a u32, and insert does not require the bit to be below 32.
    ASSERT_TRUE(registry.insert("wide", 4000000000u));  // bits are not checked against 32
    EXPECT_EQ(entries_of(registry),
              (std::vector<TagEntry>{{"good", 5}, {"other", 3}, {"wide", 4000000000u}}));
    EXPECT_EQ(registry.bit("good"), 5u);
    // bit returns an optional: the stored bit, or nullopt for a name never inserted.
    EXPECT_EQ(registry.bit("missing"), std::nullopt);
}

struct NameCase {
    std::string_view name;
    std::string_view message;  // empty when the name is accepted
};

const NameCase kNames[] = {
    {"electron", ""},
    {"two words", ""},
    {"\u00fcber-tag", ""},
    {"a\tb", ""},  // inner white space other than line breaks is fine
    {"", R"(invalid tag name "": a tag name cannot be empty)"},
    {"a=b",
     "invalid tag name \"a=b\": a tag name cannot contain '=' \u2014 it separates the name from "
     "the bit"},
    // "=" is checked before line breaks and white space.
    {" a=\n",
     "invalid tag name \" a=\\n\": a tag name cannot contain '=' \u2014 it separates the name "
     "from the bit"},
    {"a\nb",
     "invalid tag name \"a\\nb\": a tag name cannot contain a line break \u2014 one entry is one "
     "line"},
    {"a\rb",
     "invalid tag name \"a\\rb\": a tag name cannot contain a line break \u2014 one entry is one "
     "line"},
    {"line\n",
     "invalid tag name \"line\\n\": a tag name cannot contain a line break \u2014 one entry is one "
     "line"},
    {"trailing ",
     "invalid tag name \"trailing \": a tag name cannot start or end with whitespace \u2014 it is "
     "trimmed when read"},
    {"\tleading",
     "invalid tag name \"\\tleading\": a tag name cannot start or end with whitespace \u2014 it "
     "is trimmed when read"},
    {"nbsp\u00a0",
     "invalid tag name \"nbsp\u00a0\": a tag name cannot start or end with whitespace \u2014 it "
     "is trimmed when read"},
    {" ",
     "invalid tag name \" \": a tag name cannot start or end with whitespace \u2014 it is trimmed "
     "when read"},
    // Stored text ends at its first NUL, so such a name would cut off every later entry.
    {std::string_view("a\0b", 3),
     "invalid tag name \"a\\u{0}b\": a tag name cannot contain a NUL character \u2014 the stored "
     "text ends at the first NUL"},
    // A name that is not UTF-8 would make the whole stored registry unreadable.
    {"bad\xff",
     "invalid tag name \"bad\\xff\": a tag name must be valid UTF-8 \u2014 the registry is stored "
     "as text"},
};

// Each case first inserts "kept" at bit 1, so a refusal can be shown to leave earlier entries
// untouched. name_refusal is the check on its own: nullopt for an accepted name, otherwise the
// same reason insert reports.
TEST(TagRegistryTest, NamesAreValidatedWithExactReasons) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.name);
        TagRegistry registry;
        ASSERT_TRUE(registry.insert("kept", 1));
        const auto inserted = registry.insert(c.name, 7);
        if (c.message.empty()) {
            ASSERT_TRUE(inserted) << inserted.error().message();
            EXPECT_EQ(registry.bit(c.name), 7u);
            EXPECT_EQ(TagRegistry::name_refusal(c.name), std::nullopt);
        } else {
            ASSERT_FALSE(inserted);
            EXPECT_EQ(inserted.error().kind(), ErrorKind::InvalidTagName);
            EXPECT_EQ(inserted.error().message(), c.message);
            EXPECT_EQ(entries_of(registry), (std::vector<TagEntry>{{"kept", 1}}));
            // as<err::InvalidTagName>() gives typed access to the error. Its name field holds the
            // raw refused name, not the escaped form shown in the message.
            const auto* error = inserted.error().as<err::InvalidTagName>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->name, c.name);
            EXPECT_EQ(TagRegistry::name_refusal(c.name), error->reason);
        }
    }
}

// to_text writes one "name=bit" line per entry in insertion order, each ending in a line feed, and
// an empty registry writes nothing. Parsing that text back gives an equal registry.
TEST(TagRegistryTest, WritesOneLinePerEntry) {
    TagRegistry registry;
    EXPECT_EQ(registry.to_text(), "");
    ASSERT_TRUE(registry.insert("b", 0));
    // 4294967295 is the u32 maximum and is written out in full decimal.
    ASSERT_TRUE(registry.insert("a", 4294967295u));
    ASSERT_TRUE(registry.insert("c d", 31));
    EXPECT_EQ(registry.to_text(), "b=0\na=4294967295\nc d=31\n");
    EXPECT_EQ(TagRegistry::parse_text(registry.to_text()), registry);
}

struct LinesCase {
    std::string_view name;
    std::string_view text;
    std::vector<TagEntry> expected;
};

// parse_text never fails; it drops lines it cannot read. In the first case, "a=1\r\n" loses its
// CR, "b = 2" and "  c=+3  " are trimmed and accept a leading plus, while "bad" (no '='), "d=-1",
// "e=x" and "=4" (empty name) are dropped.
const LinesCase kLines[] = {
    {"malformed lines dropped",
     "a=1\r\nb = 2\n\n  c=+3  \nbad\nd=-1\ne=x\n=4",
     {{"a", 1}, {"b", 2}, {"c", 3}}},
    {"later line replaces the bit in place", "x=1\ny=2\nx=9\n", {{"x", 9}, {"y", 2}}},
    {"u32 bounds",
     "max=4294967295\nover=4294967296\nhuge=99999999999999999999999\n",
     {{"max", 4294967295u}}},
    {"value text must be a whole number", "a=1=2\nb=1 2\nc=0x1\nd=+\ne=\nf=07\n", {{"f", 7}}},
    {"name taken before the first equals sign", " spaced name  =  5 \n", {{"spaced name", 5}}},
    {"lone carriage return is not a line break", "a=1\rb=2\n", {}},
    {"no final line feed", "z=3", {{"z", 3}}},
    {"empty", "", {}},
    {"only blank lines", "\n\r\n  \n", {}},
    {"Unicode white space trimmed", "\u3000k\u00a0=\u20031\n", {{"k", 1}}},
    {"bytes that are not UTF-8 drop their line", "ok=1\nbad\xff=2\n", {{"ok", 1}}},
};

// Each case is compared as an ordered entry list, so both the kept lines and their order are
// checked.
TEST(TagRegistryTest, ParsesTheLineFormForgivingly) {
    for (const LinesCase& c : kLines) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entries_of(TagRegistry::parse_text(c.text)), c.expected);
    }
}

// A prefix of at least 7 bytes holds "alpha=1", which parses even without a line feed. A cut
// inside "beta=22" can still yield a shorter valid bit such as beta=2, so only the first entry and
// the upper bound are checked.
TEST(TagRegistryTest, TruncatedTextsKeepTheCompleteLines) {
    const std::string text = "alpha=1\nbeta=22\n";
    for (size_t n = 0; n <= text.size(); ++n) {
        const TagRegistry registry = TagRegistry::parse_text(std::string_view(text).substr(0, n));
        if (n >= 7) {
            ASSERT_GE(registry.size(), 1u);
            EXPECT_EQ(registry.entries()[0], (TagEntry{"alpha", 1}));
        }
        EXPECT_LE(registry.size(), 2u);
    }
}

}  // namespace
}  // namespace brevla

// The dictionary's lookups, replacement rules and limit, and the JSON schema form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/utf8.hpp"
#include "schema/dict.hpp"
#include "schema/types.hpp"

namespace brevla {
namespace {

// Builds a schema with one Int column "x" of count 1, so the Dict tests vary only name, group and
// item. The key the tests expect is group * 256 + item; for example, group 10 and item 1 give
// 2561.
Schema make(std::string name, uint16_t group, uint8_t item) {
    const std::vector<ColumnSpec> columns = {{"x", DataType::Int, 1}};
    return Schema::from_columns(std::move(name), group, item, columns);
}

// --- Dictionary -----------------------------------------------------------------------------

TEST(DictTest, EmptyDictionaryFindsNothing) {
    // A default Dict answers every lookup (by name, by group and item, by raw key) with nullptr.
    // require turns the miss into an UnknownSchema error instead of a null pointer.
    const Dict dict;
    EXPECT_TRUE(dict.empty());
    EXPECT_EQ(dict.get("a"), nullptr);
    EXPECT_EQ(dict.find(0, 0), nullptr);
    // 0xFFFFFF is the largest key a u16 group and u8 item can form (65535 * 256 + 255), and even
    // it finds nothing in an empty dictionary.
    EXPECT_EQ(dict.find_key(0xFFFFFF), nullptr);
    const auto missing = dict.require("REC::Particle");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::UnknownSchema);
    EXPECT_EQ(missing.error().message(), R"(schema "REC::Particle" not found in dictionary)");
}

TEST(DictTest, FindsSchemasByNameAndByKeyInIdOrder) {
    Dict dict;
    // On success try_add yields a pointer to the stored schema, so the caller can read back what
    // was kept.
    const auto added = dict.try_add(make("b", 20, 2));
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)->name(), "b");
    // Ids follow insertion order, not key order. "b" was added first and gets id 0; "a" gets id 1,
    // as checked below.
    ASSERT_TRUE(dict.try_add(make("a", 10, 1)));
    // Group 65535 and item 255 form the largest possible key, 0xFFFFFF, so lookups at the top of
    // the key range are covered.
    ASSERT_TRUE(dict.try_add(make("top", 65535, 255)));

    EXPECT_EQ(dict.size(), 3u);
    EXPECT_EQ(dict.id_of("a"), 1);
    EXPECT_EQ(dict.get("a")->key(), 10u * 256 + 1);
    EXPECT_EQ(dict.require("b").value()->group(), 20);
    EXPECT_EQ(dict.find(10, 1)->name(), "a");
    EXPECT_EQ(dict.find(65535, 255)->name(), "top");
    EXPECT_EQ(dict.find(10, 2), nullptr);          // inside the table, empty slot
    EXPECT_EQ(dict.find_key(0x1000000), nullptr);  // past any key

    std::vector<std::string> order;
    // Iteration yields schemas in id order, which is insertion order ("b", "a", "top") even though
    // their keys ascend as a, b, top. schema(i) indexes by the same id.
    for (const Schema& s : dict)
        order.push_back(s.name());
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "top"}));
    EXPECT_EQ(dict.schema(2).name(), "top");
}

// A name that is already present keeps its id and count but takes the new group, item and columns.
// The key it had before still resolves to it.
TEST(DictTest, SameNameReplacesAndTheOldKeyStillFindsIt) {
    Dict dict;
    ASSERT_TRUE(dict.try_add(make("other", 1, 1)));
    ASSERT_TRUE(dict.try_add(make("hits", 300, 31)));
    // One Double column of count 2 gives a row size of 16, that is 2 values of 8 bytes.
    const std::vector<ColumnSpec> columns = {{"y", DataType::Double, 2}};
    const auto replaced = dict.try_add(Schema::from_columns("hits", 300, 32, columns));
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)->item(), 32);

    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.id_of("hits"), 1);
    EXPECT_EQ(dict.get("hits")->item(), 32);
    EXPECT_EQ(dict.get("hits")->row_size(), 16u);
    // These are pointer comparisons, so both the new key 300/32 and the old key 300/31 lead to the
    // very same stored Schema object.
    EXPECT_EQ(dict.find(300, 32), dict.get("hits"));
    EXPECT_EQ(dict.find(300, 31), dict.get("hits"));
    EXPECT_EQ(dict.find(1, 1)->name(), "other");
}

// Different names never replace each other, even with equal keys. Both get ids, but the key lookup
// returns the one added later, while each name still reports key 5 * 256 + 5 = 1285.
TEST(DictTest, SameKeyUnderTwoNamesFindsTheLaterByKey) {
    Dict dict;
    ASSERT_TRUE(dict.try_add(make("first", 5, 5)));
    ASSERT_TRUE(dict.try_add(make("second", 5, 5)));
    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.find(5, 5)->name(), "second");
    EXPECT_EQ(dict.get("first")->key(), 5u * 256 + 5);
    EXPECT_EQ(dict.get("second")->key(), 5u * 256 + 5);
}

TEST(DictTest, RefusesTheSchemaAfterTheLastIdButStillReplaces) {
    Dict dict;
    // Fills every id from 0 to kMaxSchemas - 1 using key = counter. For example, counter 65535
    // gives group 255 and item 255, which is key 255 * 256 + 255 = 65535.
    for (uint32_t key = 0; key < Dict::kMaxSchemas; ++key) {
        ASSERT_TRUE(dict.try_add(make(fmt::format("s{}", key), static_cast<uint16_t>(key / 256),
                                      static_cast<uint8_t>(key % 256))));
    }
    EXPECT_EQ(dict.size(), 65536u);
    // The last id is as findable by key as any other.
    EXPECT_EQ(dict.get("s65535")->key(), 65535u);
    EXPECT_EQ(dict.find_key(65535)->name(), "s65535");
    EXPECT_EQ(dict.find_key(65534)->name(), "s65534");

    // The name contains quotes so the refusal message is shown to escape them: each " in the name
    // appears as \" inside the quoted name.
    const auto refused = dict.try_add(make("one \"more\"", 400, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::SchemaParse);
    EXPECT_EQ(refused.error().message(),
              "schema parse error: dictionary exceeds 65536 schemas: a schema id is a u16, so "
              "there is none left to assign to \"one \\\"more\\\"\"");
    // A refused add changes nothing: the size stays at the limit and neither the name nor key
    // 400/1 becomes findable.
    EXPECT_EQ(dict.size(), 65536u);
    EXPECT_EQ(dict.get("one \"more\""), nullptr);
    EXPECT_EQ(dict.find(400, 1), nullptr);

    // Replacing an existing name needs no new id, so it still succeeds when all ids are taken, and
    // key 400/1 now finds "s7".
    const auto replaced = dict.try_add(make("s7", 400, 1));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(dict.find(400, 1)->name(), "s7");
    EXPECT_EQ(dict.size(), 65536u);
}

// --- JSON form ------------------------------------------------------------------------------

// As stored in the sample files written by the reference library.
constexpr std::string_view kSampleHitsJson =
    R"({ "name": "bench::hits", "group": 200, "item": 2, "info": " ","entries": [ )"
    R"({"name":"id", "type":"I", "info":" "},{"name":"sector", "type":"B", "info":" "},)"
    R"({"name":"layer", "type":"S", "info":" "},{"name":"energy", "type":"F", "info":" "},)"
    R"({"name":"time", "type":"D", "info":" "},{"name":"mask", "type":"L", "info":" "}] })";

// The JSON form with ignored "info" strings must give the same Schema value as the compact text
// form "{name/group/item}{column/type,...}", with type letters I, B, S, F, D and L in both.
TEST(SchemaJsonTest, ReadsTheSampleFilesForm) {
    const auto s = Schema::parse_json(kSampleHitsJson);
    ASSERT_TRUE(s) << s.error().message();
    const auto text =
        Schema::parse_text("{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D,mask/L}");
    ASSERT_TRUE(text);
    EXPECT_EQ(*s, *text);
}

struct JsonOk {
    std::string_view name;
    std::string_view json;
};

// All four texts describe one schema: "hits", group 300, item 31, pid as Int with count 1, chi2 as
// Float with count 2 ("F#2"). Array forms list name, group, item, entries, and each entry as name,
// type. Spaces inside a type string such as " F # 2 " are tolerated.
const JsonOk kEquivalentJson[] = {
    {"object", R"({"name":"hits","group":300,"item":31,"entries":[{"name":"pid","type":"I"},)"
               R"({"name":"chi2","type":"F#2"}]})"},
    {"any key order, extra keys of any shape",
     R"({"entries":[{"type":"I","name":"pid"},{"x":[1,{"a":null}],"type":" F # 2 ",)"
     R"("name":"chi2"}],"item":31,"info":{"k":[true,false,1.5e3]},"group":300,"name":"hits"})"},
    {"arrays in place of objects", R"(["hits",300,31,[["pid","I"],{"type":"F#2","name":"chi2"}]])"},
    {"white space around",
     " \n\t{\"name\":\"hits\",\"group\":300,\"item\":31,\"entries\":"
     "[[\"pid\",\"I\"],[\"chi2\",\"F#2\"]]}\r\n "},
};

TEST(SchemaJsonTest, AcceptsObjectAndArrayForms) {
    const std::vector<ColumnSpec> columns = {{"pid", DataType::Int, 1},
                                             {"chi2", DataType::Float, 2}};
    const Schema expected = Schema::from_columns("hits", 300, 31, columns);
    for (const JsonOk& c : kEquivalentJson) {
        SCOPED_TRACE(c.name);
        const auto s = Schema::parse_json(c.json);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s, expected);
    }
    // An empty name, group and item 0 and no entries are all accepted, which gives a schema with
    // zero columns.
    const auto empty = Schema::parse_json(R"({"name":"","group":0,"item":0,"entries":[]})");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->column_count(), 0u);
}

struct JsonRefusal {
    std::string_view name;
    std::string_view json;
    std::string_view fragment;  // the JSON reader's description must contain this
};

// Each text must be refused as SchemaParse carrying the reader's description. In "trailing
// characters", the stray x sits at column 14 counted from 1: the array takes columns 1 to 12, then
// a space at 13.
const JsonRefusal kBadJson[] = {
    {"missing item", R"({"name":"a","group":1,"entries":[]})", "missing field `item` at line 1"},
    {"missing entry type", R"({"name":"a","group":1,"item":2,"entries":[{"name":"x"}]})",
     "missing field `type`"},
    {"duplicate key", R"({"name":"a","name":"b","group":1,"item":2,"entries":[]})",
     "duplicate field `name`"},
    {"duplicate entry key", R"(["a",1,2,[{"name":"x","type":"I","type":"F"}]])",
     "duplicate field `type`"},
    {"group out of range", R"({"name":"a","group":70000,"item":2,"entries":[]})",
     "invalid value: integer `70000`, expected u16"},
    {"negative group", R"({"name":"a","group":-1,"item":2,"entries":[]})",
     "invalid value: integer `-1`, expected u16"},
    {"item out of range", R"({"name":"a","group":1,"item":256,"entries":[]})",
     "invalid value: integer `256`, expected u8"},
    {"fractional item", R"({"name":"a","group":1,"item":2.5,"entries":[]})",
     "invalid type: floating point `2.5`, expected u8"},
    {"group as text", R"({"name":"a","group":"1","item":2,"entries":[]})",
     R"(invalid type: string "1", expected u16)"},
    {"name as number", R"({"name":5,"group":1,"item":2,"entries":[]})",
     "invalid type: integer `5`, expected a string"},
    {"type as null", R"({"name":"a","group":1,"item":2,"entries":[{"name":"x","type":null}]})",
     "invalid type: null, expected a string"},
    {"entries as object", R"({"name":"a","group":1,"item":2,"entries":{}})",
     "invalid type: map, expected a sequence"},
    {"entry as string", R"({"name":"a","group":1,"item":2,"entries":["x/I"]})",
     R"(invalid type: string "x/I", expected struct JsonEntry)"},
    {"short array form", R"(["a",1,2])", "invalid length 3, expected struct JsonSchema with 4"},
    {"long entry array", R"(["a",1,2,[["x","I","y"]]])",
     "invalid length 3, expected struct JsonEntry with 2"},
    {"top level boolean", "true", "invalid type: boolean `true`, expected struct JsonSchema"},
    {"trailing characters", R"(["a",1,2,[]] x)", "line 1, column 14"},
    {"two values", R"(["a",1,2,[]] ["a",1,2,[]])", "expected end of input"},
    {"syntax error", R"({"name":"a",})", "syntax error"},
    {"empty text", "", "unexpected end of input"},
    {"truncated", R"({"name":"a","group":1,"item":2,"entries":[{"name":"x")", "syntax error"},
    {"comment", "/* c */ [\"a\",1,2,[]]", "syntax error"},
    // The reader quotes the input; bytes that are not UTF-8 are shown escaped.
    {"invalid UTF-8", "[\"a\xff\",1,2,[]]", R"(ill-formed UTF-8 byte; last read: '"a\xff')"},
    // Every JSON-level fault wins over a bad type string met earlier.
    {"bad type then JSON fault", R"(["a",1,2,[["x","Q"],["y"]]])",
     "invalid length 1, expected struct JsonEntry with 2"},
};

// Besides kind, prefix and fragment, the message must be valid UTF-8 even when the input was not,
// because the reader shows a bad byte escaped, such as \xff.
TEST(SchemaJsonTest, JsonFaultsAreInvalidSchemaJson) {
    static constexpr std::string_view kPrefix = "schema parse error: invalid schema JSON: ";
    for (const JsonRefusal& c : kBadJson) {
        SCOPED_TRACE(c.name);
        const auto s = Schema::parse_json(c.json);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), ErrorKind::SchemaParse);
        const std::string message = s.error().message();
        EXPECT_TRUE(message.starts_with(kPrefix)) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        EXPECT_TRUE(is_valid_utf8(message)) << message;
    }
}

TEST(SchemaJsonTest, DescriptionsNameLineAndColumn) {
    const auto missing =
        Schema::parse_json("{\n  \"name\": \"a\",\n  \"group\": 1,\n  \"entries\": []\n}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "schema parse error: invalid schema JSON: missing field `item` at line 5, column 1");

    // A value outside the u16 range is reported with the position of that number in the text.
    const auto range = Schema::parse_json(R"({"name":"a","group":70000,"item":2,"entries":[]})");
    ASSERT_FALSE(range);
    EXPECT_NE(range.error().message().find("expected u16 at line 1, column 2"), std::string::npos)
        << range.error().message();
}

// With no JSON-level fault, the type-string error is passed through with its own message, without
// the "invalid schema JSON" prefix. It names "Q", the bad letter in the second entry.
TEST(SchemaJsonTest, BadTypeStringsKeepTheirOwnMessage) {
    const auto s = Schema::parse_json(R"(["a",1,2,[["x","I"],["y","Q"],["z","I#0"]]])");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), R"(schema parse error: unknown type letter "Q")");
}

// 100000 nested arrays under an ignored key must end in a recursion-limit error rather than a
// stack overflow. 100 levels must still parse, so the limit lies between those depths.
TEST(SchemaJsonTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep = R"({"name":"a","group":1,"item":2,"entries":[],"x":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}";
    const auto s = Schema::parse_json(deep);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("recursion limit exceeded at line 1"), std::string::npos)
        << s.error().message();

    const std::string shallow = R"({"name":"a","group":1,"item":2,"entries":[],"x":)" +
                                std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(Schema::parse_json(shallow));
}

// Every proper prefix of the sample, from empty to one byte short, must fail as SchemaParse. The
// full text is accepted in ReadsTheSampleFilesForm.
TEST(SchemaJsonTest, EveryTruncationOfAValidTextFails) {
    // A default string_view, with no data and size 0, is refused like empty text.
    EXPECT_FALSE(Schema::parse_json(std::string_view{}));
    for (size_t n = 0; n < kSampleHitsJson.size(); ++n) {
        const auto s = Schema::parse_json(kSampleHitsJson.substr(0, n));
        ASSERT_FALSE(s) << n;
        EXPECT_EQ(s.error().kind(), ErrorKind::SchemaParse);
    }
}

}  // namespace
}  // namespace brevla

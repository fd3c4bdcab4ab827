// The dictionary record's events and the trailer's index event, byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "event/event.hpp"
#include "write/meta.hpp"

namespace brevla {
namespace {

// The structures of a standard event, as (group, item, type, data) in order.
struct Found {
    // Group, item, type and data text of one structure, compared as a whole through the defaulted
    // ==.
    uint16_t group;
    uint8_t item;
    uint8_t type;
    std::string data;
    bool operator==(const Found&) const = default;
};

// Checks the 16-byte event header (magic, a size equal to the event's size, and a zero word), then
// collects every structure, each of which must have no format text.
std::vector<Found> structures(const ByteBuffer& event) {
    EXPECT_EQ(read_u32(event, 0), kEventMagic);
    EXPECT_EQ(read_u32(event, 4), event.size());
    EXPECT_EQ(read_u32(event, 8), 0u);
    std::vector<Found> out;
    for (const Structure& s : StructureIter(Bytes(event))) {
        EXPECT_EQ(s.format_length, 0);
        out.push_back({s.group, s.item, s.type, std::string(s.data.begin(), s.data.end())});
    }
    return out;
}

TEST(DictionaryEvents, SchemasThenTagsThenConfiguration) {
    Dict dict;
    ASSERT_TRUE(dict.try_add(*Schema::parse_text("{a::one/300/1}{x/I}")));
    ASSERT_TRUE(dict.try_add(*Schema::parse_text("{a::two/300/2}{y/F#3,z/B}")));
    TagRegistry tags;
    ASSERT_TRUE(tags.insert("dvcs", 0));
    ASSERT_TRUE(tags.insert("elastic", 3));
    const auto events = dictionary_events(dict, tags, {{"run", "5036"}});
    ASSERT_EQ(events.size(), 4u);
    // Each schema gets its own event as group 120, item 2, type 11, holding the schema text, in
    // the order they were added.
    EXPECT_EQ(structures(events[0]), (std::vector<Found>{{120, 2, 11, "{a::one/300/1}{x/I}"}}));
    EXPECT_EQ(structures(events[1]),
              (std::vector<Found>{{120, 2, 11, "{a::two/300/2}{y/F#3,z/B}"}}));
    // Tags form a single item 3 event of "name=value" lines, each ending in a newline.
    EXPECT_EQ(structures(events[2]), (std::vector<Found>{{120, 3, 11, "dvcs=0\nelastic=3\n"}}));
    // 39 bytes: the 16-byte event header, then two structures of 8 header bytes each with "run"
    // (3) and "5036" (4), with no padding between them.
    EXPECT_EQ(events[3].size(), 16u + 8 + 3 + 8 + 4);
    EXPECT_EQ(structures(events[3]),
              (std::vector<Found>{{32555, 1, 6, "run"}, {32555, 2, 6, "5036"}}));

    // No tag names, no tag event; empty texts make empty banks.
    const auto plain = dictionary_events(Dict{}, TagRegistry{}, {{"", ""}});
    // A single configuration pair yields one event even when both texts are empty, while an empty
    // configuration yields no events at all.
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(structures(plain[0]), (std::vector<Found>{{32555, 1, 6, ""}, {32555, 2, 6, ""}}));
    EXPECT_TRUE(dictionary_events(Dict{}, TagRegistry{}, {}).empty());
}

TEST(DictionaryEvents, MetaEventOfAHundredByteText) {
    const ByteBuffer event = build_meta_event(kTextSchemaItem, std::string(100, 's'));
    // 124 = 16 event header + 8 structure header + 100 text bytes, and the word at offset 20 is
    // the structure's data length.
    EXPECT_EQ(event.size(), 124u);
    EXPECT_EQ(read_u32(event, 20), 100u);
}

TEST(IndexEvent, ColumnMajorRowsOfEveryRecord) {
    const ByteBuffer empty = build_index_event({});
    // Even with no records, the index event still holds one bank, just with empty data.
    EXPECT_EQ(structures(empty), (std::vector<Found>{{32111, 1, 11, ""}}));

    const ByteBuffer two =
        build_index_event({{0x1000, 0x1'0000'0040, 7, 9, 100}, {0x2000, 300, 0, 1, 200}});
    // 64 bytes is 32 per row: three 8-byte values and two 4-byte values, laid out column by
    // column.
    ASSERT_EQ(two.size(), 16u + 8 + 64);
    const Bytes data = Bytes(two).subspan(24);
    EXPECT_EQ(read_u64(data, 0), 0x1000u);
    EXPECT_EQ(read_u64(data, 8), 0x2000u);
    EXPECT_EQ(read_u32(data, 16), 0x40u);  // the low 32 bits of the length
    EXPECT_EQ(read_u32(data, 20), 300u);
    // The column order differs from the row initialiser: the fifth field (100, 200) comes right
    // after the lengths, and the third and fourth fields follow it as 8-byte columns.
    EXPECT_EQ(read_u32(data, 24), 100u);
    EXPECT_EQ(read_u32(data, 28), 200u);
    EXPECT_EQ(read_u64(data, 32), 7u);
    EXPECT_EQ(read_u64(data, 40), 0u);
    EXPECT_EQ(read_u64(data, 48), 9u);
    EXPECT_EQ(read_u64(data, 56), 1u);
}

}  // namespace
}  // namespace brevla

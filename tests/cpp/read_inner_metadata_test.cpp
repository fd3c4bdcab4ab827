// The dictionary record's events: schemas in text and JSON form, tag names and configuration,
// read forgivingly in the order the record holds them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "read/inner.hpp"
#include "read/metadata_records.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Buffer;
using testing::config_event;
using testing::Endian;
using testing::json_schema_event;
using testing::tag_event;
using testing::text_block;
using testing::text_schema_event;

// Text form: name/group/item, then the columns as name/type, with energy declared as F#2.
constexpr const char* kHits = "{hits/200/2}{id/I,energy/F#2}";
constexpr const char* kTracks = "{tracks/200/3}{pid/I,chi2/D}";
// The same schema as kHits in JSON form, with its column keys in another order and an extra key
// the reader must tolerate; ReadsJsonSchemas expects it to equal kHits.
constexpr const char* kHitsJson =
    R"({"entries":[{"type":"I","name":"id"},{"name":"energy","type":"F#2"}],"item":2,)"
    R"("name":"hits","extra":true,"group":200})";

// Parses a schema for comparison and reports the text if it does not parse.
Schema schema(const char* text) {
    auto s = Schema::parse_text(text);
    EXPECT_TRUE(s) << text;
    return std::move(*s);
}

// Serializes the record in the given byte order and reads it back the way the file reader does:
// parse the header, load the record with a null dictionary, then read its metadata.
FileMetadata read(const testing::Record& dictionary, Endian order = Endian::Little) {
    const Buffer bytes = dictionary.bytes(order);
    auto header = RecordHeader::parse(bytes);
    EXPECT_TRUE(header);
    Record record;
    EXPECT_TRUE(record.load_with_header(bytes, *header, nullptr));
    return read_dictionary_record(record);
}

// Lists names in the order Dict iterates them, so tests check placement as well as presence.
std::vector<std::string> names(const Dict& d) {
    std::vector<std::string> out;
    for (const Schema& s : d)
        out.push_back(s.name());
    return out;
}

using Config = std::vector<ConfigStore::Entry>;

// An event with these structures, in this order.
testing::Event event_of(std::vector<testing::Event> parts) {
    testing::Event e;
    for (testing::Event& p : parts)
        for (testing::Block& b : p.blocks)
            e.blocks.push_back(std::move(b));
    return e;
}

TEST(DictionaryRecord, ReadsBackWhatTheWriterLaysOutInEitherOrder) {
    const testing::Record record = testing::dictionary_record(
        {kHits, kTracks}, "signal=0\nbackground=4\n", {{"generator", "gemc"}, {"beam", "10.6"}});
    for (const Endian order : {Endian::Little, Endian::Big}) {
        const FileMetadata meta = read(record, order);
        ASSERT_EQ(meta.dictionary.size(), 2u);
        EXPECT_EQ(meta.dictionary.schema(0), schema(kHits));
        EXPECT_EQ(meta.dictionary.schema(1), schema(kTracks));
        // Lookup by (group, item) and lookup by name must return the same stored schema, here
        // (200, 3) for tracks.
        EXPECT_EQ(meta.dictionary.find(200, 3), meta.dictionary.get("tracks"));
        EXPECT_EQ(meta.tags.to_text(), "signal=0\nbackground=4\n");
        EXPECT_EQ(meta.configuration.entries(), (Config{{"generator", "gemc"}, {"beam", "10.6"}}));
    }
}

TEST(DictionaryRecord, ReadsJsonSchemas) {
    const FileMetadata meta = read(testing::Record{{json_schema_event(kHitsJson)}});
    ASSERT_EQ(meta.dictionary.size(), 1u);
    EXPECT_EQ(meta.dictionary.schema(0), schema(kHits));
}

// The first text schema of an event wins over a later one and over any JSON schema; when that
// text does not parse, the JSON is not tried and the event's tag structure is read instead.
TEST(DictionaryRecord, FirstTextSchemaOfAnEventIsTheOneUsed) {
    const FileMetadata meta = read(testing::Record{{
        event_of({json_schema_event(R"({"name":"json","group":1,"item":1,"entries":[]})"),
                  text_schema_event(kHits), text_schema_event(kTracks)}),
        event_of({text_schema_event("{broken/1/1}"), json_schema_event(kHitsJson),
                  tag_event("from_broken=7")}),
    }});
    // Event 1 yields hits, its first text schema. Event 2's broken text neither falls back to JSON
    // nor adds a schema, so its tag text is what it contributes.
    EXPECT_EQ(names(meta.dictionary), std::vector<std::string>{"hits"});
    EXPECT_EQ(meta.tags.to_text(), "from_broken=7\n");
}

// A parsed schema ends the event: its tag and configuration structures are not read.
TEST(DictionaryRecord, AnEventTakesOnlyTheFirstKindThatApplies) {
    // Event 1 gives hits only. Event 2 takes its tags and drops its configuration. In event 3 the
    // text does not parse as a schema, so its configuration is read instead.
    const FileMetadata meta = read(testing::Record{{
        event_of({tag_event("ignored=1"), text_schema_event(kHits), config_event("ignored", "x")}),
        event_of({tag_event("kept=2"), config_event("also_ignored", "y")}),
        event_of({text_schema_event("not a schema"), config_event("kept", "z")}),
    }});
    EXPECT_EQ(names(meta.dictionary), std::vector<std::string>{"hits"});
    EXPECT_EQ(meta.tags.to_text(), "kept=2\n");
    EXPECT_EQ(meta.configuration.entries(), (Config{{"kept", "z"}}));
}

TEST(DictionaryRecord, ALaterSchemaOfTheSameNameReplacesItInPlace) {
    // The third text reuses the name hits with item 9 and a different column.
    const FileMetadata meta =
        read(testing::dictionary_record({kHits, kTracks, "{hits/200/9}{x/L}"}));
    EXPECT_EQ(names(meta.dictionary), (std::vector<std::string>{"hits", "tracks"}));
    // Replacement keeps slot 0 and the count at two, with the later content.
    EXPECT_EQ(meta.dictionary.schema(0), schema("{hits/200/9}{x/L}"));
}

TEST(DictionaryRecord, RepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
    const FileMetadata meta =
        read(testing::dictionary_record({}, {}, {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", ""}}));
    EXPECT_EQ(meta.configuration.entries(), (Config{{"a", "3"}, {"b", "2"}, {"c", ""}}));
}

// Key and value are found independently, in any order; either one alone is ignored.
TEST(DictionaryRecord, ConfigurationNeedsBothKeyAndValue) {
    // Value block first, key block second: still read as k=v.
    testing::Event swapped = config_event("k", "v");
    std::swap(swapped.blocks[0], swapped.blocks[1]);
    testing::Event key_only = config_event("lonely", "x");
    // Dropping the value block leaves only the key.
    key_only.blocks.pop_back();
    testing::Event value_only = config_event("x", "orphan");
    // Dropping the key block leaves only the value.
    value_only.blocks.erase(value_only.blocks.begin());
    const FileMetadata meta = read(testing::Record{{swapped, key_only, value_only}});
    EXPECT_EQ(meta.configuration.entries(), (Config{{"k", "v"}}));
}

TEST(DictionaryRecord, MalformedTagEventKeepsTheEarlierRegistry) {
    // The second text is rejected as a whole, so none of its lines are taken and the first event's
    // two tags remain.
    const FileMetadata meta = read(testing::Record{{
        tag_event("first=1\nsecond=2"),
        tag_event("bad\n=4\nx=-1\ny=z"),
    }});
    EXPECT_EQ(meta.tags.to_text(), "first=1\nsecond=2\n");

    // Here the line without '=' is passed over, and the spaces, the CR and the leading plus are
    // accepted. The second text then replaces the earlier registry entirely, so first=1 is gone.
    const FileMetadata replaced = read(testing::Record{{
        tag_event("first=1"),
        tag_event("bad\nthird = +3\r\n"),
    }});
    EXPECT_EQ(replaced.tags.to_text(), "third=3\n");
}

// Texts end at their first NUL; invalid UTF-8 counts as empty; schema and tag texts are trimmed,
// configuration strings are not.
TEST(DictionaryRecord, TextsEndAtNulAndInvalidUtf8IsEmpty) {
    // Leading spaces and the newline are trimmed, and the NUL ends the text, so the unfinished
    // "{x" after it is never parsed.
    const std::string nul_schema = std::string("  {hits/200/2}{id/I,energy/F#2}\n") + '\0' + "{x";
    // Ends on a lone lead byte, so the whole text is invalid UTF-8, counts as empty and adds no
    // schema.
    const std::string bad_utf8 = "{bad/1/1}{x/I}\xC3";
    // Also in this record: the tag text trims to t=5 and loses u=6 after its NUL. The
    // configuration key keeps its spaces while its value stops at the NUL, and the invalid value
    // becomes empty but still makes an entry.
    const FileMetadata meta = read(testing::Record{{
        text_schema_event(nul_schema),
        text_schema_event(bad_utf8),
        tag_event(std::string(" \tt=5 \n") + '\0' + "u=6"),
        config_event(" spaced key ", std::string("value") + '\0' + "rest"),
        config_event("invalid", "\xFF\xFE"),
    }});
    EXPECT_EQ(names(meta.dictionary), std::vector<std::string>{"hits"});
    EXPECT_EQ(meta.dictionary.schema(0), schema(kHits));
    EXPECT_EQ(meta.tags.to_text(), "t=5\n");
    EXPECT_EQ(meta.configuration.entries(), (Config{{" spaced key ", "value"}, {"invalid", ""}}));
}

TEST(DictionaryRecord, EventsWithoutStructuresContributeNothing) {
    testing::Event short_event;
    // The four marker bytes and four more: no room for any structure.
    short_event.raw = Buffer{'E', 'V', 'N', 'T', 8, 0, 0, 0};
    testing::Event cut_schema = text_schema_event(kHits);
    // The declared event length cuts the event off before the schema structure it carries, so that
    // structure is not read.
    cut_schema.event_length = 20;
    // A default Event with no blocks is the third case.
    const FileMetadata meta = read(testing::Record{{short_event, cut_schema, testing::Event{}}});
    EXPECT_TRUE(meta.dictionary.empty());
    EXPECT_TRUE(meta.tags.empty());
    EXPECT_TRUE(meta.configuration.empty());
}

// Id 65535 cannot be found by (group, item), so the reader stops adding new names at 65535
// schemas; replacing an existing one still works.
TEST(DictionaryRecord, StopsAddingNewSchemasAt65535) {
    std::vector<std::string> texts;
    // Group i/256 and item i%256: i = 65534 gives (255, 254) and i = 65535 gives (255, 255), the
    // one id left out.
    for (int i = 0; i < 65536; ++i)
        texts.push_back(fmt::format("{{s{}/{}/{}}}{{x/I}}", i, i / 256, i % 256));
    // A 65537th text reusing s0's name, which must still replace it even though the dictionary is
    // full.
    texts.push_back("{s0/0/0}{y/L}");
    const FileMetadata meta = read(testing::dictionary_record(texts));
    EXPECT_EQ(meta.dictionary.size(), 65535u);
    EXPECT_EQ(meta.dictionary.get("s65535"), nullptr);
    EXPECT_EQ(meta.dictionary.schema(0), schema("{s0/0/0}{y/L}"));
    EXPECT_EQ(meta.dictionary.find(255, 254)->name(), "s65534");
}

// Dictionary records written by other writers may be compressed.
TEST(DictionaryRecord, CompressedDictionaryRecordOpens) {
    testing::File f;
    f.dictionary = testing::dictionary_record({kHits}, "a=1", {{"k", "v"}});
    // Code 1 compresses the dictionary record with LZ4.
    f.dictionary->code = 1;
    auto reader = std::make_shared<testing::MemoryFile>(f.bytes());
    // Opening through FileInner decompresses the dictionary record before reading its schemas,
    // tags and configuration.
    auto inner = FileInner::open_reader("lz4.hipo", reader, reader->size());
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_EQ(names(*(*inner)->dictionary), std::vector<std::string>{"hits"});
    EXPECT_EQ((*inner)->tags->to_text(), "a=1\n");
    EXPECT_EQ((*inner)->configuration->entries(), (Config{{"k", "v"}}));
}

}  // namespace
}  // namespace brevla

/*
 * Checks that a Filter, once its required bank names are resolved against a dictionary, reaches
 * the same accept or reject decision on standard event buffers and on both columnar record layouts
 * built from the same events. Event tags can be listed exactly or matched by a bit mask, every
 * required bank must be present, and a name missing from the dictionary rejects every event.
 * Record tags are checked against record headers when a filtered chain builds its record tasks,
 * and only those headers are read. Filtering a filtered chain replaces the earlier conditions and
 * keeps the same files, and Chain::filtered refuses a bank name the dictionary lacks.
 */
#include "read/filter.hpp"

#include <gtest/gtest.h>

#include "event/event.hpp"
#include "read/chain.hpp"
#include "support/columnar_bytes.hpp"
#include "support/event_bytes.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Buffer;
using testing::EventBanks;

// Group shared by both test banks: item 1 is the particle bank and item 2 the hits bank, matching
// the two schemas sample_dictionary registers.
constexpr uint16_t kGroup = 300;

// Column-major payload of the hits bank, with its id and layer columns in schema order.
Buffer hits(std::vector<int32_t> id, std::vector<int16_t> layer) {
    return testing::bank_data({id, layer});
}

Buffer particles(std::vector<int32_t> pid) {
    return testing::bank_data({pid});
}

// Events with tags and banks chosen so that every filter below splits them differently; the
// last one carries no bank at all.
std::vector<EventBanks> sample_events() {
    return {
        {0, {{kGroup, 1, 11, 0, particles({11, -211})}, {kGroup, 2, 11, 0, hits({1}, {7})}}},
        {1, {{kGroup, 2, 11, 0, hits({2, 3}, {8, 9})}}},
        {2, {{kGroup, 1, 11, 0, particles({2212})}}},
        {5, {{kGroup, 1, 11, 0, particles({22})}, {kGroup, 2, 11, 0, hits({4}, {1})}}},
        {4, {}},
    };
}

// Lays one EventBanks value out as a standard event buffer, its tag first and then each bank in
// listed order, so check() sees the same content the columnar layouts are built from.
Buffer standard_event(const EventBanks& e) {
    testing::EventBuilder builder;
    builder.tag(e.tag);
    for (const auto& b : e.banks)
        builder.bank(b.group, b.item, b.data);
    return builder.build();
}

// Both schemas sit under kGroup; EXPECT_TRUE records a refused add without stopping the helper, so
// a bad dictionary surfaces as failed expectations.
Dict sample_dictionary() {
    Dict dict;
    const ColumnSpec pid[] = {{"pid", DataType::Int, 1}};
    const ColumnSpec hit[] = {{"id", DataType::Int, 1}, {"layer", DataType::Short, 1}};
    EXPECT_TRUE(dict.try_add(Schema::from_columns("rec::particle", kGroup, 1, pid)));
    EXPECT_TRUE(dict.try_add(Schema::from_columns("rec::hits", kGroup, 2, hit)));
    return dict;
}

// event_tag lists accepted tags exactly. any becomes event_tag_any only when nonzero, so 0 means
// no mask. Names are resolved against the sample dictionary before use; an unknown name does not
// fail here but yields a filter that rejects every event, as the "unknown bank" case expects.
Filter make_filter(std::vector<std::string> require, std::vector<uint32_t> event_tag = {},
                   uint32_t any = 0) {
    Filter f;
    f.require = std::move(require);
    f.event_tag = std::move(event_tag);
    if (any != 0) f.event_tag_any = {any};
    f.resolve(sample_dictionary());
    return f;
}

TEST(Filter, ThreeLayoutsGiveTheSameDecisionsTagsAndBanks) {
    const auto events = sample_events();
    std::vector<Buffer> standard;
    for (const auto& e : events)
        standard.push_back(standard_event(e));
    // Compression codes 9 and 10 select the by-bank and per-column layouts. The per-column table
    // gives the hits bank widths 4 and 2, the byte sizes of its Int and Short columns.
    auto by_bank = ByBankRecord::parse(testing::by_bank_tables(events, 9).record());
    ASSERT_TRUE(by_bank) << by_bank.error().message();
    auto per_column = PerColumnRecord::parse(
        testing::per_column_tables(events, 10, {{kGroup, 2, {4, 2}}}).record());
    ASSERT_TRUE(per_column) << per_column.error().message();
    const auto bb = std::make_shared<const ByBankRecord>(std::move(*by_bank));
    const auto pc = std::make_shared<const PerColumnRecord>(std::move(*per_column));

    struct Case {
        const char* name;
        Filter filter;
        std::vector<bool> expected;
    };
    // Expected values follow the event tags 0, 1, 2, 5 and 4. The mask accepts when tag AND mask
    // is nonzero: with mask 6, tags 0 and 1 give 0 and are rejected, while 2, 5 and 4 give 2, 4
    // and 4 and pass. In "hits, mask 1", event 0 has hits but fails on tag 0, while event 3 has
    // hits and passes on tag 5.
    const Case cases[] = {
        {"nothing", make_filter({}), {true, true, true, true, true}},
        {"tag 1", make_filter({}, {1}), {false, true, false, false, false}},
        {"tag 0 or 5", make_filter({}, {0, 5}), {true, false, false, true, false}},
        {"mask 6", make_filter({}, {}, 6), {false, false, true, true, true}},
        {"particles", make_filter({"rec::particle"}), {true, false, true, true, false}},
        {"both banks",
         make_filter({"rec::hits", "rec::particle"}),
         {true, false, false, true, false}},
        {"hits, mask 1", make_filter({"rec::hits"}, {}, 1), {false, true, false, true, false}},
        {"unknown bank",
         make_filter({"rec::particle", "nope"}),
         {false, false, false, false, false}},
    };
    // Each case must agree across all three layouts for every event, including event 4, which
    // carries no bank.
    for (const Case& c : cases) {
        for (uint32_t e = 0; e < events.size(); ++e) {
            SCOPED_TRACE(::testing::Message() << c.name << ", event " << e);
            EXPECT_EQ(c.filter.check(standard[e]), c.expected[e]);
            EXPECT_EQ(c.filter.check_columnar(*bb, e), c.expected[e]);
            EXPECT_EQ(c.filter.check_columnar(*pc, e), c.expected[e]);
        }
    }

    // Tags must also read back identically from each layout, apart from any filter.
    for (uint32_t e = 0; e < events.size(); ++e) {
        EXPECT_EQ(event_tag(standard[e]), events[e].tag);
        EXPECT_EQ(bb->event_tag(e), events[e].tag);
        EXPECT_EQ(pc->event_tag(e), events[e].tag);
    }
}

TEST(Filter, ShortEventHasTagZeroAndBankFreeRecordRejectsRequirements) {
    // Twelve bytes, too short to hold a bank, yet still read as an event with tag 0: tag list {0}
    // accepts it and a full mask rejects it.
    const Buffer short_event = {'E', 'V', 'N', 'T', 12, 0, 0, 0, 9, 0, 0, 0};
    EXPECT_TRUE(make_filter({}, {0}).check(short_event));
    EXPECT_FALSE(make_filter({}, {}, 0xffffffff).check(short_event));

    // A by-bank record whose two events carry no banks: a filter with no conditions accepts, and
    // any required bank rejects.
    auto empty = ByBankRecord::parse(testing::by_bank_tables({{3, {}}, {0, {}}}, 9).record());
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(make_filter({}).check_columnar(*empty, 0));
    EXPECT_FALSE(make_filter({"rec::hits"}).check_columnar(*empty, 0));
}

// Keeps the image and the memory file alive beside the chain that reads from them, and exposes the
// file's read log to the tests.
struct TaggedFile {
    testing::FileImage image;
    std::shared_ptr<testing::MemoryFile> file;
    Chain chain;
};

// Four records with record tags 5, 0, 5 and 5, the last with a damaged header magic.
TaggedFile tagged_file() {
    testing::File f;
    f.dictionary = testing::dictionary_record({"{rec::hits/300/2}{id/I,layer/S}"});
    for (uint64_t tag : {5, 0, 5, 5}) {
        testing::Record r({testing::Event({testing::bank(
                              kGroup, 2, {std::vector<int32_t>{1}, std::vector<int16_t>{2}})})},
                          1);
        // Record tags go into each record header, which is where filtering looks for them.
        r.record_tag = tag;
        f.records.push_back(std::move(r));
    }
    // Patched after the loop, so only the fourth record's header fails to parse.
    f.records.back().patch = [](testing::RawRecordHeader& h) { h.magic = 0x12345678; };
    auto image = f.image();
    // MemoryFile logs every read with its offset and length, which
    // RecordTagsArePushedDownToTheRecordHeaders inspects.
    auto file = std::make_shared<testing::MemoryFile>(image.bytes);
    auto inner = FileInner::open_reader("tagged.hipo", file, file->size());
    EXPECT_TRUE(inner) << inner.error().message();
    auto chain = Chain::from_files({*inner});
    EXPECT_TRUE(chain);
    return {std::move(image), std::move(file), std::move(*chain)};
}

TEST(Filter, RecordTagsArePushedDownToTheRecordHeaders) {
    TaggedFile t = tagged_file();
    // Unfiltered, all four records become tasks, the damaged one included.
    EXPECT_EQ(build_tasks(t.chain), (std::vector<RecordTask>{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));

    Filter f;
    f.record_tag = {5};
    auto filtered = t.chain.filtered(f);
    ASSERT_TRUE(filtered);
    // Taken after filtered(), so the reads counted below are those made while the filtered chain
    // builds its tasks.
    const size_t reads_before = t.file->reads().size();
    // Record 1 has tag 0; record 3's header cannot be parsed and is left out silently.
    EXPECT_EQ(build_tasks(*filtered), (std::vector<RecordTask>{{0, 0}, {0, 2}}));
    const auto reads = t.file->reads();
    // One header-sized read per record in file order, covering the tag-0 record and the damaged
    // one too; no record body is read.
    ASSERT_EQ(reads.size() - reads_before, 4u);
    for (size_t i = reads_before; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].offset, t.image.record_offsets[i - reads_before]);
        EXPECT_EQ(reads[i].length, kHeaderSize);
    }
}

TEST(Filter, FilteredChainsReplaceConditionsAndRefuseUnknownBanks) {
    TaggedFile t = tagged_file();
    Filter by_tag;
    by_tag.event_tag = {1};
    by_tag.record_tag = {5};
    auto first = t.chain.filtered(by_tag);
    ASSERT_TRUE(first);
    Filter by_bank;
    by_bank.require = {"rec::hits"};
    auto second = first->filtered(by_bank);
    ASSERT_TRUE(second);
    // Filtering an already filtered chain replaces the earlier filter outright: by_tag's event
    // tags and record tags are gone, not merged with the new condition.
    EXPECT_TRUE(second->filter()->event_tag.empty());
    EXPECT_FALSE(second->record_tag_set().has_value());
    EXPECT_EQ(second->filter()->require_ids, (std::vector<BankId>{{kGroup, 2}}));
    // Event count and file objects stay those of the original chain; the filtered chain shares the
    // same FileInner rather than opening the file again.
    EXPECT_EQ(second->event_count(), t.chain.event_count());
    EXPECT_EQ(second->files()[0].get(), t.chain.files()[0].get());

    Filter unknown;
    unknown.require = {"rec::hits", "rec::nope"};
    // Unlike make_filter, Chain::filtered fails when a required name is missing from the
    // dictionary, and its message names that schema.
    auto refused = t.chain.filtered(unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "schema \"rec::nope\" not found in dictionary");
}

}  // namespace
}  // namespace brevla

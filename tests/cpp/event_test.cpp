/*
 * Tests reading HIPO events. An event starts with a 16-byte header of four 32-bit words: magic,
 * event_length, tag and reserved. Structures follow it, each with an 8-byte header: group (16
 * bits), item, type and a size word that holds data_size in its low 24 bits and format_length in
 * its top byte. StructureIter walks the structures from offset 16 up to the smaller of
 * event_length and the buffer size. It yields each whole structure as a view into the buffer and
 * stops for good at the first one that does not fit. find_structure returns the first structure
 * with a given group and item, and event_tag reads the tag word.
 */
#include "event/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

// What the walk yielded, comparable as a whole.
struct Seen {
    // Holds a copy of the data, so a walk result can be compared after its buffer is gone.
    uint16_t group;
    uint8_t item;
    uint8_t type;
    uint8_t format_length;
    uint32_t data_size;
    Buffer data;

    bool operator==(const Seen&) const = default;
};

// Prints the header fields only; the data bytes are left out of failure output.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{" << s.group << "/" << int{s.item} << " type " << int{s.type} << " fl "
        << int{s.format_length} << " size " << s.data_size << "}";
}

// Besides collecting the structures, it checks on every step that the yielded span lies inside the
// buffer and matches the declared size.
std::vector<Seen> walk(const Buffer& event) {
    std::vector<Seen> seen;
    for (const Structure& s : StructureIter(event)) {
        // Every yielded view lies inside the event's own buffer.
        EXPECT_GE(s.data.data(), event.data());
        EXPECT_LE(s.data.data() + s.data.size(), event.data() + event.size());
        EXPECT_EQ(s.data.size(), s.data_size);
        seen.push_back(Seen{s.group, s.item, s.type, s.format_length, s.data_size,
                            Buffer(s.data.begin(), s.data.end())});
    }
    return seen;
}

// The expected entry for a plain bank: type 11, no format, and data_size equal to the data length.
Seen bank(uint16_t group, uint8_t item, Buffer data) {
    return Seen{group, item, 11, 0, static_cast<uint32_t>(data.size()), std::move(data)};
}

const Buffer kA = {1, 2, 3, 4};
const Buffer kB = {5, 6};
const Buffer kC = {7, 8, 9, 10, 11, 12, 13, 14};

TEST(EventHeader, ParsesAllFourWords) {
    const Buffer event = EventBuilder().tag(0xdeadbeef).reserved(7).bank(1, 2, kA).build();
    const auto header = EventHeader::parse(event);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->magic, kEventMagic);
    // 16-byte event header + 8-byte structure header + 4 bytes of data = 28.
    EXPECT_EQ(header->event_length, 28u);
    EXPECT_EQ(header->tag, 0xdeadbeefu);
    EXPECT_EQ(header->reserved, 7u);
    EXPECT_FALSE(EventHeader::parse(Bytes(event).first(15)));
}

TEST(StructureHeader, SplitsTheSizeWordIntoDataSizeAndFormatLength) {
    // In the size word 0xab123456, the low 24 bits (0x123456) are data_size and the top byte
    // (0xab) is format_length.
    const Buffer bytes = ByteWriter().u16(0xbeef).u8(0xfe).u8(0x0b).u32(0xab123456).take();
    const auto header = StructureHeader::parse(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->group, 0xbeef);
    EXPECT_EQ(header->item, 0xfe);
    EXPECT_EQ(header->type, 0x0b);
    EXPECT_EQ(header->data_size, 0x123456u);
    EXPECT_EQ(header->format_length, 0xab);
    EXPECT_FALSE(StructureHeader::parse(Bytes(bytes).first(7)));
}

TEST(EventTag, IsTheTagWordOnlyWhenTheHeaderIsComplete) {
    const Buffer event = EventBuilder().tag(0x80000003).magic(0).build();
    EXPECT_EQ(event_tag(event), 0x80000003u);  // the magic is not checked
    // The tag is the third word, but 15 bytes still gives 0: the whole 16-byte header must be
    // present.
    EXPECT_EQ(event_tag(Bytes(event).first(16)), 0x80000003u);
    EXPECT_EQ(event_tag(Bytes(event).first(15)), 0u);
    EXPECT_EQ(event_tag({}), 0u);
}

struct WalkCase {
    const char* name;
    Buffer event;
    std::vector<Seen> expected;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

// Offsets for the cases: each bank takes 8 + its data, so bank(1,2,kA) ends at 16 + 12 = 28.
std::vector<WalkCase> walk_cases() {
    const Buffer three = EventBuilder().bank(1, 2, kA).bank(300, 255, kB).bank(1, 3, kC).build();
    std::vector<WalkCase> cases = {
        {"header_only", EventBuilder().build(), {}},
        {"three_in_stored_order", three, {bank(1, 2, kA), bank(300, 255, kB), bank(1, 3, kC)}},
        {"fifteen_bytes", EventBuilder().bank(1, 2, kA).truncate(15).build(), {}},
        {"empty_bytes", Buffer{}, {}},
        {"same_id_twice",
         EventBuilder().bank(7, 1, kA).bank(7, 1, kB).build(),
         {bank(7, 1, kA), bank(7, 1, kB)}},
        {"zero_size_then_more",
         EventBuilder().bank(1, 1, {}).bank(1, 2, kB).build(),
         {bank(1, 1, {}), bank(1, 2, kB)}},
        {"type_and_format_length_carried",
         EventBuilder().structure(StructureSpec{9, 4, 6, kA, 3, std::nullopt}).build(),
         {Seen{9, 4, 6, 3, 4, kA}}},
        {"magic_not_checked",
         EventBuilder().magic(0x12345678).bank(1, 2, kA).build(),
         {bank(1, 2, kA)}},
        // event_length larger than the bytes: walked up to the end of the bytes.
        {"length_beyond_bytes",
         EventBuilder().event_length(4096).bank(1, 2, kA).bank(1, 3, kB).build(),
         {bank(1, 2, kA), bank(1, 3, kB)}},
        // event_length smaller than the bytes: the structure after it is not seen.
        {"length_before_end_of_bytes",
         EventBuilder().event_length(16 + 8 + 4).bank(1, 2, kA).bank(1, 3, kB).build(),
         {bank(1, 2, kA)}},
        {"data_past_event_length",
         EventBuilder().event_length(16 + 12 + 9).bank(1, 2, kA).bank(1, 3, kB).build(),
         {bank(1, 2, kA)}},
        {"data_past_buffer",
         EventBuilder().bank(1, 2, kA).bank(1, 3, kC).truncate(16 + 12 + 8 + 7).build(),
         {bank(1, 2, kA)}},
        {"header_cut_short",
         EventBuilder().bank(1, 2, kA).bank(1, 3, kC).truncate(16 + 12 + 7).build(),
         {bank(1, 2, kA)}},
        {"trailing_bytes_below_a_header",
         EventBuilder().bank(1, 2, kA).trailing({1, 2, 3, 4, 5}).build(),
         {bank(1, 2, kA)}},
        {"declared_size_past_everything",
         EventBuilder()
             .bank(1, 2, kA)
             .structure(StructureSpec{1, 3, 11, kB, 0, 0xFFFFFF})
             .bank(1, 4, kA)
             .build(),
         {bank(1, 2, kA)}},
        // A declared size larger than the data written swallows the next header as data.
        {"declared_size_within_event",
         EventBuilder()
             .structure(StructureSpec{1, 2, 11, kA, 0, 12})
             .bank(1, 3, {})
             .bank(1, 4, kB)
             .build(),
         {Seen{1, 2, 11, 0, 12, Buffer{1, 2, 3, 4, 1, 0, 3, 11, 0, 0, 0, 0}}, bank(1, 4, kB)}},
        {"length_below_header", EventBuilder().event_length(8).bank(1, 2, kA).build(), {}},
        {"length_zero", EventBuilder().event_length(0).bank(1, 2, kA).build(), {}},
        {"length_exactly_header", EventBuilder().event_length(16).bank(1, 2, kA).build(), {}},
    };
    return cases;
}

class StructureWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(StructureWalk, YieldsTheWellFormedPrefix) {
    EXPECT_EQ(walk(GetParam().event), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Events, StructureWalk, ::testing::ValuesIn(walk_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The iterator keeps its ended state: later next() calls neither resume past the fault nor
// restart.
TEST(StructureWalkEnd, StaysEndedAfterTheFirstFault) {
    // A structure with a too-large size is followed by bytes that would parse if the walk resumed.
    const Buffer event =
        EventBuilder().structure(StructureSpec{1, 2, 11, {}, 0, 100}).bank(1, 3, kA).build();
    StructureIter it(event);
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next());

    const Buffer one = EventBuilder().bank(1, 2, kA).build();
    StructureIter good(one);
    EXPECT_TRUE(good.next());
    EXPECT_FALSE(good.next());
    EXPECT_FALSE(good.next());
}

TEST(StructureWalkEnd, DataViewsPointIntoTheEvent) {
    const Buffer event = EventBuilder().bank(1, 2, kA).bank(1, 3, kB).build();
    StructureIter it(event);
    // 24 = 16 (event header) + 8 (structure header); 36 = 24 + 4 bytes of kA + the next 8-byte
    // header.
    EXPECT_EQ(it.next()->data.data(), event.data() + 24);
    EXPECT_EQ(it.next()->data.data(), event.data() + 36);
}

TEST(StructureWalkRobustness, EveryTruncationYieldsAPrefix) {
    const Buffer event =
        EventBuilder().tag(5).bank(1, 2, kA).bank(1, 3, {}).composite(2, 1, "bi", kC).build();
    const std::vector<Seen> full = walk(event);
    ASSERT_EQ(full.size(), 3u);
    // Every cut from 0 to the full size must yield a leading part of the full walk, never a
    // different or extra structure.
    for (size_t n = 0; n <= event.size(); ++n) {
        const std::vector<Seen> seen = walk(Buffer(event.begin(), event.begin() + n));
        ASSERT_LE(seen.size(), full.size()) << n;
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), full.begin())) << n;
    }
}

TEST(StructureWalkRobustness, RandomBytesNeverEscapeTheBuffer) {
    // A fixed seed, so every run tests the same 2000 buffers.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 2000; ++round) {
        Buffer event(rng() % 96);
        for (auto& b : event)
            b = static_cast<uint8_t>(rng());
        // Small lengths and sizes make the walk go several steps instead of ending at once.
        if (event.size() >= 16) event[4] = static_cast<uint8_t>(rng() % 128), event[5] = 0;
        // The low 24 bits of each size word become a value under 24, so data_size stays small; the
        // top byte, format_length, stays random.
        for (size_t at = 16; at + 8 <= event.size(); at += 8) {
            event[at + 4] = static_cast<uint8_t>(rng() % 24);
            event[at + 5] = event[at + 6] = 0;
        }
        // Any span outside the buffer fails walk's EXPECTs. composite_by_id runs over the same
        // bytes, using byte 16 as the group.
        walk(event);
        (void)composite_by_id(event, event.size() > 16 ? event[16] : 0, 0);
    }
}

TEST(FindStructure, ReturnsTheFirstMatchOfAnyKind) {
    const Buffer event = EventBuilder()
                             .bank(1, 2, kA)
                             .composite(5, 1, "i", kA)
                             .bank(5, 1, kB)
                             .bank(1, 2, kC)
                             .bank(5, 2, kC)
                             .build();
    // (1,2) occurs twice, and the first occurrence (kA) is returned, not the later kC.
    const auto first = find_structure(event, 1, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(Buffer(first->data.begin(), first->data.end()), kA);
    const auto composite = find_structure(event, 5, 1);
    ASSERT_TRUE(composite);
    // The composite (5,1) comes before the bank (5,1), and its format length of 1 shows that it
    // was the one returned.
    EXPECT_EQ(composite->format_length, 1);
    EXPECT_EQ(find_structure(event, 5, 2)->data_size, 8u);
    EXPECT_FALSE(find_structure(event, 5, 3));
    EXPECT_FALSE(find_structure(event, 2, 1));
}

TEST(FindStructure, DoesNotLookPastAFault) {
    const Buffer event = EventBuilder()
                             .bank(1, 2, kA)
                             .structure(StructureSpec{1, 3, 11, kA, 0, 99})
                             .bank(1, 4, kA)
                             .build();
    // The declared size of 99 ends the walk, so both the faulty (1,3) and the well-formed (1,4)
    // after it are not found.
    EXPECT_TRUE(find_structure(event, 1, 2));
    EXPECT_FALSE(find_structure(event, 1, 3));
    EXPECT_FALSE(find_structure(event, 1, 4));
}

}  // namespace
}  // namespace brevla

// By-bank records: directory parsing, every refusal in order, stream decoding for every codec,
// robustness against broken bytes, and one decoded copy of a stream shared between threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/columnar_bytes.hpp"
#include "wire/by_bank.hpp"

namespace brevla {
namespace {

using testing::BankBytes;
using testing::Buffer;
using testing::by_bank_tables;
using testing::ColumnarTables;
using testing::EventBanks;
using testing::pattern_bytes;
using testing::RawRecordHeader;

// Record codes used by name. 9 puts the by-bank streams through LZ4 fast and 13 stores them
// uncompressed, per the code families in compress_block.
constexpr uint8_t kLz4 = 9;
constexpr uint8_t kNone = 13;

// Banks (20,5), (300,1), (300,2) and (1000,7) over four events: an event without banks, a bank
// present with no bytes, a composite-like bank with its own type and format length, and a bank
// large enough to compress.
std::vector<EventBanks> sample_events() {
    // Sorted by (group, item), the banks get indices 0 = (20,5), 1 = (300,1), 2 = (300,2), 3 =
    // (1000,7). Event 0 lists (300,1) before (20,5), so the record must sort them itself. Event 1
    // (tag 0x22) has no banks.
    return {
        {0x11, {{300, 1, 11, 0, pattern_bytes(12, 1)}, {20, 5, 11, 0, pattern_bytes(7, 2)}}},
        {0x22, {}},
        {0x33,
         {{20, 5, 11, 0, {}},
          {300, 1, 11, 0, pattern_bytes(24, 3)},
          {300, 2, 9, 4, pattern_bytes(30, 4)},
          {1000, 7, 11, 0, pattern_bytes(3000, 5)}}},
        {0x44, {{1000, 7, 11, 0, pattern_bytes(1000, 6)}, {300, 2, 9, 4, pattern_bytes(10, 7)}}},
    };
}

// Copies a view into a vector so EXPECT_EQ compares contents and prints them on failure.
std::vector<uint8_t> to_vector(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

// Turns a result into one string, so the refusal tests compare messages and a success shows as
// "parsed".
std::string message_of(const Result<ByBankRecord>& r) {
    return r ? std::string("parsed") : r.error().message();
}

TEST(ByBankRecord, ReadsTheDirectory) {
    const Buffer bytes = by_bank_tables(sample_events(), kLz4).record();
    auto r = ByBankRecord::parse(bytes);
    ASSERT_TRUE(r) << r.error().message();

    EXPECT_EQ(r->code(), kLz4);
    EXPECT_EQ(r->header().record_length, bytes.size());
    EXPECT_EQ(r->bank_count(), 4u);
    EXPECT_EQ(r->event_count(), 4u);
    const std::vector<BankDescriptor> expected{
        {20, 5, 11, 0}, {300, 1, 11, 0}, {300, 2, 9, 4}, {1000, 7, 11, 0}};
    EXPECT_EQ(std::vector<BankDescriptor>(r->descriptors().begin(), r->descriptors().end()),
              expected);
    EXPECT_EQ(std::vector<uint32_t>(r->event_tags().begin(), r->event_tags().end()),
              (std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(r->event_tag(3), 0x44u);

    // Presence by event and sorted bank index. Event 2 has (20,5) with zero bytes, and it still
    // counts as present.
    const std::vector<std::vector<bool>> present{
        {true, true, false, false},
        {false, false, false, false},
        {true, true, true, true},
        {false, false, true, true},
    };
    for (uint32_t e = 0; e < 4; ++e) {
        for (uint32_t b = 0; b < 4; ++b)
            EXPECT_EQ(r->has_bank(e, b), present[e][b]) << "event " << e << " bank " << b;
    }
    // Offsets of bank 1 (300,1) hold E + 1 running totals. The per-event sizes 12, 0, 24, 0 give
    // 0, 12, 12, 36, 36.
    EXPECT_EQ(std::vector<uint32_t>(r->offsets(1).begin(), r->offsets(1).end()),
              (std::vector<uint32_t>{0, 12, 12, 36, 36}));
    // Bank 3 (1000,7) has 3000 bytes in event 2 and 1000 in event 3. The last offset, 4000, equals
    // stream_length(3).
    EXPECT_EQ(std::vector<uint32_t>(r->offsets(3).begin(), r->offsets(3).end()),
              (std::vector<uint32_t>{0, 0, 0, 3000, 4000}));
    EXPECT_EQ(r->bank_size(2, 0), 0u);
    EXPECT_EQ(r->stream_length(3), 4000u);
}

TEST(ByBankRecord, FindsBanksByBinarySearch) {
    const Buffer bytes = by_bank_tables(sample_events(), kLz4).record();
    auto r = ByBankRecord::parse(bytes);
    ASSERT_TRUE(r) << r.error().message();
    struct Case {
        uint16_t group;
        uint8_t item;
        std::optional<uint32_t> index;
    };
    // Keys just below and above each stored key, by item and by group, show that the search
    // compares group first and then item.
    const Case cases[] = {
        {20, 5, 0},
        {300, 1, 1},
        {300, 2, 2},
        {1000, 7, 3},
        {0, 0, std::nullopt},
        {20, 4, std::nullopt},
        {20, 6, std::nullopt},
        {300, 0, std::nullopt},
        {300, 3, std::nullopt},
        {1000, 8, std::nullopt},
        {65535, 255, std::nullopt},
        // Item 44 exceeds every stored item but group 1 sorts before every bank.
        {1, 44, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r->find_bank(c.group, c.item), c.index) << c.group << "," << int{c.item};
    }
}

// Every codec of the layout: each stream decodes to the concatenated bank data, and each event's
// slice is that event's bank data.
class ByBankCodec : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ByBankCodec, DecodesStreamsAndEventSlices) {
    const auto events = sample_events();
    const ColumnarTables tables = by_bank_tables(events, GetParam());
    const Buffer bytes = tables.record();
    auto r = ByBankRecord::parse(bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->code(), GetParam());

    // The streams follow sorted bank order, which is the order by_bank_tables keeps in `streams`.
    for (uint32_t b = 0; b < r->bank_count(); ++b) {
        auto stream = r->bank_stream(b);
        ASSERT_TRUE(stream) << stream.error().message();
        EXPECT_EQ(to_vector(*stream), tables.streams[b]) << "bank " << b;
    }
    for (uint32_t e = 0; e < events.size(); ++e) {
        for (const BankBytes& bank : events[e].banks) {
            // Banks are looked up by key, because each event lists them in its own order and not
            // in sorted index order.
            const auto b = r->find_bank(bank.group, bank.item);
            ASSERT_TRUE(b);
            EXPECT_TRUE(r->has_bank(e, *b));
            auto data = r->bank_data(e, *b);
            ASSERT_TRUE(data) << data.error().message();
            EXPECT_EQ(to_vector(*data), bank.data) << "event " << e << " bank " << *b;
        }
    }
    // The whole record rebuilt at once holds every event as it is rebuilt alone.
    const StandardForm* form = r->standard_form();
    // The standard form rebuilds every event at once. Each of its events must match event_bytes,
    // which rebuilds that event alone.
    ASSERT_NE(form, nullptr);
    for (uint32_t e = 0; e < events.size(); ++e) {
        auto alone = r->event_bytes(e);
        ASSERT_TRUE(alone) << alone.error().message();
        EXPECT_EQ(to_vector(form->event(e)), to_vector(*alone)) << "event " << e;
    }
}

// These are the codes layout_record sends to by_bank_tables. The name generator gives test names
// such as Code9.
INSTANTIATE_TEST_SUITE_P(AllCodecs, ByBankCodec, ::testing::Values(5, 6, 9, 11, 13),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

TEST(ByBankRecord, ParseOwnedUsesTheBufferInPlace) {
    const auto events = sample_events();
    Buffer bytes = by_bank_tables(events, kLz4).record();
    const size_t record_length = bytes.size();
    // The 100 extra bytes show that the record's length is taken from its header, not from the
    // buffer's size.
    bytes.resize(record_length + 100, 0xEE);  // whatever follows the record in a file
    const uint8_t* data = bytes.data();

    // Moving a vector keeps its heap storage, so a section pointer at data + 56 shows the buffer
    // was used without a copy.
    auto owned = ByBankRecord::parse_owned(std::move(bytes));
    ASSERT_TRUE(owned) << owned.error().message();
    EXPECT_EQ(owned->section().data(), data + 56);
    // The section is the record minus its 56-byte header and the padding counted in bits 24-25.
    EXPECT_EQ(owned->section().size(), record_length - 56 - owned->header().compressed_padding);

    auto copied = ByBankRecord::parse(Bytes(data, record_length));
    ASSERT_TRUE(copied);
    EXPECT_EQ(to_vector(copied->section()), to_vector(owned->section()));
    for (uint32_t b = 0; b < owned->bank_count(); ++b) {
        auto a = owned->bank_stream(b);
        auto c = copied->bank_stream(b);
        ASSERT_TRUE(a && c);
        EXPECT_EQ(to_vector(*a), to_vector(*c));
    }
}

TEST(ByBankRecord, ParseOwnedKeepsTheBufferOnFailure) {
    Buffer bytes = by_bank_tables(sample_events(), kLz4).record();
    // Byte 56 is the first byte after the header, where the section's version sits. Version 7
    // fails the version check.
    bytes[56] = 7;  // version
    // The copy taken before the move lets the test see whether the failed parse left the buffer as
    // it was.
    const Buffer before = bytes;
    EXPECT_FALSE(ByBankRecord::parse_owned(std::move(bytes)));
    // A failed parse takes nothing.
    EXPECT_EQ(bytes, before);
}

// One broken record: `edit` is applied to the sample's tables before they are laid out, `message`
// is the expected refusal, and `keep` cuts the bytes.
struct Broken {
    Broken(std::string name, std::function<void(ColumnarTables&)> edit, std::string message,
           std::optional<size_t> keep = std::nullopt)
        : name(std::move(name)), edit(std::move(edit)), message(std::move(message)), keep(keep) {}

    std::string name;
    std::function<void(ColumnarTables&)> edit;
    std::string message;
    // Bytes of the record handed to the parser; all when absent.
    std::optional<size_t> keep;
};

// Lets gtest print the row's name for a failing case instead of its bytes.
void PrintTo(const Broken& broken, std::ostream* os) {
    *os << broken.name;
}

// The record is parsed at the start of its buffer, so corruption is reported at offset 0x0.
std::string corrupt(const std::string& reason) {
    return "corrupt record at offset 0x0: " + reason;
}

void set_code(ColumnarTables& t, uint8_t code) {
    // This replaces the whole edit_header, so a row that sets the code keeps no other header edit.
    t.edit_header = [code](RawRecordHeader& h) { h.compression_code = code; };
}

// One row per refusal, in the order the checks run. The sample has B = 4 and E = 4.
const std::vector<Broken>& broken_records() {
    // Each row breaks one thing and leaves every earlier check passing, so the message shows which
    // check fires. The cut case keeps 40 of the 56 header bytes.
    static const std::vector<Broken> rows{
        {"BadMagic",
         [](ColumnarTables& t) {
             // The magic word sits at offset 0x1c of the header, as the expected message states.
             t.edit_header = [](RawRecordHeader& h) { h.magic = 0x12345678; };
         },
         "invalid HIPO magic at offset 0x1c: got 0x12345678, expected 0xc0da0100"},
        {"HeaderCut", [](ColumnarTables&) {}, "file is too small: 40 bytes (need at least 56)", 40},
        {"CodeStandard", [](ColumnarTables& t) { set_code(t, 1); },
         corrupt("a by-bank record was expected, the record's code names another layout")},
        {"CodeNone", [](ColumnarTables& t) { set_code(t, 0); },
         corrupt("a by-bank record was expected, the record's code names another layout")},
        {"CodePerColumn", [](ColumnarTables& t) { set_code(t, 7); },
         corrupt("a by-bank record was expected, the record's code names another layout")},
        {"CodeInvalid", [](ColumnarTables& t) { set_code(t, 15); }, "unknown compression type: 15"},
        {"BigEndian", [](ColumnarTables& t) { t.header_order = testing::Endian::Big; },
         corrupt("Lz4PerBank: big-endian records are not supported by the split codecs")},
        {"SectionUnder20Bytes",
         [](ColumnarTables& t) {
             t.edit_header = [](RawRecordHeader& h) {
                 // 19 words make a 76-byte record. Minus 56 header bytes and 1 padding byte, that
                 // leaves a 19-byte section, one byte short of its 20-byte head.
                 h.record_length_words = 14 + 5;
                 h.compressed_padding = 1;
             };
         },
         corrupt("Lz4PerBank: section truncated (header)")},
        {"Version0", [](ColumnarTables& t) { t.version = 0; },
         corrupt("Lz4PerBank: unsupported extension-format version")},
        {"Version1", [](ColumnarTables& t) { t.version = 1; },
         corrupt("Lz4PerBank: unsupported extension-format version")},
        {"Version4", [](ColumnarTables& t) { t.version = 4; },
         corrupt("Lz4PerBank: unsupported extension-format version")},
        {"EventCountMismatch", [](ColumnarTables& t) { t.event_count = 5; },
         corrupt("Lz4PerBank: event_count mismatch with record header")},
        {"DirectoryPastSection", [](ColumnarTables& t) { t.packed_directory_length = 100000; },
         corrupt("Lz4PerBank: directory truncated")},
        {"DirectoryImplausible",
         [](ColumnarTables& t) {
             // The stated size exceeds the packed directory's size times 1056, plus 65536, by one
             // byte.
             t.directory_length =
                 static_cast<uint32_t>(t.packed_directory().size() * 1056 + 65536 + 1);
         },
         corrupt("Lz4PerBank: directory size implausibly large for compressed input")},
        {"DirectorySizeOverflow",
         [](ColumnarTables& t) {
             // The header's event count is changed too, so the event-count check passes and the
             // size computed from the counts overflows.
             t.bank_count = 0xFFFFFFFF;
             t.event_count = 0xFFFFFFFF;
             t.edit_header = [](RawRecordHeader& h) { h.event_count = 0xFFFFFFFF; };
         },
         corrupt("by-bank: directory size overflow")},
        {"DirectoryLongerThanTables", [](ColumnarTables& t) { t.directory_tail = {0}; },
         corrupt("Lz4PerBank: directory size inconsistent with bank/event counts")},
        {"DirectoryShorterThanTables",
         [](ColumnarTables& t) {
             // Without format lengths the directory is exactly the tables, so dropping its last
             // byte leaves it one byte short of what the counts require.
             t.format_lengths = false;
             t.edit_directory = [](Buffer& d) { d.pop_back(); };
         },
         corrupt("Lz4PerBank: directory size inconsistent with bank/event counts")},
        {"DirectoryNotLz4",
         [](ColumnarTables& t) {
             // A block of all 0xFF bytes is not valid LZ4, so decoding the directory fails before
             // any table is read.
             t.edit_packed_directory = [](Buffer& d) { std::ranges::fill(d, uint8_t{0xFF}); };
         },
         "compression error: lz4 decompress failed (C)"},
        {"DirectoryBodyTruncated",
         [](ColumnarTables& t) {
             // U still states tables plus format lengths, but the block holds 5 bytes less than
             // the tables.
             t.directory_length = static_cast<uint32_t>(t.directory().size());
             // The 4 is one format-length byte per bank of the sample (B = 4); the 5 are the
             // missing table bytes.
             t.edit_directory = [](Buffer& d) { d.resize(d.size() - 4 - 5); };
         },
         corrupt("by-bank: directory body truncated")},
        {"BanksDescending", [](ColumnarTables& t) { std::swap(t.banks[1], t.banks[0]); },
         corrupt("ByBank bank descriptors are not sorted by (group, item)")},
        {"BanksRepeated", [](ColumnarTables& t) { t.banks[2] = t.banks[1]; },
         corrupt("ByBank bank descriptors are not sorted by (group, item)")},
        {"ItemsDescending", [](ColumnarTables& t) { std::swap(t.banks[1], t.banks[2]); },
         corrupt("ByBank bank descriptors are not sorted by (group, item)")},
        {"GroupDescendingItemAscending",
         [](ColumnarTables& t) {
             // Group 2 before group 1 is descending even though the items ascend, so the order is
             // keyed on group first.
             t.banks[0] = {2, 0};
             t.banks[1] = {1, 5};
         },
         corrupt("ByBank bank descriptors are not sorted by (group, item)")},
        {"SizesOneOver", [](ColumnarTables& t) { t.sizes[1][0] += 1; },
         corrupt("by-bank: per-event sizes do not sum to decompressed bank size")},
        {"SizesOneUnder", [](ColumnarTables& t) { t.sizes[3][3] -= 1; },
         corrupt("by-bank: per-event sizes do not sum to decompressed bank size")},
        // 7 + 0xFFFFFFF9 wraps to the stated 0 but saturates to 0xFFFFFFFF.
        {"SizeSumSaturates",
         [](ColumnarTables& t) {
             // sizes is indexed [bank][event]. Bank 0 has 7 bytes in event 0, and event 3 now adds
             // 0xFFFFFFF9.
             t.sizes[0][3] = 0xFFFFFFF9;
             t.stream_lengths[0] = 0;
         },
         corrupt("by-bank: per-event sizes do not sum to decompressed bank size")},
        {"StreamsOneBytePastSection", [](ColumnarTables& t) { t.packed_lengths.back() += 1; },
         corrupt("by-bank: stream bytes run past section end")},
        {"FirstStreamPastSection", [](ColumnarTables& t) { t.packed_lengths[0] = 0xFFFFFFFF; },
         corrupt("by-bank: stream bytes run past section end")},
    };
    return rows;
}

class ByBankBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(ByBankBroken, IsRefusedWithItsReason) {
    ColumnarTables tables = by_bank_tables(sample_events(), kLz4);
    GetParam().edit(tables);
    const Buffer bytes = tables.record();
    // The record is cut to its first `keep` bytes; when `keep` is absent the whole record is used.
    const Bytes input = Bytes(bytes).first(GetParam().keep.value_or(bytes.size()));
    EXPECT_EQ(message_of(ByBankRecord::parse(input)), GetParam().message);
    // parse_owned is given its own copy of the same bytes and must refuse with the same message.
    EXPECT_EQ(message_of(ByBankRecord::parse_owned(Buffer(input.begin(), input.end()))),
              GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(EveryReason, ByBankBroken, ::testing::ValuesIn(broken_records()),
                         [](const auto& info) { return info.param.name; });

TEST(ByBankRecord, RefusesABufferShorterThanItsRecord) {
    const Buffer bytes = by_bank_tables(sample_events(), kLz4).record();
    // The needed size is the record length from the header, one byte more than the bytes given.
    const std::string expected = "file is too small: " + std::to_string(bytes.size() - 1) +
                                 " bytes (need at least " + std::to_string(bytes.size()) + ")";
    EXPECT_EQ(message_of(ByBankRecord::parse(Bytes(bytes).first(bytes.size() - 1))), expected);
}

TEST(ByBankRecord, RecordWithoutEventsHasAnEmptySection) {
    const ColumnarTables tables = by_bank_tables({}, kLz4);
    const Buffer bytes = tables.record();
    // A record without events is the 56-byte header plus the 20-byte section head, with no
    // directory bytes or streams.
    ASSERT_EQ(bytes.size(), 56u + 20u);
    auto r = ByBankRecord::parse(bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bank_count(), 0u);
    EXPECT_EQ(r->event_count(), 0u);
    EXPECT_TRUE(r->descriptors().empty());
    EXPECT_TRUE(r->event_tags().empty());
    EXPECT_EQ(r->find_bank(0, 0), std::nullopt);
}

TEST(ByBankRecord, EventsWithoutBanksKeepOnlyTheirTags) {
    const ColumnarTables tables = by_bank_tables({{7, {}}, {8, {}}, {9, {}}}, kLz4);
    ASSERT_EQ(tables.directory().size(), 12u);  // D = 4 E: the tags alone
    auto r = ByBankRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bank_count(), 0u);
    EXPECT_EQ(std::vector<uint32_t>(r->event_tags().begin(), r->event_tags().end()),
              (std::vector<uint32_t>{7, 8, 9}));
}

TEST(ByBankRecord, FormatLengthsAreOptional) {
    ColumnarTables tables = by_bank_tables(sample_events(), kLz4);
    tables.format_lengths = false;
    auto r = ByBankRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    // Without format lengths each descriptor reads 0. The type is still kept, as the check of bank
    // 2's type 9 shows.
    for (const BankDescriptor& d : r->descriptors())
        EXPECT_EQ(d.format_length, 0);
    EXPECT_EQ(r->descriptors()[2].type, 9);
}

TEST(ByBankRecord, OneExtraDirectoryByteForTwoBanksIsInconsistent) {
    ColumnarTables tables = by_bank_tables(
        {{1, {{1, 1, 11, 0, pattern_bytes(4, 1)}, {1, 2, 11, 0, pattern_bytes(4, 2)}}}}, kLz4);
    tables.format_lengths = false;
    // With two banks and no format lengths, one trailing byte matches neither the bare tables nor
    // the tables plus one format-length byte per bank (two here).
    tables.directory_tail = {0};
    EXPECT_EQ(message_of(ByBankRecord::parse(tables.record())),
              corrupt("Lz4PerBank: directory size inconsistent with bank/event counts"));
}

TEST(ByBankRecord, AcceptsVersion3AndIgnoresReservedHeadBytes) {
    ColumnarTables tables = by_bank_tables(sample_events(), kLz4);
    tables.version = 3;
    // Version 3 is accepted, and the reserved bytes of the section head are not checked.
    tables.head_reserved = {0xAB, 0xCD, 0xEF};
    auto r = ByBankRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bank_count(), 4u);
}

TEST(ByBankRecord, StreamsMayEndAtTheSectionEndOrBeforeIt) {
    ColumnarTables tables = by_bank_tables(sample_events(), kLz4);
    auto exact = ByBankRecord::parse(tables.record());
    ASSERT_TRUE(exact) << exact.error().message();
    size_t packed = 0;
    for (const Buffer& p : tables.packed)
        packed += p.size();
    // The exact section is the 20-byte head, the packed directory and every packed stream, with
    // nothing after them.
    EXPECT_EQ(exact->section().size(), 20 + tables.packed_directory().size() + packed);

    // Bytes after the last stream but still inside the section are accepted.
    tables.section_tail = {1, 2, 3, 4, 5};
    EXPECT_TRUE(ByBankRecord::parse(tables.record()));
}

// The padding after the section is not part of it, even though its bytes are in the record.
TEST(ByBankRecord, StreamsMayNotRunIntoThePadding) {
    ColumnarTables tables = by_bank_tables(sample_events(), kLz4);
    // A section one byte past a multiple of 4 is followed by 3 bytes of padding.
    tables.section_tail.assign((5 - tables.section().size() % 4) % 4, 0);
    // The last stream is stretched over the tail and one byte further, so it ends one byte into
    // the padding.
    tables.packed_lengths.back() += static_cast<uint32_t>(tables.section_tail.size()) + 1;
    const Buffer bytes = tables.record();
    auto header = RecordHeader::parse(bytes);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->compressed_padding, 3);
    EXPECT_EQ(message_of(ByBankRecord::parse(bytes)),
              corrupt("by-bank: stream bytes run past section end"));
}

// A bank present with no bytes in an event needs no decoding, so a broken stream does not matter
// there; where the bank has bytes, the stream's error is returned, every time it is asked for.
TEST(ByBankRecord, EmptySlicesNeedNoDecodingAndErrorsAreNotKept) {
    ColumnarTables tables = by_bank_tables(sample_events(), kLz4);
    // All 0xFF bytes cannot decode as LZ4, so bank 0's stream is broken while bank 1's stays
    // intact.
    std::ranges::fill(tables.packed[0], uint8_t{0xFF});
    auto r = ByBankRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_bank(2, 0));
    auto empty = r->bank_data(2, 0);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    // The same error on the second attempt shows that a failed decode is retried, not returned
    // from a kept error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto data = r->bank_data(0, 0);
        ASSERT_FALSE(data);
        // Bank 0 has 7 bytes in event 0, so this slice needs the broken stream.
        EXPECT_EQ(data.error().message(), "compression error: lz4 decompress failed (C)");
    }
    auto other = r->bank_stream(1);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(to_vector(*other), tables.streams[1]);
}

// A stream length the compressed bytes cannot produce is refused before memory is taken for it.
TEST(ByBankRecord, RefusesImplausibleStreamLengthsBeforeDecoding) {
    struct Case {
        uint8_t code;
        std::string message;
    };
    // With LZ4 the length is refused before decoding. The stored codec copies bank 0's real 7
    // bytes and reports the shortfall instead.
    const Case cases[] = {
        {kLz4, corrupt("decompressed size implausibly large for compressed input")},
        {kNone, "decompression underflow: produced 7 bytes, expected 2000000000"},
    };
    for (const Case& c : cases) {
        ColumnarTables tables = by_bank_tables(sample_events(), c.code);
        tables.stream_lengths[0] = 2000000000;
        // The sizes are changed too, so the sizes still sum to the stream length and the parse
        // succeeds; the failure comes only at decode time.
        tables.sizes[0] = {2000000000, 0, 0, 0};
        auto r = ByBankRecord::parse(tables.record());
        ASSERT_TRUE(r) << r.error().message();
        auto stream = r->bank_stream(0);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().message(), c.message);
    }
}

TEST(ByBankRecord, StreamShorterThanItsLengthIsAnUnderflow) {
    for (const uint8_t code : {5, 6, 9, 11, 13}) {
        ColumnarTables tables = by_bank_tables(sample_events(), code);
        // Bank 3's stream holds 4000 bytes. Stating 4010, with 10 more bytes in event 3, keeps the
        // directory consistent, so every codec fails only when it decodes.
        tables.stream_lengths[3] += 10;
        tables.sizes[3][3] += 10;
        auto r = ByBankRecord::parse(tables.record());
        ASSERT_TRUE(r) << r.error().message();
        auto stream = r->bank_stream(3);
        ASSERT_FALSE(stream) << "code " << int{code};
        EXPECT_EQ(stream.error().message(),
                  "decompression underflow: produced 4000 bytes, expected 4010")
            << "code " << int{code};
    }
}

// Visits every stream and slice of whatever parses; nothing may read outside its buffers.
void decode_everything(const ByBankRecord& r) {
    // Decoding may fail for broken bytes; only a successful result is checked, against the length
    // the directory states.
    for (uint32_t b = 0; b < r.bank_count(); ++b) {
        if (auto stream = r.bank_stream(b)) {
            EXPECT_EQ(stream->size(), r.stream_length(b));
        }
        for (uint32_t e = 0; e < r.event_count(); ++e) {
            if (auto data = r.bank_data(e, b)) {
                EXPECT_EQ(data->size(), r.bank_size(e, b));
            }
        }
    }
}

TEST(ByBankRecord, SurvivesEveryTruncationAndByteFlip) {
    // The codes cover LZ4 fast (9), zstd (5), gzip (11) and stored (13).
    for (const uint8_t code : {uint8_t{9}, uint8_t{5}, uint8_t{11}, uint8_t{13}}) {
        const Buffer bytes = by_bank_tables(sample_events(), code).record();
        for (size_t keep = 0; keep < bytes.size(); ++keep)
            EXPECT_FALSE(ByBankRecord::parse(Bytes(bytes).first(keep))) << keep;
        for (size_t at = 0; at < bytes.size(); ++at) {
            // Each byte is flipped in its lowest bit, its highest bit and all bits. Whatever still
            // parses is fully decoded.
            for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                Buffer broken = bytes;
                broken[at] ^= flip;
                if (auto r = ByBankRecord::parse(broken)) decode_everything(*r);
            }
        }
    }
}

// Threads asking for the same stream of one shared record at once all get the one decoded copy.
TEST(ByBankRecord, ConcurrentCallersShareOneDecodedStream) {
    constexpr int kThreads = 8;
    std::vector<EventBanks> events;
    for (uint32_t e = 0; e < 64; ++e)
        events.push_back({e, {{42, 1, 11, 0, pattern_bytes(4096, e)}}});
    // 64 events of 4096 bytes in one bank (42,1), compressed with code 6 (LZ4 HC), so the single
    // stream is large enough for decoding to take time.
    const ColumnarTables tables = by_bank_tables(events, 6);
    const Buffer bytes = tables.record();

    // Each round parses a fresh record, so the threads race on a stream that has not been decoded
    // yet.
    for (int round = 0; round < 20; ++round) {
        auto parsed = ByBankRecord::parse(bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        const auto record = std::make_shared<const ByBankRecord>(std::move(*parsed));
        std::vector<const uint8_t*> seen(kThreads);
        std::vector<int> equal(kThreads);
        // The barrier releases every thread at once, so their first calls overlap.
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Each thread captures its own copy of the shared_ptr and its own index; the result
            // slots are shared by reference.
            threads.emplace_back([&, i, record] {
                start.arrive_and_wait();
                auto stream = record->bank_stream(0);
                // A thread whose decode fails leaves a null pointer, which the checks below
                // report.
                if (!stream) return;
                seen[i] = stream->data();
                equal[i] = to_vector(*stream) == tables.streams[0];
            });
        }
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_NE(seen[i], nullptr);
            // Equal data pointers show that one decoded buffer is handed to every thread.
            EXPECT_EQ(seen[i], seen[0]);
            EXPECT_TRUE(equal[i]);
        }
        // A later call returns the same buffer, so the decoded stream stays with the record.
        auto again = record->bank_stream(0);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data(), seen[0]);
    }
}

}  // namespace
}  // namespace brevla

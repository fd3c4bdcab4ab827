// Big-endian payload conversion: a big-endian record reads back as its little-endian twin, and
// whatever cannot be interpreted keeps its stored order.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/dict.hpp"
#include "support/file_bytes.hpp"
#include "wire/endian.hpp"
#include "wire/record.hpp"

namespace brevla {
namespace {

using testing::bank;
using testing::Block;
using testing::Buffer;
using testing::composite;
using testing::Endian;
using testing::RawRecordHeader;

constexpr const char* kAllTypes = "{all/300/5}{b/B,s/S,i/I,f/F,d/D,l/L,arr/S#3}";
constexpr const char* kPair = "{pair/300/6}{x/I,y/S}";

Dict dictionary() {
    Dict d;
    for (const char* text : {kAllTypes, kPair}) {
        auto schema = Schema::parse_text(text);
        EXPECT_TRUE(schema) << text;
        EXPECT_TRUE(d.try_add(std::move(*schema)));
    }
    return d;
}

Block all_types_bank(int rows) {
    std::vector<int8_t> b;
    std::vector<int16_t> s, arr;
    std::vector<int32_t> i;
    std::vector<float> f;
    std::vector<double> d;
    std::vector<int64_t> l;
    for (int r = 0; r < rows; ++r) {
        b.push_back(static_cast<int8_t>(-3 - r));
        s.push_back(static_cast<int16_t>(0x1234 + r));
        i.push_back(0x01020304 * (r + 1));
        f.push_back(1.5f + static_cast<float>(r));
        d.push_back(-2.25 * (r + 1));
        l.push_back(0x0102030405060708 + r);
        for (int k = 0; k < 3; ++k)
            arr.push_back(static_cast<int16_t>(-100 * r - k));
    }
    return bank(300, 5, {b, s, i, f, d, l, arr});
}

// A record with every kind of structure the conversion understands.
testing::Record convertible_record() {
    std::vector<testing::IndexRow> rows = {
        {0x1122334455667788, 0x01020304, 7, 0xA1A2A3A4A5A6A7A8, 9}, {1000, 56, 0, 3, 0}};
    Block empty = bank(300, 5, {});
    testing::Record r{{
        testing::Event{{all_types_bank(2), testing::index_bank(rows),
                        composite(32100, 1, "bsifdl",
                                  {int8_t{1}, int16_t{2}, int32_t{3}, 4.0f, 5.0, int64_t{6},
                                   int8_t{-1}, int16_t{-2}, int32_t{-3}, -4.0f, -5.0, int64_t{-6}}),
                        empty},
                       0xDEADBEEF},
        testing::Event{{all_types_bank(1)}, 3},
    }};
    return r;
}

// The big-endian payload of `r` after conversion in place.
Buffer normalized(const testing::Record& r, const Dict* dict) {
    auto header = RecordHeader::parse(r.bytes(Endian::Big));
    EXPECT_TRUE(header);
    EXPECT_TRUE(header->big_endian);
    Buffer payload = r.payload(Endian::Big);
    normalize_be_payload(payload, *header, dict);
    return payload;
}

TEST(BigEndianRecord, ReadsBackAsItsLittleEndianTwin) {
    const Dict dict = dictionary();
    testing::Record r = convertible_record();
    EXPECT_NE(r.payload(Endian::Big), r.payload(Endian::Little));
    EXPECT_EQ(normalized(r, &dict), r.payload(Endian::Little));
    for (const uint32_t code : {0u, 1u}) {
        r.code = code;
        const Buffer bytes = r.bytes(Endian::Big);
        auto header = RecordHeader::parse(bytes);
        ASSERT_TRUE(header);
        Record record;
        ASSERT_TRUE(record.load_with_header(bytes, *header, &dict));
        EXPECT_EQ(record.payload, r.payload(Endian::Little)) << "code " << code;
        const Buffer le = r.bytes(Endian::Little);
        Record twin;
        ASSERT_TRUE(twin.load_with_header(le, *RecordHeader::parse(le), &dict));
        EXPECT_EQ(record.offsets, twin.offsets);
    }
}

// Without a dictionary only banks of unknown layout stay as stored; the trailer bank and
// composites carry their own layout.
TEST(BigEndianRecord, WithoutDictionaryLeavesOnlySchemaBanks) {
    const std::vector<testing::IndexRow> rows = {{77, 88, 99, 1, 2}};
    Buffer stored;
    testing::put_u32(stored, 0x01020304, Endian::Big);
    testing::put_u16(stored, 0x0506, Endian::Big);
    Block stored_bank{300, 6};
    stored_bank.data.emplace_back(stored);
    const testing::Record be{{testing::Event{
        {stored_bank, testing::index_bank(rows), composite(1, 1, "i", {int32_t{5}})}}}};
    // Raw pieces are the same in both orders, so this twin holds the bank as stored.
    EXPECT_EQ(normalized(be, nullptr), be.payload(Endian::Little));

    testing::Record converted = be;
    converted.events[0].blocks[0] =
        bank(300, 6, {std::vector<int32_t>{0x01020304}, std::vector<int16_t>{0x0506}});
    const Dict dict = dictionary();
    EXPECT_EQ(normalized(be, &dict), converted.payload(Endian::Little));
}

TEST(BigEndianRecord, UnknownBankKeepsItsStoredOrder) {
    const Dict dict = dictionary();
    testing::Record r{{testing::Event{{bank(999, 1, {std::vector<int32_t>{1, 2}})}}}};
    const Buffer payload = normalized(r, &dict);
    const Bytes event = Bytes(payload).subspan(4);
    EXPECT_EQ(read_u32(event, 0), 0x544E5645u);  // "EVNT"
    EXPECT_EQ(read_u32(event, 4), 32u);
    EXPECT_EQ(read_u16(event, 16), 999u);
    EXPECT_EQ(read_u32(event, 20), 8u);
    EXPECT_EQ(Buffer(event.begin() + 24, event.end()), (Buffer{0, 0, 0, 1, 0, 0, 0, 2}));
}

// Each row is one twin: what the big-endian record holds, and what its little-endian twin holds
// where the conversion must leave bytes alone (raw pieces stay identical in both).
struct Twin {
    Twin(const char* name, testing::Record record,
         std::optional<testing::Record> expected = std::nullopt)
        : name(name), record(std::move(record)), expected(std::move(expected)) {}

    const char* name;
    testing::Record record;
    // The little-endian twin where it differs from `record` written little-endian.
    std::optional<testing::Record> expected;
};

std::vector<Twin> twins() {
    auto one_event = [](std::vector<Block> blocks) {
        return testing::Record{{testing::Event{std::move(blocks), 4}}};
    };
    auto raw = [](uint16_t group, uint8_t item, Buffer data, uint8_t format_length = 0) {
        Block b{group, item};
        b.data.emplace_back(std::move(data));
        b.format_length = format_length;
        return b;
    };
    Block partial_rows = bank(300, 6, {std::vector<int32_t>{1, 2}, std::vector<int16_t>{3, 4}});
    partial_rows.data.emplace_back(Buffer{0xAA, 0xBB});
    Block short_bank = raw(300, 5, {1, 2, 3});
    Block composite_tail = composite(1, 1, "i", {int32_t{7}, int32_t{8}});
    composite_tail.data.emplace_back(Buffer{0xCC, 0xDD});
    Block runs_past = raw(300, 6, Buffer(6, 0x11));
    runs_past.data_size = 1000;

    // The big-endian event stores the bytes 12 34 56 78, which stay as they are.
    testing::Event odd_magic{{all_types_bank(1)}, 6};
    odd_magic.magic = 0x12345678;
    testing::Event odd_magic_kept = odd_magic;
    odd_magic_kept.magic = 0x78563412;
    testing::Event beyond_bytes{{all_types_bank(2)}, 5};
    beyond_bytes.event_length = 1000;
    testing::Record short_event{{testing::Event{{all_types_bank(1)}, 1}, testing::Event{},
                                 testing::Event{{all_types_bank(2)}, 2}}};
    short_event.events[1].raw = Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    testing::Record user_header{{testing::Event{{all_types_bank(1)}}}};
    user_header.user_header = {1, 2, 3, 4, 5};
    user_header.user_header_padding = 3;
    user_header.index_slack = 4;

    return {
        {"RowsThatDoNotDivideKeepTheirTail", one_event({partial_rows})},
        {"BankShorterThanOneRow", one_event({short_bank})},
        {"CompositeRowsThenLeftoverBytes", one_event({composite_tail})},
        {"CompositeFormatNotUtf8", one_event({raw(1, 1, {0xFF, 'i', 0, 0, 0, 9}, 2)})},
        {"CompositeFormatWithoutFields", one_event({raw(1, 1, {'B', 'I', 0, 0, 0, 9}, 2)})},
        {"CompositeFormatPastItsData", one_event({raw(1, 1, {'i', 'i'}, 4)})},
        {"StructurePastTheEventEndsTheWalk", one_event({all_types_bank(1), runs_past})},
        {"OtherEventMagicIsKept", testing::Record{{odd_magic}}, testing::Record{{odd_magic_kept}}},
        {"DeclaredLengthBeyondTheBytes", testing::Record{{beyond_bytes}}},
        {"EventShorterThanItsHeaderIsSkipped", short_event},
        {"UserHeaderAndIndexSlackAreLeftAlone", user_header},
        {"NoEvents", testing::Record{}},
    };
}

class BigEndianTwin : public ::testing::TestWithParam<Twin> {};

TEST_P(BigEndianTwin, ConvertsWhatItCanInterpret) {
    const Dict dict = dictionary();
    const testing::Record& expected = GetParam().expected.value_or(GetParam().record);
    EXPECT_EQ(normalized(GetParam().record, &dict), expected.payload(Endian::Little));
}

INSTANTIATE_TEST_SUITE_P(Cases, BigEndianTwin, ::testing::ValuesIn(twins()),
                         [](const auto& info) { return std::string(info.param.name); });

// An event whose declared length is larger than its bytes is walked up to its bytes only, and
// one whose declared length is shorter only up to that length.
TEST(BigEndianRecord, WalksBanksWithinTheSmallerOfBothLengths) {
    const Dict dict = dictionary();
    testing::Event shortened{{all_types_bank(1), all_types_bank(1)}};
    const size_t bank_bytes = 8 + 1 + 2 + 4 + 4 + 8 + 8 + 6;
    shortened.event_length = static_cast<uint32_t>(16 + bank_bytes);
    const testing::Record r{{shortened}};
    const Buffer be = r.payload(Endian::Big);
    const Buffer le = r.payload(Endian::Little);
    const Buffer out = normalized(r, &dict);
    const size_t second = 4 + 16 + bank_bytes;
    EXPECT_EQ(Buffer(out.begin(), out.begin() + second), Buffer(le.begin(), le.begin() + second));
    EXPECT_EQ(Buffer(out.begin() + second, out.end()), Buffer(be.begin() + second, be.end()));
}

// An index entry that points past the payload stops the conversion there; the record check then
// reports the record.
TEST(BigEndianRecord, EntryPastThePayloadStopsTheConversion) {
    const Dict dict = dictionary();
    testing::Record r{
        {testing::Event{{all_types_bank(1)}, 1}, testing::Event{{all_types_bank(1)}, 2}}};
    const uint32_t first = static_cast<uint32_t>(r.events[0].bytes(Endian::Little).size());
    r.lengths = std::vector<uint32_t>{first, 1000};
    const Buffer be = r.payload(Endian::Big);
    const Buffer le = r.payload(Endian::Little);
    const Buffer out = normalized(r, &dict);
    const size_t second = 8 + first;
    EXPECT_EQ(Buffer(out.begin(), out.begin() + second), Buffer(le.begin(), le.begin() + second));
    EXPECT_EQ(Buffer(out.begin() + second, out.end()), Buffer(be.begin() + second, be.end()));

    const Buffer bytes = r.bytes(Endian::Big);
    auto header = RecordHeader::parse(bytes);
    ASSERT_TRUE(header);
    Record record;
    auto status = record.load_with_header(bytes, *header, &dict);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "corrupt record at offset 0x0: event offsets extend past record payload");
}

// A header that claims far more events than its payload can index converts what is there and
// returns at once.
TEST(BigEndianRecord, EventCountBeyondThePayloadConvertsWhatIsThere) {
    const Dict dict = dictionary();
    const testing::Record r{{testing::Event{{all_types_bank(1)}, 1}}};
    auto header = RecordHeader::parse(r.bytes(Endian::Big));
    ASSERT_TRUE(header);
    RecordHeader claims = *header;
    claims.event_count = 0xFFFFFFFF;
    Buffer payload = r.payload(Endian::Big);
    normalize_be_payload(payload, claims, &dict);
    EXPECT_EQ(payload, r.payload(Endian::Little));

    // Only zero-length entries that never move past the index.
    Buffer zeros(8, 0);
    claims.index_length = 0;
    normalize_be_payload(zeros, claims, &dict);
    EXPECT_EQ(zeros, Buffer(8, 0));
}

// Every prefix of a big-endian payload, converted with the header of the whole: nothing is read
// or written out of bounds.
TEST(BigEndianRecord, TruncatedPayloadsNeverCrash) {
    const Dict dict = dictionary();
    const testing::Record r = convertible_record();
    auto header = RecordHeader::parse(r.bytes(Endian::Big));
    ASSERT_TRUE(header);
    const Buffer full = r.payload(Endian::Big);
    for (size_t n = 0; n <= full.size(); ++n) {
        Buffer payload(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
        normalize_be_payload(payload, *header, &dict);
        EXPECT_EQ(payload.size(), n);
    }
    for (size_t i = 0; i < full.size(); ++i) {
        Buffer payload = full;
        payload[i] ^= 0x5A;
        normalize_be_payload(payload, *header, &dict);
    }
}

}  // namespace
}  // namespace brevla

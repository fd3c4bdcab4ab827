// Record building in the three layouts: the header fields of standard records, every code read back
// through the project's readers and compared with the independent fixture builders, the directory
// and split rules of the columnar layouts, and the handling of a bank repeated within an event.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "schema/dict.hpp"
#include "support/columnar_bytes.hpp"
#include "support/file_bytes.hpp"
#include "wire/by_bank.hpp"
#include "wire/per_column.hpp"
#include "wire/record.hpp"
#include "wire/record_header.hpp"
#include "write/record.hpp"

namespace brevla {
namespace {

using testing::BankBytes;
using testing::Buffer;
using testing::ColumnSplit;
using testing::EventBanks;
using testing::EventBuilder;
using testing::pattern_bytes;

constexpr uint32_t kStandardCodes[] = {0, 1, 2, 3, 4};
constexpr uint32_t kByBankCodes[] = {5, 6, 9, 11, 13};
constexpr uint32_t kPerColumnCodes[] = {7, 8, 10, 12, 14};

// ---- events described, then laid out byte by byte by the support builders ----------------------

// One event as the test states it. `bytes` lays it out; `kept_banks` is what a columnar record
// holds of it, worked out from the description rather than from the built bytes.
struct EventSpec {
    EventSpec() = default;
    EventSpec(uint32_t tag, std::vector<BankBytes> banks = {})
        : tag(tag), banks(std::move(banks)) {}

    uint32_t tag = 0;
    std::vector<BankBytes> banks;  // in stored order
    Buffer trailing;               // after the structures, counted in event_length
    // Only the first `complete` banks lie within the declared event_length; the next is cut.
    std::optional<size_t> complete;
    std::optional<size_t> truncate;  // the event's bytes end here (below 16: no header)

    Buffer bytes() const {
        EventBuilder b;
        b.tag(tag);
        size_t length = 16;
        for (size_t i = 0; i < banks.size(); ++i) {
            const BankBytes& bank = banks[i];
            b.structure({bank.group, bank.item, bank.type, bank.data, bank.format_length, {}});
            if (!complete || i < *complete) length += 8 + bank.data.size();
        }
        b.trailing(trailing);
        if (complete) b.event_length(static_cast<uint32_t>(length + 3));
        if (truncate) b.truncate(*truncate);
        return b.build();
    }

    bool readable() const { return !truncate || *truncate >= 16; }

    // The banks that survive: complete ones, the first of each (group, item), in (group, item)
    // order.
    std::vector<BankBytes> kept_banks() const {
        std::vector<BankBytes> out;
        if (!readable()) return out;
        const size_t n = complete.value_or(banks.size());
        for (size_t i = 0; i < n; ++i) {
            const bool repeat = std::ranges::any_of(out, [&](const BankBytes& k) {
                return k.group == banks[i].group && k.item == banks[i].item;
            });
            if (!repeat) out.push_back(banks[i]);
        }
        std::ranges::stable_sort(
            out, {}, [](const BankBytes& b) { return uint32_t{b.group} << 8 | b.item; });
        return out;
    }
};

// What a columnar record holds of `specs`: per event its tag and kept banks, each bank with the
// type of its first kept occurrence in the record and the largest format_length of them all.
std::vector<EventBanks> columnar_banks(const std::vector<EventSpec>& specs) {
    std::vector<EventBanks> out;
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> record_wide;  // type, format_length
    for (const EventSpec& spec : specs) {
        out.push_back({spec.readable() ? spec.tag : 0, spec.kept_banks()});
        for (const BankBytes& b : out.back().banks) {
            auto [at, first] =
                record_wide.try_emplace(uint32_t{b.group} << 8 | b.item, b.type, b.format_length);
            at->second.second = std::max(at->second.second, b.format_length);
        }
    }
    for (EventBanks& event : out) {
        for (BankBytes& b : event.banks)
            std::tie(b.type, b.format_length) = record_wide.at(uint32_t{b.group} << 8 | b.item);
    }
    return out;
}

// The events a columnar record gives back in standard form.
std::vector<Buffer> columnar_forms(const std::vector<EventSpec>& specs) {
    std::vector<Buffer> out;
    for (const EventBanks& event : columnar_banks(specs)) {
        EventBuilder b;
        b.tag(event.tag);
        for (const BankBytes& bank : event.banks)
            b.structure({bank.group, bank.item, bank.type, bank.data, bank.format_length, {}});
        out.push_back(b.build());
    }
    return out;
}

std::vector<Buffer> lay_out(const std::vector<EventSpec>& specs) {
    std::vector<Buffer> out;
    for (const EventSpec& spec : specs)
        out.push_back(spec.bytes());
    return out;
}

std::vector<Bytes> views(const std::vector<Buffer>& events) {
    return {events.begin(), events.end()};
}

Buffer to_buffer(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

Buffer concat(std::initializer_list<Bytes> parts) {
    Buffer out;
    for (const Bytes part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- the varied record ----------------------------------------------------------------------

// (100,1): x int, y float#2, z short (R = 14). Rows differ by `seed`.
Buffer particles(int rows, int seed) {
    std::vector<int32_t> x;
    std::vector<float> y;
    std::vector<int16_t> z;
    for (int r = 0; r < rows; ++r) {
        x.push_back(seed * 100 + r);
        y.push_back(0.5F * static_cast<float>(r + seed));
        y.push_back(-1.25F * static_cast<float>(r));
        z.push_back(static_cast<int16_t>(7 - r));
    }
    return testing::bank_data({x, y, z});
}

// (100,2): t long, f byte (R = 9).
Buffer times(int rows, int seed) {
    std::vector<int64_t> t;
    std::vector<int8_t> f;
    for (int r = 0; r < rows; ++r) {
        t.push_back(int64_t{seed} << 40 | r);
        f.push_back(static_cast<int8_t>(r - seed));
    }
    return testing::bank_data({t, f});
}

Dict varied_dict() {
    Dict dict;
    const ColumnSpec particle[] = {
        {"x", DataType::Int, 1}, {"y", DataType::Float, 2}, {"z", DataType::Short, 1}};
    const ColumnSpec time[] = {{"t", DataType::Long, 1}, {"f", DataType::Byte, 1}};
    const ColumnSpec odd[] = {{"a", DataType::Short, 1}, {"b", DataType::Int, 1}};
    const ColumnSpec comp[] = {{"q", DataType::Int, 1}};
    EXPECT_TRUE(dict.try_add(Schema::from_columns("rec::particle", 100, 1, particle)));
    EXPECT_TRUE(dict.try_add(Schema::from_columns("rec::time", 100, 2, time)));
    EXPECT_TRUE(dict.try_add(Schema::from_columns("rec::odd", 100, 3, odd)));
    // A schema does not make a composite bank split.
    EXPECT_TRUE(dict.try_add(Schema::from_columns("rec::comp", 200, 1, comp)));
    return dict;
}

// The banks of `varied_events` that the per-column layout splits, with their column widths.
const std::vector<ColumnSplit> kVariedSplits{{100, 1, {4, 8, 2}}, {100, 2, {8, 1}}};

BankBytes composite_bank(int rows) {
    return {200, 1, 11, 4, testing::composite_data("if", pattern_bytes(8 * rows, 9), 4)};
}

// Several banks stored out of order, absent and zero-size banks, a composite with a schema, a
// bank without schema, a bank (100,3) whose size is whole rows in one event and not in another,
// array columns, tags, an empty event, an event cut to 10 bytes, trailing bytes and a bank cut
// off by event_length.
std::vector<EventSpec> varied_events() {
    std::vector<EventSpec> events(7);
    events[0] = {0x11, {{100, 1, 11, 0, particles(3, 1)}, {50, 3, 11, 0, pattern_bytes(20, 1)}}};
    events[0].banks.push_back({100, 2, 11, 0, times(2, 1)});
    events[1] = {};
    events[2] = {0x22,
                 {{100, 2, 11, 0, {}},
                  {100, 3, 11, 0, pattern_bytes(12, 2)},
                  composite_bank(2),
                  {100, 1, 11, 0, particles(1, 2)}}};
    events[3] = {0x33, {{100, 1, 11, 0, particles(2, 3)}}};
    events[3].truncate = 10;
    events[4] = {0x44, {{100, 3, 11, 0, pattern_bytes(15, 4)}, {50, 3, 11, 0, {}}}};
    events[4].trailing = {1, 2, 3, 4, 5};
    events[5] = {0xFFFFFFFF,
                 {{100, 1, 11, 0, particles(5, 5)},
                  {100, 2, 11, 0, times(4, 5)},
                  {50, 3, 11, 0, pattern_bytes(30, 5)}}};
    events[5].complete = 2;
    events[6] = {0x66, {composite_bank(1), {50, 3, 11, 0, pattern_bytes(300, 6)}}};
    return events;
}

// ---- building and reading -------------------------------------------------------------------

struct Built {
    Buffer bytes;
    RecordHeader header;
};

constexpr uint32_t kRecordNumber = 1;
constexpr uint64_t kRecordTag = 0x0123456789ABCDEF;
constexpr uint64_t kUserRegister = 0xFEDCBA9876543210;

Built build(const std::vector<Buffer>& events, const Dict& dict, Compression compression,
            BuildScratch& scratch) {
    const std::vector<Bytes> spans = views(events);
    auto record = build_record_bytes(spans, dict, kRecordTag, kUserRegister, compression,
                                     kRecordNumber, scratch);
    EXPECT_TRUE(record) << record.error().message();
    if (!record) return {};
    auto header = RecordHeader::parse(*record);
    EXPECT_TRUE(header) << header.error().message();
    return {to_buffer(*record), header.value_or(RecordHeader{})};
}

Built build(const std::vector<Buffer>& events, const Dict& dict, Compression compression) {
    BuildScratch scratch;
    return build(events, dict, compression, scratch);
}

Compression setting(uint32_t code) {
    return Compression::from_code(code).value();
}

// The events of a standard record, as its reader gives them.
std::vector<Buffer> read_standard(const Buffer& record) {
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    auto decoded = decode_record_into(record, payload, offsets, nullptr);
    EXPECT_TRUE(decoded) << decoded.error().message();
    std::vector<Buffer> out;
    if (!decoded) return out;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        out.push_back(to_buffer(
            Bytes(payload).subspan(decoded->data_start + offsets[i], offsets[i + 1] - offsets[i])));
    }
    return out;
}

// The events of a columnar record rebuilt in standard form by the layout's reader.
std::vector<Buffer> read_columnar(const Buffer& record, const Dict& dict) {
    std::vector<Buffer> out;
    const uint8_t code = RecordHeader::parse(record).value().compression_code;
    if (code_layout(code).value() == Layout::ByBank) {
        auto r = ByBankRecord::parse(record);
        EXPECT_TRUE(r) << r.error().message();
        for (uint32_t e = 0; r && e < r->event_count(); ++e) {
            auto event = r->event_bytes(e);
            EXPECT_TRUE(event) << event.error().message();
            out.push_back(event ? Buffer(event->begin(), event->end()) : Buffer{});
        }
    } else {
        auto r = PerColumnRecord::parse(record);
        EXPECT_TRUE(r) << r.error().message();
        for (uint32_t e = 0; r && e < r->event_count(); ++e) {
            auto event = r->event_bytes(e, dict);
            EXPECT_TRUE(event) << event.error().message();
            out.push_back(event ? Buffer(event->begin(), event->end()) : Buffer{});
        }
    }
    return out;
}

// The 20-byte head of a columnar section.
struct SectionHead {
    uint8_t version;
    uint32_t banks, events, packed_directory, directory;
};

SectionHead section_head(const Buffer& record) {
    const Bytes s = Bytes(record).subspan(kHeaderSize);
    return {s[0], read_u32(s, 4), read_u32(s, 8), read_u32(s, 12), read_u32(s, 16)};
}

// The stored streams of a columnar record: the section after its head and directory, without the
// record's padding.
Bytes stored_streams(const Buffer& record, const RecordHeader& header) {
    const SectionHead head = section_head(record);
    const size_t start = kHeaderSize + 20 + head.packed_directory;
    return Bytes(record).subspan(start, header.record_length - header.compressed_padding - start);
}

// ---- every code, one varied record ----------------------------------------------------------

class EveryCode : public ::testing::TestWithParam<uint32_t> {};

// The record reads back through the layout's own reader, its header states what was asked, a
// scratch left over from a larger record changes nothing, and the bytes match the independent
// fixture builders byte for byte (gzip aside, see the end).
TEST_P(EveryCode, VariedRecordReadsBackAndMatchesTheFixtureBuilders) {
    const uint32_t code = GetParam();
    const Compression compression = setting(code);
    const Dict dict = varied_dict();
    const std::vector<EventSpec> specs = varied_events();
    const std::vector<Buffer> events = lay_out(specs);

    BuildScratch fresh;
    const Built built = build(events, dict, compression, fresh);
    BuildScratch used;
    std::vector<Buffer> big = events;
    big.push_back(EventSpec{7, {{50, 3, 11, 0, pattern_bytes(100000, 7)}}}.bytes());
    build(big, dict, compression, used);
    EXPECT_EQ(build(events, dict, compression, used).bytes, built.bytes);

    const RecordHeader& h = built.header;
    EXPECT_EQ(h.compression_code, code);
    EXPECT_EQ(h.record_length, built.bytes.size());
    EXPECT_EQ(h.record_length % 4, 0u);
    EXPECT_EQ(h.event_count, events.size());
    EXPECT_EQ(h.index_length, 4 * events.size());
    EXPECT_EQ(h.record_number, kRecordNumber);
    EXPECT_EQ(h.record_tag, kRecordTag);
    EXPECT_EQ(h.user_register, kUserRegister);
    EXPECT_EQ(h.user_header_length, 0u);

    Buffer fixture;
    if (compression.layout == Layout::Standard) {
        EXPECT_EQ(read_standard(built.bytes), events);
        uint64_t data_length = 0;
        for (const Buffer& e : events)
            data_length += e.size();
        EXPECT_EQ(h.data_length, data_length);

        testing::Record record;
        for (const Buffer& e : events) {
            testing::Event raw;
            raw.raw = e;
            record.events.push_back(raw);
        }
        record.code = code;
        record.record_number = kRecordNumber;
        record.record_tag = kRecordTag;
        record.user_register = kUserRegister;
        fixture = record.bytes();
    } else {
        const std::vector<EventBanks> banks = columnar_banks(specs);
        uint64_t data_length = 0;
        for (const EventBanks& event : banks) {
            for (const BankBytes& b : event.banks)
                data_length += b.data.size();
        }
        EXPECT_EQ(read_columnar(built.bytes, dict), columnar_forms(specs));
        EXPECT_EQ(h.data_length, data_length);

        testing::ColumnarTables tables =
            compression.layout == Layout::ByBank
                ? testing::by_bank_tables(banks, static_cast<uint8_t>(code))
                : testing::per_column_tables(banks, static_cast<uint8_t>(code), kVariedSplits);
        tables.edit_header = [](testing::RawRecordHeader& raw) {
            raw.record_tag = kRecordTag;
            raw.user_register = kUserRegister;
        };
        fixture = tables.record();
    }
    // The fixtures write gzip members with zlib's default header, whose operating-system byte is
    // the building machine's; this system writes 255 there, so gzip is compared by
    // content above only.
    if (compression.codec != Codec::Gzip) {
        EXPECT_EQ(built.bytes, fixture);
    }
}

INSTANTIATE_TEST_SUITE_P(Standard, EveryCode, ::testing::ValuesIn(kStandardCodes),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });
INSTANTIATE_TEST_SUITE_P(ByBank, EveryCode, ::testing::ValuesIn(kByBankCodes),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });
INSTANTIATE_TEST_SUITE_P(PerColumn, EveryCode, ::testing::ValuesIn(kPerColumnCodes),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

// ---- standard records ------------------------------------------------------------

struct StandardRow {
    const char* name;
    std::vector<size_t> event_sizes;
    uint32_t record_length;
    uint32_t bit_info;
    uint32_t compressed_words;
};

// One bank of `size` - 24 bytes, so the event is `size` bytes long.
Buffer event_of_size(size_t size) {
    return EventBuilder().tag(5).bank(1, 1, pattern_bytes(size - 24, 3)).build();
}

TEST(StandardRecord, HeaderFieldsAndStoredPayloadOfThePartSixTwoExamples) {
    const StandardRow rows[] = {
        {"one 40-byte event", {40}, 100, 0x40000006, 11},
        {"one 41-byte event", {41}, 104, 0x43000006, 12},
        {"no events", {}, 56, 0x40000006, 0},
    };
    for (const StandardRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Buffer> events;
        for (const size_t size : row.event_sizes)
            events.push_back(event_of_size(size));
        const Built built = build(events, Dict{}, Compression::None);
        const Buffer& r = built.bytes;
        ASSERT_EQ(r.size(), row.record_length);
        EXPECT_EQ(read_u32(r, 0), row.record_length / 4);
        EXPECT_EQ(read_u32(r, 4), kRecordNumber);
        EXPECT_EQ(read_u32(r, 8), 14u);
        EXPECT_EQ(read_u32(r, 12), events.size());
        EXPECT_EQ(read_u32(r, 16), 4 * events.size());
        EXPECT_EQ(read_u32(r, 20), row.bit_info);
        EXPECT_EQ(read_u32(r, 24), 0u);
        EXPECT_EQ(read_u32(r, 28), 0xC0DA0100u);
        EXPECT_EQ(read_u32(r, 32), events.empty() ? 0 : row.event_sizes[0]);
        EXPECT_EQ(read_u32(r, 36), row.compressed_words);  // code 0 in the top bits
        EXPECT_EQ(read_u64(r, 40), kRecordTag);
        EXPECT_EQ(read_u64(r, 48), kUserRegister);
        // Codec none stores the index array and the event as they are, then zero padding.
        testing::ByteWriter w;
        for (const Buffer& e : events)
            w.u32(static_cast<uint32_t>(e.size())).bytes(e);
        Buffer payload = w.take();
        payload.resize(r.size() - kHeaderSize, 0);
        EXPECT_EQ(Buffer(r.begin() + kHeaderSize, r.end()), payload);
    }
}

TEST(StandardRecord, ZstdLevelChangesNeitherTheHeaderCodeNorThePayload) {
    std::vector<Buffer> events;
    for (int e = 0; e < 50; ++e)
        events.push_back(
            EventSpec{static_cast<uint32_t>(e), {{100, 1, 11, 0, particles(20, e)}}}.bytes());
    const Built level1 = build(events, Dict{}, {Layout::Standard, Codec::Zstd, 1});
    const Built level6 = build(events, Dict{}, {Layout::Standard, Codec::Zstd, 6});
    EXPECT_EQ(level1.header.compression_code, 4);
    EXPECT_EQ(level6.header.compression_code, 4);
    EXPECT_NE(level1.bytes, level6.bytes);
    EXPECT_EQ(read_standard(level1.bytes), events);
    EXPECT_EQ(read_standard(level6.bytes), events);
}

// ---- both columnar layouts ---------------------------------------------------

class Columnar : public ::testing::TestWithParam<uint32_t> {
  protected:
    Built build_specs(const std::vector<EventSpec>& specs, const Dict& dict = Dict{}) {
        return build(lay_out(specs), dict, setting(GetParam()));
    }
    bool by_bank() const { return GetParam() == 9; }
    uint8_t version() const { return by_bank() ? 2 : 1; }
};

std::vector<BankDescriptor> descriptors_of(const Buffer& record) {
    if (auto r = ByBankRecord::parse(record))
        return {r->descriptors().begin(), r->descriptors().end()};
    auto r = PerColumnRecord::parse(record);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::vector<BankDescriptor>(r->descriptors().begin(), r->descriptors().end())
             : std::vector<BankDescriptor>{};
}

TEST_P(Columnar, BanksAreOrderedByGroupThenItemAsUnsignedNumbers) {
    // (256, 0) is stored as 00 01 00 and (255, 9) as ff 00 09: ordering by bytes would swap them.
    const Built built = build_specs({{1,
                                      {{3, 1, 11, 0, pattern_bytes(4, 1)},
                                       {256, 0, 11, 0, pattern_bytes(4, 2)},
                                       {1, 2, 11, 0, pattern_bytes(4, 3)}}},
                                     {2, {{255, 9, 11, 0, pattern_bytes(4, 4)}}}});
    const std::vector<BankDescriptor> expected{
        {1, 2, 11, 0}, {3, 1, 11, 0}, {255, 9, 11, 0}, {256, 0, 11, 0}};
    EXPECT_EQ(descriptors_of(built.bytes), expected);
}

TEST_P(Columnar, BankMissingFromAnEventHasSizeZeroThereAndNoPresenceBit) {
    const Buffer d0 = pattern_bytes(11, 1);
    const Buffer d2 = pattern_bytes(13, 2);
    const std::vector<EventSpec> specs{
        {1, {{7, 7, 11, 0, d0}}}, {2, {{8, 8, 11, 0, {}}}}, {3, {{7, 7, 11, 0, d2}}}};
    const Built built = build_specs(specs);
    const Buffer stream = concat({d0, d2});
    const auto check = [&](const ColumnarRecord& r, Bytes data) {
        EXPECT_TRUE(r.has_bank(0, 0));
        EXPECT_FALSE(r.has_bank(1, 0));
        EXPECT_TRUE(r.has_bank(2, 0));
        EXPECT_TRUE(r.has_bank(1, 1));  // present with size 0
        EXPECT_EQ(std::vector<uint32_t>(r.offsets(0).begin(), r.offsets(0).end()),
                  (std::vector<uint32_t>{0, 11, 11, 24}));
        EXPECT_EQ(to_buffer(data), stream);
    };
    if (by_bank()) {
        auto r = ByBankRecord::parse(built.bytes);
        ASSERT_TRUE(r) << r.error().message();
        check(*r, r->bank_stream(0).value());
    } else {
        auto r = PerColumnRecord::parse(built.bytes);
        ASSERT_TRUE(r) << r.error().message();
        check(*r, r->column_stream(0, 0).value());
    }
    EXPECT_EQ(read_columnar(built.bytes, Dict{}), lay_out(specs));
}

TEST_P(Columnar, BanksOfSizeZeroStoreNoStreamBytes) {
    const Built built = build_specs({{1, {{4, 4, 11, 0, {}}}}, {2, {{4, 4, 11, 0, {}}}}});
    const SectionHead head = section_head(built.bytes);
    EXPECT_EQ(head.banks, 1u);
    EXPECT_TRUE(stored_streams(built.bytes, built.header).empty());
    EXPECT_EQ(built.header.data_length, 0u);
}

TEST_P(Columnar, EventsShorterThanTheHeaderGiveTagZeroAndNoBanks) {
    EventSpec cut{0xAB, {{4, 4, 11, 0, pattern_bytes(8, 1)}}};
    cut.truncate = 15;
    const Built built = build_specs({cut, cut});
    const SectionHead head = section_head(built.bytes);
    EXPECT_EQ(head.banks, 0u);
    EXPECT_EQ(head.events, 2u);
    EXPECT_EQ(head.directory, 8u);  // two tags
    const Buffer empty = EventBuilder().build();
    EXPECT_EQ(read_columnar(built.bytes, Dict{}), (std::vector<Buffer>{empty, empty}));
}

TEST_P(Columnar, NoEventsGiveATwentyByteSection) {
    const Built built = build_specs({});
    ASSERT_EQ(built.bytes.size(), kHeaderSize + 20);
    const SectionHead head = section_head(built.bytes);
    EXPECT_EQ(head.version, version());
    EXPECT_EQ(Buffer(built.bytes.begin() + kHeaderSize + 1, built.bytes.begin() + kHeaderSize + 4),
              (Buffer{0, 0, 0}));
    EXPECT_EQ(head.banks + head.events + head.packed_directory + head.directory, 0u);
    EXPECT_EQ(built.header.event_count, 0u);
    EXPECT_EQ(built.header.compressed_length, 20u);
    EXPECT_TRUE(read_columnar(built.bytes, Dict{}).empty());
}

// An event holding (100,1) twice keeps the first: the record reads back, and a second occurrence
// that is not whole rows does not stop the first from being split.
TEST_P(Columnar, RepeatedBankInAnEventKeepsOnlyItsFirstOccurrence) {
    const std::vector<EventSpec> specs{{1,
                                        {{100, 1, 11, 0, particles(2, 1)},
                                         {9, 9, 11, 0, pattern_bytes(6, 1)},
                                         {100, 1, 7, 3, pattern_bytes(5, 2)}}},
                                       {2, {{100, 1, 11, 0, particles(1, 2)}}}};
    const Dict dict = varied_dict();
    const Built built = build_specs(specs, dict);
    EXPECT_EQ(read_columnar(built.bytes, dict), columnar_forms(specs));
    EXPECT_EQ(built.header.data_length, 28u + 6 + 14);
    const std::vector<BankDescriptor> expected{{9, 9, 11, 0}, {100, 1, 11, 0}};
    EXPECT_EQ(descriptors_of(built.bytes), expected);
    if (!by_bank()) {
        auto r = PerColumnRecord::parse(built.bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stream_count_field(1), 3);
    }
}

TEST_P(Columnar, CodecNoneStoresStreamsAsTheyAreBehindAnLz4Directory) {
    const Buffer a = pattern_bytes(40, 1);
    const Buffer b = pattern_bytes(24, 2);
    const Compression none{by_bank() ? Layout::ByBank : Layout::PerColumn, Codec::None, 3};
    const Built built =
        build({EventSpec{1, {{2, 2, 11, 0, b}, {1, 1, 11, 0, a}}}.bytes()}, Dict{}, none);
    EXPECT_EQ(built.header.compression_code, by_bank() ? 13 : 14);
    EXPECT_EQ(to_buffer(stored_streams(built.bytes, built.header)), concat({a, b}));

    const SectionHead head = section_head(built.bytes);
    const uint32_t banks = 2, events = 1;
    const uint32_t directory =
        by_bank() ? 12 * banks + 4 * events + events + 4 * banks + banks
                  : 6 * banks + 4 * events + events + 4 * banks + 8 * banks + banks;
    ASSERT_EQ(head.directory, directory);
    Buffer plain(directory);
    const int n = LZ4_decompress_safe(
        reinterpret_cast<const char*>(built.bytes.data() + kHeaderSize + 20),
        reinterpret_cast<char*>(plain.data()), static_cast<int>(head.packed_directory),
        static_cast<int>(plain.size()));
    EXPECT_EQ(n, static_cast<int>(directory));
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, Columnar, ::testing::Values(9, 10),
                         [](const auto& info) { return info.param == 9 ? "ByBank" : "PerColumn"; });

// ---- per-column splitting -----------------------------------------------------------

// (int, float, short#3): R = 14, column offsets 0, 4, 8.
Dict example_dict() {
    Dict dict;
    const ColumnSpec columns[] = {
        {"i", DataType::Int, 1}, {"f", DataType::Float, 1}, {"s", DataType::Short, 3}};
    EXPECT_TRUE(dict.try_add(Schema::from_columns("ex::bank", 30, 1, columns)));
    return dict;
}

Result<PerColumnRecord> per_column(const std::vector<EventSpec>& specs, const Dict& dict) {
    const Built built = build(lay_out(specs), dict, setting(10));
    return PerColumnRecord::parse(built.bytes);
}

// A bank whose occurrences differ in structure type or format_length cannot be kept once per bank
// as the columnar layouts do: the record is built in the standard layout with the same codec, and
// every event reads back as it was written.
TEST_P(Columnar, BanksThatChangeFormatOrTypeMakeAStandardRecord) {
    const Buffer rows = pattern_bytes(28, 3);
    const std::vector<std::vector<EventSpec>> cases = {
        {{1, {{30, 1, 11, 0, rows}}}, {2, {{30, 1, 11, 5, rows}}}},
        {{1, {{30, 1, 11, 4, rows}}}, {2, {{30, 1, 11, 5, rows}}}},
        {{1, {{30, 1, 11, 0, rows}}}, {2, {{30, 1, 10, 0, rows}}}},
    };
    for (const auto& events : cases) {
        const std::vector<Buffer> laid_out = lay_out(events);
        const Built built = build(laid_out, example_dict(), setting(GetParam()));
        EXPECT_EQ(built.header.compression_code, 1);
        EXPECT_EQ(read_standard(built.bytes), laid_out);
    }
}

TEST(PerColumnSplit, ColumnStreamsAreEachEventsColumnSlicesInEventOrder) {
    const Buffer e0 = pattern_bytes(28, 1);  // 2 rows
    const Buffer e1 = pattern_bytes(14, 2);  // 1 row
    const Dict dict = example_dict();
    auto r = per_column({{1, {{30, 1, 11, 0, e0}}}, {2, {{30, 1, 11, 0, e1}}}}, dict);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stream_count_field(0), 3);
    const Bytes b0 = e0;
    const Bytes b1 = e1;
    EXPECT_EQ(to_buffer(r->column_stream(0, 0).value()),
              concat({b0.subspan(0, 8), b1.subspan(0, 4)}));
    EXPECT_EQ(to_buffer(r->column_stream(0, 1).value()),
              concat({b0.subspan(8, 8), b1.subspan(4, 4)}));
    EXPECT_EQ(to_buffer(r->column_stream(0, 2).value()),
              concat({b0.subspan(16, 12), b1.subspan(8, 6)}));
}

struct SplitRow {
    const char* name;
    std::vector<EventSpec> events;
    std::vector<uint16_t> stream_counts;
    std::vector<uint32_t> stream_table;
};

TEST(PerColumnSplit, WhichBanksAreSplit) {
    const Buffer rows = pattern_bytes(28, 3);
    const SplitRow table[] = {
        {"no schema", {{1, {{31, 1, 11, 0, rows}}}}, {0}, {0, 1}},
        {"size 15 with a row of 14",
         {{1, {{30, 1, 11, 0, rows}}}, {2, {{30, 1, 11, 0, pattern_bytes(15, 4)}}}},
         {0},
         {0, 1}},
        {"composite with a schema", {{1, {{30, 1, 11, 5, rows}}}}, {0}, {0, 1}},
        {"schema without columns", {{1, {{32, 1, 11, 0, rows}}}}, {0}, {0, 1}},
        {"whole bank next to a split one",
         {{1, {{30, 1, 11, 0, rows}, {29, 1, 11, 0, rows}}}},
         {0, 3},
         {0, 1, 4}},
        {"split bank in one event of three",
         {{1, {}}, {2, {{30, 1, 11, 0, rows}}}, {3, {}}},
         {3},
         {0, 3}},
        {"split bank with no rows anywhere", {{1, {{30, 1, 11, 0, {}}}}}, {3}, {0, 3}},
        {"one-column schema", {{1, {{33, 1, 11, 0, rows}}}}, {1}, {0, 1}},
    };
    Dict dict = example_dict();
    EXPECT_TRUE(dict.try_add(Schema::from_columns("ex::empty", 32, 1, {})));
    const ColumnSpec one[] = {{"l", DataType::Int, 1}};
    EXPECT_TRUE(dict.try_add(Schema::from_columns("ex::one", 33, 1, one)));
    for (const SplitRow& row : table) {
        SCOPED_TRACE(row.name);
        auto r = per_column(row.events, dict);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<uint16_t> counts;
        for (uint32_t b = 0; b < r->bank_count(); ++b)
            counts.push_back(r->stream_count_field(b));
        EXPECT_EQ(counts, row.stream_counts);
        EXPECT_EQ(std::vector<uint32_t>(r->stream_table().begin(), r->stream_table().end()),
                  row.stream_table);
        EXPECT_EQ(read_columnar(build(lay_out(row.events), dict, setting(10)).bytes, dict),
                  columnar_forms(row.events));
    }
}

}  // namespace
}  // namespace brevla

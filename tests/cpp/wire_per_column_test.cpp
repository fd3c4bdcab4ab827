// Per-column records: directory and stream table, every refusal in order, column streams for every
// codec, rebuilding bank data from column streams, robustness, and shared decoded streams.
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

#include "schema/dict.hpp"
#include "support/columnar_bytes.hpp"
#include "wire/per_column.hpp"

namespace brevla {
namespace {

using testing::BankBytes;
using testing::Buffer;
using testing::ColumnarTables;
using testing::ColumnSplit;
using testing::EventBanks;
using testing::pattern_bytes;
using testing::per_column_tables;
using testing::RawRecordHeader;

constexpr uint8_t kLz4 = 10;

// Three rows of (int a, short b, double c) per row index, distinct per event: R = 14 bytes.
Buffer split_rows(int rows, int first) {
    std::vector<int32_t> a;
    std::vector<int16_t> b;
    std::vector<double> c;
    for (int r = first; r < first + rows; ++r) {
        a.push_back(1000 + r);
        b.push_back(static_cast<int16_t>(-r));
        c.push_back(0.5 * r);
    }
    return testing::bank_data({a, b, c});
}

Buffer one_column(int rows, int first) {
    std::vector<int32_t> x;
    for (int r = first; r < first + rows; ++r)
        x.push_back(7 * r);
    return testing::bank_data({x});
}

// Banks (10,1) kept whole, (300,1) split into columns of widths 4, 2 and 8, (300,2) split into
// its single column, and (400,3) kept whole with its own type and format length. Event 1 has no
// banks; in event 4 the split bank is present with no rows.
std::vector<EventBanks> sample_events() {
    return {
        {0xA0,
         {{300, 1, 11, 0, split_rows(2, 0)},
          {10, 1, 11, 0, pattern_bytes(9, 1)},
          {300, 2, 11, 0, one_column(4, 0)}}},
        {0xA1, {}},
        {0xA2,
         {{300, 1, 11, 0, split_rows(3, 2)},
          {400, 3, 9, 5, pattern_bytes(25, 2)},
          {10, 1, 11, 0, pattern_bytes(2000, 3)}}},
        {0xA3, {{300, 1, 11, 0, split_rows(1, 5)}, {300, 2, 11, 0, one_column(1, 4)}}},
        {0xA4, {{300, 1, 11, 0, {}}}},
    };
}

const std::vector<ColumnSplit> kSplits{{300, 1, {4, 2, 8}}, {300, 2, {4}}};

Dict sample_dict() {
    Dict dict;
    const ColumnSpec split[] = {
        {"a", DataType::Int, 1}, {"b", DataType::Short, 1}, {"c", DataType::Double, 1}};
    const ColumnSpec one[] = {{"x", DataType::Int, 1}};
    const ColumnSpec whole[] = {{"w", DataType::Byte, 1}};
    EXPECT_TRUE(dict.try_add(Schema::from_columns("REC::Split", 300, 1, split)));
    EXPECT_TRUE(dict.try_add(Schema::from_columns("REC::One", 300, 2, one)));
    // A schema for a bank kept whole does not make it split.
    EXPECT_TRUE(dict.try_add(Schema::from_columns("REC::Whole", 10, 1, whole)));
    return dict;
}

std::vector<uint8_t> to_vector(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

template <typename T>
std::vector<T> to_vector(std::span<const T> values) {
    return {values.begin(), values.end()};
}

std::string message_of(const Result<PerColumnRecord>& r) {
    return r ? std::string("parsed") : r.error().message();
}

std::string corrupt(const std::string& reason) {
    return "corrupt record at offset 0x0: " + reason;
}

Result<Buffer> try_rebuild(const PerColumnRecord& r, uint32_t event, uint32_t bank,
                           const Dict& dict) {
    Buffer out(r.bank_size(event, bank), 0xEE);
    BREVLA_TRY(r.rebuild_bank_data(event, bank, dict, out));
    return out;
}

Buffer rebuild(const PerColumnRecord& r, uint32_t event, uint32_t bank, const Dict& dict) {
    auto out = try_rebuild(r, event, bank, dict);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Buffer{};
}

// The bytes of the directory up to and including the per-event sizes.
uint32_t table_size(const ColumnarTables& t) {
    const auto banks = static_cast<uint32_t>(t.banks.size());
    const auto events = static_cast<uint32_t>(t.tags.size());
    return 6 * banks + 4 * events + (banks + 7) / 8 * events + 4 * banks * events;
}

TEST(PerColumnRecord, ReadsTheDirectoryAndStreamTable) {
    const Buffer bytes = per_column_tables(sample_events(), kLz4, kSplits).record();
    auto r = PerColumnRecord::parse(bytes);
    ASSERT_TRUE(r) << r.error().message();

    EXPECT_EQ(r->code(), kLz4);
    EXPECT_EQ(r->bank_count(), 4u);
    EXPECT_EQ(r->event_count(), 5u);
    const std::vector<BankDescriptor> expected{
        {10, 1, 11, 0}, {300, 1, 11, 0}, {300, 2, 11, 0}, {400, 3, 9, 5}};
    EXPECT_EQ(to_vector(r->descriptors()), expected);
    EXPECT_EQ(r->stream_count_field(0), 0);
    EXPECT_EQ(r->stream_count_field(1), 3);
    EXPECT_EQ(r->stream_count_field(2), 1);
    EXPECT_EQ(r->stream_count_field(3), 0);
    EXPECT_EQ(to_vector(r->stream_table()), (std::vector<uint32_t>{0, 1, 4, 5, 6}));
    EXPECT_EQ(r->stream_length(1), 6u * 4);  // column a over 2 + 3 + 1 rows
    EXPECT_EQ(r->stream_length(3), 6u * 8);
    EXPECT_EQ(to_vector(r->event_tags()), (std::vector<uint32_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(to_vector(r->offsets(1)), (std::vector<uint32_t>{0, 28, 28, 70, 84, 84}));
    EXPECT_TRUE(r->has_bank(4, 1));
    EXPECT_EQ(r->bank_size(4, 1), 0u);
    EXPECT_FALSE(r->has_bank(1, 0));
    EXPECT_TRUE(r->has_bank(2, 3));
    EXPECT_EQ(r->find_bank(300, 2), 2u);
    EXPECT_EQ(r->find_bank(300, 3), std::nullopt);
}

TEST(PerColumnRecord, WholeBankNextToThreeColumnsMakesFourStreams) {
    const std::vector<EventBanks> events{
        {1, {{5, 1, 11, 0, pattern_bytes(6, 1)}, {300, 1, 11, 0, split_rows(2, 0)}}}};
    auto r = PerColumnRecord::parse(per_column_tables(events, kLz4, kSplits).record());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(to_vector(r->stream_table()), (std::vector<uint32_t>{0, 1, 4}));
}

// Every codec of the layout: each column stream decodes to the columns' bytes, and every bank
// of every event rebuilds to its original data.
class PerColumnCodec : public ::testing::TestWithParam<uint8_t> {};

TEST_P(PerColumnCodec, DecodesColumnStreamsAndRebuildsBanks) {
    const auto events = sample_events();
    const ColumnarTables tables = per_column_tables(events, GetParam(), kSplits);
    auto r = PerColumnRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->code(), GetParam());

    for (uint32_t b = 0; b < r->bank_count(); ++b) {
        const uint32_t first = r->stream_table()[b];
        for (uint32_t j = 0; first + j < r->stream_table()[b + 1]; ++j) {
            auto stream = r->column_stream(b, j);
            ASSERT_TRUE(stream) << stream.error().message();
            EXPECT_EQ(to_vector(*stream), tables.streams[first + j]) << b << "/" << j;
        }
    }
    const Dict dict = sample_dict();
    for (uint32_t e = 0; e < events.size(); ++e) {
        for (const BankBytes& bank : events[e].banks) {
            const auto b = r->find_bank(bank.group, bank.item);
            ASSERT_TRUE(b);
            EXPECT_EQ(rebuild(*r, e, *b, dict), bank.data) << "event " << e << " bank " << *b;
        }
    }
    // The whole record rebuilt at once holds every event as it is rebuilt alone, and is kept.
    const StandardForm* form = r->standard_form(dict);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(r->standard_form(dict), form);
    for (uint32_t e = 0; e < events.size(); ++e) {
        auto alone = r->event_bytes(e, dict);
        ASSERT_TRUE(alone) << alone.error().message();
        EXPECT_EQ(to_vector(form->event(e)), to_vector(*alone)) << "event " << e;
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, PerColumnCodec, ::testing::Values(7, 8, 10, 12, 14),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

// Event 2 holds rows 2-4 of the record: each column's 3 values come from its stream starting at
// row 2 and land at 3 × the column's offset in the row.
TEST(PerColumnRecord, RebuildsColumnsOfWidths4And2And8) {
    const auto events = sample_events();
    auto r = PerColumnRecord::parse(per_column_tables(events, kLz4, kSplits).record());
    ASSERT_TRUE(r) << r.error().message();
    const Dict dict = sample_dict();
    const Buffer data = rebuild(*r, 2, 1, dict);
    ASSERT_EQ(data.size(), 42u);
    const std::pair<uint32_t, uint32_t> slots[] = {{0, 4}, {4, 2}, {6, 8}};
    for (uint32_t j = 0; j < 3; ++j) {
        auto stream = r->column_stream(1, j);
        ASSERT_TRUE(stream);
        const auto [offset, width] = slots[j];
        EXPECT_EQ(Buffer(data.begin() + 3 * offset, data.begin() + 3 * (offset + width)),
                  to_vector(stream->subspan(2 * width, 3 * width)))
            << "column " << j;
    }
    EXPECT_EQ(data, events[2].banks[0].data);
}

TEST(PerColumnRecord, ColumnIndexMustBeBelowTheStreamCount) {
    const ColumnarTables tables = per_column_tables(sample_events(), kLz4, kSplits);
    auto r = PerColumnRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    struct Case {
        uint32_t bank;
        uint32_t column;
        std::optional<size_t> stream;  // none: refused
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 1, std::nullopt}, {1, 2, 3}, {1, 3, std::nullopt},
        {2, 0, 4}, {2, 1, std::nullopt}, {3, 0, 5}, {3, 0xFFFFFFFF, std::nullopt},
    };
    for (const Case& c : cases) {
        auto stream = r->column_stream(c.bank, c.column);
        if (c.stream) {
            ASSERT_TRUE(stream) << stream.error().message();
            EXPECT_EQ(to_vector(*stream), tables.streams[*c.stream]);
        } else {
            ASSERT_FALSE(stream);
            EXPECT_EQ(stream.error().message(), corrupt("Lz4PerColumn: column index out of range"));
        }
    }
}

TEST(PerColumnRecord, LayoutsComeFromTheFirstDictionary) {
    auto r = PerColumnRecord::parse(per_column_tables(sample_events(), kLz4, kSplits).record());
    ASSERT_TRUE(r) << r.error().message();
    const Dict dict = sample_dict();
    const auto layouts = r->layouts(dict);
    ASSERT_EQ(layouts.size(), 4u);
    EXPECT_EQ(layouts[0].row_size, 0u);  // kept whole although the dictionary knows it
    EXPECT_TRUE(layouts[0].columns.empty());
    EXPECT_EQ(layouts[1].row_size, 14u);
    EXPECT_EQ(layouts[1].columns, (std::vector<ColumnSlot>{{0, 4}, {4, 2}, {6, 8}}));
    EXPECT_EQ(layouts[2].row_size, 4u);
    EXPECT_EQ(layouts[2].columns, (std::vector<ColumnSlot>{{0, 4}}));
    EXPECT_TRUE(layouts[3].columns.empty());

    const Dict empty;
    EXPECT_EQ(r->layouts(empty).data(), layouts.data());
}

TEST(PerColumnRecord, SplitBankWithoutSchemaRebuildsAsZeros) {
    const auto events = sample_events();
    auto r = PerColumnRecord::parse(per_column_tables(events, kLz4, kSplits).record());
    ASSERT_TRUE(r) << r.error().message();
    const Dict empty;
    EXPECT_EQ(rebuild(*r, 2, 1, empty), Buffer(42, 0));
    // Banks kept whole need no schema.
    EXPECT_EQ(rebuild(*r, 2, 0, empty), events[2].banks[2].data);
    EXPECT_EQ(rebuild(*r, 2, 3, empty), events[2].banks[1].data);
}

// Damage is never rebuilt into data: a column that does not decode, or that lacks the event's
// rows, makes the rebuild fail, while events whose rows are all there still rebuild.
TEST(PerColumnRecord, UndecodableColumnIsAnError) {
    const auto events = sample_events();
    ColumnarTables tables = per_column_tables(events, kLz4, kSplits);
    std::ranges::fill(tables.packed[2], uint8_t{0xFF});  // column b of (300, 1)
    auto r = PerColumnRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    const auto rebuilt = try_rebuild(*r, 2, 1, sample_dict());
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().message(), "compression error: lz4 decompress failed (C)");
    EXPECT_FALSE(r->event_bytes(2, sample_dict()));
    EXPECT_FALSE(r->decode_bank(1));
}

// Column c loses its last row to column a: sizes still agree, but the last event's c slice is
// past the end of its stream.
TEST(PerColumnRecord, ColumnTooShortForItsSliceIsAnError) {
    const auto events = sample_events();
    ColumnarTables tables = per_column_tables(events, kLz4, kSplits);
    tables.streams[3].resize(tables.streams[3].size() - 8);
    tables.streams[1].insert(tables.streams[1].end(), 8, 0x55);
    tables.repack();
    auto r = PerColumnRecord::parse(tables.record());
    ASSERT_TRUE(r) << r.error().message();
    const Dict dict = sample_dict();
    const auto rebuilt = try_rebuild(*r, 3, 1, dict);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().message(),
              corrupt("Lz4PerColumn: column streams do not hold the event's rows"));
    EXPECT_EQ(rebuild(*r, 2, 1, dict), events[2].banks[0].data);
    // No whole-record form then: each event reports its own damage, or rebuilds.
    EXPECT_EQ(r->standard_form(dict), nullptr);
    EXPECT_FALSE(r->event_bytes(3, dict));
    EXPECT_TRUE(r->event_bytes(2, dict));
}

TEST(PerColumnRecord, EmptyAndBanklessRecordsParse) {
    auto empty = PerColumnRecord::parse(per_column_tables({}, kLz4, {}).record());
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->bank_count(), 0u);
    EXPECT_EQ(empty->event_count(), 0u);
    EXPECT_EQ(to_vector(empty->stream_table()), std::vector<uint32_t>{0});
    EXPECT_EQ(empty->section().size(), 20u);

    auto tags_only =
        PerColumnRecord::parse(per_column_tables({{3, {}}, {4, {}}}, kLz4, {}).record());
    ASSERT_TRUE(tags_only) << tags_only.error().message();
    EXPECT_EQ(to_vector(tags_only->event_tags()), (std::vector<uint32_t>{3, 4}));
}

TEST(PerColumnRecord, DirectoryMayBeLongerOrLackFormatLengths) {
    ColumnarTables tables = per_column_tables(sample_events(), kLz4, kSplits);
    tables.directory_tail = {9, 9, 9};
    auto longer = PerColumnRecord::parse(tables.record());
    ASSERT_TRUE(longer) << longer.error().message();
    EXPECT_EQ(longer->descriptors()[3].format_length, 5);

    tables.directory_tail.clear();
    tables.format_lengths = false;
    auto bare = PerColumnRecord::parse(tables.record());
    ASSERT_TRUE(bare) << bare.error().message();
    for (const BankDescriptor& d : bare->descriptors())
        EXPECT_EQ(d.format_length, 0);
}

TEST(PerColumnRecord, AcceptsVersion2) {
    ColumnarTables tables = per_column_tables(sample_events(), kLz4, kSplits);
    tables.version = 2;
    tables.head_reserved = {1, 2, 3};
    EXPECT_TRUE(PerColumnRecord::parse(tables.record()));
}

TEST(PerColumnRecord, BufferShorterThanTheRecordIsCorrupt) {
    const Buffer bytes = per_column_tables(sample_events(), kLz4, kSplits).record();
    EXPECT_EQ(message_of(PerColumnRecord::parse(Bytes(bytes).first(bytes.size() - 1))),
              corrupt("Lz4PerColumn: record extends past buffer"));
}

TEST(PerColumnRecord, ParseOwnedUsesTheBufferInPlace) {
    Buffer bytes = per_column_tables(sample_events(), kLz4, kSplits).record();
    const uint8_t* data = bytes.data();
    auto r = PerColumnRecord::parse_owned(std::move(bytes));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->section().data(), data + 56);
    auto stream = r->column_stream(1, 2);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->size(), 48u);
}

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

void PrintTo(const Broken& broken, std::ostream* os) {
    *os << broken.name;
}

void set_code(ColumnarTables& t, uint8_t code) {
    t.edit_header = [code](RawRecordHeader& h) { h.compression_code = code; };
}

const std::string kUnsorted = corrupt("PerColumn bank descriptors are not sorted by (group, item)");

// One row per refusal, in the order the checks run. The sample has B = 4, E = 5 and S = 6.
const std::vector<Broken>& broken_records() {
    static const std::vector<Broken> rows{
        {"BadMagic",
         [](ColumnarTables& t) {
             t.edit_header = [](RawRecordHeader& h) { h.magic = 0xC0DA0101; };
         },
         "invalid HIPO magic at offset 0x1c: got 0xc0da0101, expected 0xc0da0100"},
        {"HeaderCut", [](ColumnarTables&) {}, "file is too small: 55 bytes (need at least 56)", 55},
        {"CodeByBank", [](ColumnarTables& t) { set_code(t, 6); },
         corrupt("a per-column record was expected, the record's code names another layout")},
        {"CodeStandard", [](ColumnarTables& t) { set_code(t, 2); },
         corrupt("a per-column record was expected, the record's code names another layout")},
        {"CodeInvalid", [](ColumnarTables& t) { set_code(t, 15); }, "unknown compression type: 15"},
        {"BigEndian", [](ColumnarTables& t) { t.header_order = testing::Endian::Big; },
         corrupt("Lz4PerColumn: big-endian records are not supported by the split codecs")},
        {"SectionUnder20Bytes",
         [](ColumnarTables& t) {
             t.edit_header = [](RawRecordHeader& h) {
                 h.record_length_words = 14 + 4;
                 h.compressed_padding = 0;
             };
             t.version = 1;
         },
         corrupt("Lz4PerColumn: section truncated (header)")},
        {"Version0", [](ColumnarTables& t) { t.version = 0; },
         corrupt("Lz4PerColumn: unsupported extension-format version")},
        {"Version3", [](ColumnarTables& t) { t.version = 3; },
         corrupt("Lz4PerColumn: unsupported extension-format version")},
        {"EventCountMismatch", [](ColumnarTables& t) { t.event_count = 4; },
         corrupt("Lz4PerColumn: event_count mismatch with record header")},
        {"DirectoryPastSection",
         [](ColumnarTables& t) {
             t.packed_directory_length = static_cast<uint32_t>(t.section().size() - 20 + 1);
         },
         corrupt("Lz4PerColumn: directory truncated")},
        {"DirectoryImplausible",
         [](ColumnarTables& t) {
             t.directory_length =
                 static_cast<uint32_t>(t.packed_directory().size() * 1056 + 65536 + 1);
         },
         corrupt("Lz4PerColumn: directory size implausibly large for compressed input")},
        {"DirectorySizeOverflow",
         [](ColumnarTables& t) {
             t.bank_count = 0xFFFFFFFF;
             t.event_count = 0xFFFFFFFF;
             t.edit_header = [](RawRecordHeader& h) { h.event_count = 0xFFFFFFFF; };
         },
         corrupt("Lz4PerColumn: directory size overflow")},
        {"DirectoryShorterThanTables",
         [](ColumnarTables& t) { t.directory_length = table_size(t) - 1; },
         corrupt("Lz4PerColumn: directory size inconsistent with bank/event counts")},
        {"DirectoryNotLz4",
         [](ColumnarTables& t) {
             t.edit_packed_directory = [](Buffer& d) { std::ranges::fill(d, uint8_t{0xFF}); };
         },
         "compression error: lz4 decompress failed (C)"},
        {"DirectoryBodyTruncated",
         [](ColumnarTables& t) {
             const uint32_t table = table_size(t);
             t.edit_directory = [table](Buffer& d) { d.resize(table - 1); };
             t.directory_length = table;
         },
         corrupt("Lz4PerColumn: directory body truncated")},
        {"BanksDescending", [](ColumnarTables& t) { std::swap(t.banks[0], t.banks[3]); },
         kUnsorted},
        {"BanksRepeated", [](ColumnarTables& t) { t.banks[2] = t.banks[1]; }, kUnsorted},
        {"ItemsDescending", [](ColumnarTables& t) { std::swap(t.banks[1], t.banks[2]); },
         kUnsorted},
        {"StreamSizeTableTruncated",
         [](ColumnarTables& t) {
             t.format_lengths = false;
             t.edit_directory = [](Buffer& d) { d.pop_back(); };
         },
         corrupt("Lz4PerColumn: per-stream size table truncated")},
        {"StreamCountsClaimMoreStreams",
         [](ColumnarTables& t) {
             t.format_lengths = false;
             t.stream_counts[3] = 1000;
         },
         corrupt("Lz4PerColumn: per-stream size table truncated")},
        {"ColumnStreamsOneByteShort", [](ColumnarTables& t) { t.stream_lengths[2] -= 1; },
         corrupt("Lz4PerColumn: bank byte size disagrees with its column streams")},
        {"SizesOneOver", [](ColumnarTables& t) { t.sizes[2][3] += 1; },
         corrupt("Lz4PerColumn: bank byte size disagrees with its column streams")},
        {"WholeStreamOneOver", [](ColumnarTables& t) { t.stream_lengths[0] += 1; },
         corrupt("Lz4PerColumn: bank byte size disagrees with its column streams")},
        {"StreamsOneBytePastSection", [](ColumnarTables& t) { t.packed_lengths.back() += 1; },
         corrupt("Lz4PerColumn: stream bytes run past section end")},
    };
    return rows;
}

class PerColumnBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(PerColumnBroken, IsRefusedWithItsReason) {
    ColumnarTables tables = per_column_tables(sample_events(), kLz4, kSplits);
    GetParam().edit(tables);
    const Buffer bytes = tables.record();
    const Bytes input = Bytes(bytes).first(GetParam().keep.value_or(bytes.size()));
    EXPECT_EQ(message_of(PerColumnRecord::parse(input)), GetParam().message);
    EXPECT_EQ(message_of(PerColumnRecord::parse_owned(Buffer(input.begin(), input.end()))),
              GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(EveryReason, PerColumnBroken, ::testing::ValuesIn(broken_records()),
                         [](const auto& info) { return info.param.name; });

// Decodes every stream and rebuilds every bank of whatever parses; nothing may read or write
// outside its buffers.
void rebuild_everything(const PerColumnRecord& r, const Dict& dict) {
    for (uint32_t b = 0; b < r.bank_count(); ++b) {
        for (uint32_t j = 0; j < r.stream_table()[b + 1] - r.stream_table()[b]; ++j) {
            if (auto stream = r.column_stream(b, j)) {
                EXPECT_EQ(stream->size(), r.stream_length(r.stream_table()[b] + j));
            }
        }
        for (uint32_t e = 0; e < r.event_count(); ++e)
            (void)try_rebuild(r, e, b, dict);
    }
}

TEST(PerColumnRecord, SurvivesEveryTruncationAndByteFlip) {
    const Dict dict = sample_dict();
    for (const uint8_t code : {uint8_t{10}, uint8_t{8}, uint8_t{12}, uint8_t{14}}) {
        const Buffer bytes = per_column_tables(sample_events(), code, kSplits).record();
        for (size_t keep = 0; keep < bytes.size(); ++keep)
            EXPECT_FALSE(PerColumnRecord::parse(Bytes(bytes).first(keep))) << keep;
        for (size_t at = 0; at < bytes.size(); ++at) {
            for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                Buffer broken = bytes;
                broken[at] ^= flip;
                if (auto r = PerColumnRecord::parse(broken)) rebuild_everything(*r, dict);
            }
        }
    }
}

// Rebuilding trusts the dictionary only as far as the record's sizes allow: a schema that does
// not match how the record was split gives an error or garbage, never a fault.
TEST(PerColumnRecord, MismatchedSchemaNeverReadsOutOfBounds) {
    auto r = PerColumnRecord::parse(per_column_tables(sample_events(), kLz4, kSplits).record());
    ASSERT_TRUE(r) << r.error().message();
    Dict wide;
    const ColumnSpec columns[] = {
        {"a", DataType::Long, 3}, {"b", DataType::Short, 1}, {"c", DataType::Byte, 0xFFFFFFFF}};
    ASSERT_TRUE(wide.try_add(Schema::from_columns("REC::Split", 300, 1, columns)));
    ASSERT_TRUE(wide.try_add(Schema::from_columns("REC::One", 300, 2, columns)));
    rebuild_everything(*r, wide);
}

// Threads asking for the same column of one shared record at once all get the one decoded copy,
// and the same layout list.
TEST(PerColumnRecord, ConcurrentCallersShareOneDecodedStream) {
    constexpr int kThreads = 8;
    std::vector<EventBanks> events;
    for (int e = 0; e < 64; ++e)
        events.push_back({static_cast<uint32_t>(e), {{300, 1, 11, 0, split_rows(300, 300 * e)}}});
    const ColumnarTables tables = per_column_tables(events, 7, kSplits);
    const Buffer bytes = tables.record();
    const Dict dict = sample_dict();

    for (int round = 0; round < 20; ++round) {
        auto parsed = PerColumnRecord::parse(bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        const auto record = std::make_shared<const PerColumnRecord>(std::move(*parsed));
        std::vector<const uint8_t*> seen(kThreads);
        std::vector<const BankLayout*> layouts(kThreads);
        std::vector<int> equal(kThreads);
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i, record] {
                start.arrive_and_wait();
                layouts[i] = record->layouts(dict).data();
                auto stream = record->column_stream(0, 2);
                if (!stream) return;
                seen[i] = stream->data();
                equal[i] = to_vector(*stream) == tables.streams[2];
            });
        }
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_NE(seen[i], nullptr);
            EXPECT_EQ(seen[i], seen[0]);
            EXPECT_EQ(layouts[i], layouts[0]);
            EXPECT_TRUE(equal[i]);
        }
    }
}

}  // namespace
}  // namespace brevla

// Standard records: fetching from a file, decoding every codec, the payload layout, and every
// refusal with its exact message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record.hpp"

namespace brevla {
namespace {

using testing::Buffer;
using testing::Endian;
using testing::MemoryFile;
using testing::RawRecordHeader;

// Three events of different sizes and tags, the middle one holding two banks.
std::vector<testing::Event> three_events() {
    using testing::bank;
    return {
        testing::Event{{bank(10, 1, {std::vector<int32_t>{1, 2, 3}})}, 7},
        testing::Event{{bank(10, 1, {std::vector<int32_t>{4}}),
                        bank(11, 2, {std::vector<double>{0.5, 1.5}, std::vector<int8_t>{9, 8}})},
                       8},
        testing::Event{{}, 9},
    };
}

// The header is parsed from the same bytes and then handed to load_with_header, and either failure
// comes back as it is, so the refusal tests see the exact message from whichever stage stopped.
Result<Record> load(const Buffer& bytes, const Dict* dictionary = nullptr) {
    BREVLA_ASSIGN_OR_RETURN(const RecordHeader header, RecordHeader::parse(bytes));
    Record record;
    BREVLA_TRY(record.load_with_header(bytes, header, dictionary));
    return record;
}

// Each event view is copied into its own Buffer, so the whole list compares by value against
// expected_events.
std::vector<Buffer> event_bytes(const Record& record) {
    std::vector<Buffer> out;
    for (uint32_t i = 0; i < record.event_count(); ++i) {
        const Bytes e = record.event(i);
        out.emplace_back(e.begin(), e.end());
    }
    return out;
}

// Fixture events are encoded little-endian, which is the byte order the decoded events are
// expected to match.
std::vector<Buffer> expected_events(const testing::Record& r) {
    std::vector<Buffer> out;
    for (const testing::Event& e : r.events)
        out.push_back(e.bytes(Endian::Little));
    return out;
}

// The parameter is the record's compression code, and it is applied to three_events.
class RecordCodec : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RecordCodec, DecodesEveryEventAndKeepsTheHeader) {
    testing::Record r{three_events(), GetParam()};
    // This tag needs more than 32 bits, so the check on it only passes if the header keeps the tag
    // at full width.
    r.record_tag = 0xABCDEF0123;
    r.user_register = 42;
    const Buffer bytes = r.bytes();
    auto record = load(bytes);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(event_bytes(*record), expected_events(r));
    EXPECT_EQ(record->header.compression_code, GetParam());
    EXPECT_EQ(record->header.record_tag, 0xABCDEF0123u);
    EXPECT_EQ(record->header.user_register, 42u);
    // The record length counts every byte of the record, header included, so it equals the size of
    // the whole buffer.
    EXPECT_EQ(record->header.record_length, bytes.size());
    EXPECT_EQ(record->payload, r.payload());
    EXPECT_EQ(record->offsets.front(), 0u);
    // The offsets start at 0 and hold one entry more than there are events, so three events give
    // four offsets and the last one ends the final event.
    EXPECT_EQ(record->offsets.size(), 4u);
}

// The same decoding through the entry point that parses the header itself and skips the layout
// check.
TEST_P(RecordCodec, DecodeRecordIntoMatchesLoadWithHeader) {
    const testing::Record r{three_events(), GetParam()};
    const Buffer bytes = r.bytes();
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    auto decoded = decode_record_into(bytes, payload, offsets, nullptr);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Events start 12 bytes into the payload because the index array holds 4 bytes for each of the
    // three events and nothing lies between it and the events.
    EXPECT_EQ(decoded->data_start, 12u);
    EXPECT_EQ(decoded->header.event_count, 3u);
    EXPECT_EQ(payload, r.payload());
    auto record = load(bytes);
    ASSERT_TRUE(record);
    // Both entry points must produce identical offset tables from the same bytes.
    EXPECT_EQ(offsets, record->offsets);
}

// Codes 0 to 4 are the standard-layout codecs, and each instance is named after its code, such as
// Code1.
INSTANTIATE_TEST_SUITE_P(Codes, RecordCodec, ::testing::Values(0u, 1u, 2u, 3u, 4u),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

TEST(Record, CompressedPaddingIsCutBeforeDecoding) {
    // Sizes of the LZ4 block differ with the event count; at least one needs padding.
    bool padded = false;
    // The compressed block size grows with the event count, so trying 1 to 8 events guarantees
    // that at least one record carries nonzero padding, and the padding-cutting path is really
    // exercised.
    for (int n = 1; n <= 8; ++n) {
        testing::Record r{{}, 1};
        for (int i = 0; i < n; ++i)
            r.events.push_back(testing::Event{{}, static_cast<uint32_t>(i)});
        const Buffer bytes = r.bytes();
        auto header = RecordHeader::parse(bytes);
        ASSERT_TRUE(header);
        padded = padded || header->compressed_padding != 0;
        auto record = load(bytes);
        ASSERT_TRUE(record) << "events " << n << ": " << record.error().message();
        EXPECT_EQ(record->event_count(), static_cast<uint32_t>(n));
    }
    EXPECT_TRUE(padded);
}

TEST(Record, EmptyRecordHasOneOffsetAndNoEvents) {
    // An empty record still has a single offset of 0, both stored and compressed.
    for (const uint32_t code : {0u, 1u}) {
        auto record = load(testing::Record{{}, code}.bytes());
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->event_count(), 0u);
        EXPECT_EQ(record->offsets, std::vector<uint32_t>{0});
    }
}

TEST(Record, SkipsIndexSlackUserHeaderAndItsPadding) {
    testing::Record r{three_events()};
    r.index_slack = 8;
    r.user_header = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    r.user_header_padding = 3;
    for (const uint32_t code : {0u, 1u}) {
        r.code = code;
        auto record = load(r.bytes());
        ASSERT_TRUE(record) << record.error().message();
        // The data start is 28 bytes: 12 for the three index entries, 8 of index slack, the 5-byte
        // user header and 3 bytes of its padding, all of which are skipped before the events.
        EXPECT_EQ(record->header.data_start(), 12u + 8 + 5 + 3);
        EXPECT_EQ(event_bytes(*record), expected_events(r));
    }
}

// A stored payload shorter than its padding counts as empty instead of wrapping around.
TEST(Record, PaddingLongerThanThePayloadLeavesAnEmptyPayload) {
    testing::Record r{{}, 1};
    r.patch = [](RawRecordHeader& h) {
        // 14 words is 56 bytes, exactly the header, so no payload bytes are stored, and
        // subtracting 3 bytes of padding must clamp to zero.
        h.record_length_words = 14;
        h.compressed_padding = 3;
    };
    auto record = load(r.bytes());
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->event_count(), 0u);
    EXPECT_TRUE(record->payload.empty());
}

TEST(Record, ReusedBuffersHoldOnlyTheLatestRecord) {
    Record record;
    const Buffer big = testing::Record{three_events()}.bytes();
    const Buffer small = testing::Record{{testing::Event{{}, 3}}}.bytes();
    for (const Buffer* bytes : {&big, &small}) {
        auto header = RecordHeader::parse(*bytes);
        ASSERT_TRUE(header);
        // The same Record is loaded twice, and the second load must replace the first one's
        // payload and offsets rather than append to them.
        ASSERT_TRUE(record.load_with_header(*bytes, *header, nullptr));
    }
    EXPECT_EQ(record.event_count(), 1u);
    // The single empty event is 16 bytes long, so the offsets are {0, 16}, and the payload is its
    // 4-byte index entry plus those 16 bytes.
    EXPECT_EQ(record.offsets, (std::vector<uint32_t>{0, 16}));
    EXPECT_EQ(record.payload.size(), 4u + 16);
}

// Sums that pass 2^32 stick at 0xFFFFFFFF: wrapping would make these lengths (0xFFFFFFF8 + 0x10)
// end at 8, inside the payload, and the record would wrongly decode.
TEST(Record, OffsetSumSaturatesInsteadOfWrapping) {
    testing::Record r{{testing::Event{}}};
    // Overriding the index lengths needs two events, which is why a second event is pushed after
    // this.
    r.lengths = std::vector<uint32_t>{0xFFFFFFF8, 0x10};
    r.events.push_back(testing::Event{});
    auto record = load(r.bytes());
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(),
              "corrupt record at offset 0x0: event offsets extend past record payload");
}

// The name becomes the suffix of the test instance, and the message is compared exactly against
// both decoding entry points.
struct BrokenRecord {
    std::string name;
    Buffer bytes;
    std::string message;
};

std::vector<BrokenRecord> broken_records() {
    // Builds the three-event record under the given code, with the patch applied to its raw header
    // before encoding.
    auto with = [](uint32_t code, std::function<void(RawRecordHeader&)> patch) {
        testing::Record r{three_events(), code};
        r.patch = std::move(patch);
        return r.bytes();
    };
    testing::Record past_payload{three_events()};
    // These lengths put the last offset at 1040, past the end of the payload.
    past_payload.lengths = std::vector<uint32_t>{20, 20, 1000};
    // A token of 0xFF followed by 0xFF length bytes asks for more literals than there are.
    Buffer garbage_lz4 = testing::Record{three_events(), 1}.bytes();
    // Offset 56 is the end of the header, so every compressed byte from there on, padding
    // included, becomes 0xFF.
    std::fill(garbage_lz4.begin() + 56, garbage_lz4.end(), 0xFF);
    // The stored (code 0) payload size is also the size LZ4 really produces, so it forms the
    // "produced" half of the underflow message.
    const auto payload_size = std::to_string(testing::Record{three_events()}.payload().size());
    return {
        {"IndexShorterThanEvents", with(0, [](RawRecordHeader& h) { h.event_count = 100; }),
         "corrupt record at offset 0x0: index array shorter than event_count*4"},
        {"OffsetsPastPayload", past_payload.bytes(),
         "corrupt record at offset 0x0: event offsets extend past record payload"},
        {"UncompressedShorterThanPromised", with(0, [](RawRecordHeader& h) { h.data_length += 4; }),
         "corrupt record at offset 0x0: decompressed size implausibly large for compressed input"},
        {"GarbageLz4", garbage_lz4, "compression error: lz4 decompress failed (C)"},
        {"Lz4FarShorterThanPromised", with(1, [](RawRecordHeader& h) { h.data_length += 70000; }),
         "decompression underflow: produced " + payload_size + " bytes, expected " +
             std::to_string(std::stoul(payload_size) + 70000)},
    };
}

class RecordRefusal : public ::testing::TestWithParam<BrokenRecord> {};

// Each broken record must be refused with the same message through load_with_header and through
// decode_record_into.
TEST_P(RecordRefusal, FailsWithItsMessage) {
    const Buffer& bytes = GetParam().bytes;
    auto record = load(bytes);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), GetParam().message);
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    auto decoded = decode_record_into(bytes, payload, offsets, nullptr);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Reasons, RecordRefusal, ::testing::ValuesIn(broken_records()),
                         [](const auto& info) { return info.param.name; });

// Only standard records hold the dictionary and the trailer: every columnar code is refused.
TEST(Record, LoadRefusesEveryColumnarCode) {
    const std::string by_bank =
        "corrupt record at offset 0x0: Record::load on by-bank record; use ByBankRecord::parse";
    const std::string per_column =
        "corrupt record at offset 0x0: Record::load on per-column record; use "
        "PerColumnRecord::parse";
    // Codes 5, 6, 9, 11 and 13 are refused as by-bank, and codes 7, 8, 10, 12 and 14 as
    // per-column, each with its own message.
    for (const auto& [code, message] :
         std::vector<std::pair<uint32_t, std::string>>{{5, by_bank},
                                                       {6, by_bank},
                                                       {9, by_bank},
                                                       {11, by_bank},
                                                       {13, by_bank},
                                                       {7, per_column},
                                                       {8, per_column},
                                                       {10, per_column},
                                                       {12, per_column},
                                                       {14, per_column}}) {
        testing::Record r{three_events()};
        r.patch = [code](RawRecordHeader& h) { h.compression_code = code; };
        auto record = load(r.bytes());
        ASSERT_FALSE(record) << "code " << code;
        EXPECT_EQ(record.error().message(), message);
    }
}

// The caller of decode_record_into has already chosen the layout; a standard zstd payload under
// a by-bank code is decoded with that code's codec.
TEST(Record, DecodeRecordIntoDoesNotCheckTheLayout) {
    testing::Record r{three_events(), 4};
    // Only the code changes; the payload stays as the code 4 encoding produced it.
    r.patch = [](RawRecordHeader& h) { h.compression_code = 5; };
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    auto decoded = decode_record_into(r.bytes(), payload, offsets, nullptr);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(payload, r.payload());
}

TEST(Record, BytesShorterThanTheRecordAreTooSmall) {
    const Buffer bytes = testing::Record{three_events()}.bytes();
    auto header = RecordHeader::parse(bytes);
    ASSERT_TRUE(header);
    Record record;
    // The span is one byte short, and the message reports the size given against the full record
    // length from the header.
    auto status = record.load_with_header(Bytes(bytes).first(bytes.size() - 1), *header, nullptr);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "file is too small: " + std::to_string(bytes.size() - 1) +
                                            " bytes (need at least " +
                                            std::to_string(bytes.size()) + ")");
}

TEST(Record, DecodeRecordIntoReportsHeaderErrors) {
    Buffer bytes = testing::Record{three_events()}.bytes();
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    // 55 bytes cannot hold the 56-byte header, so decoding stops before reading any header field.
    auto too_short = decode_record_into(Bytes(bytes).first(55), payload, offsets, nullptr);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().message(), "file is too small: 55 bytes (need at least 56)");
    // The magic word sits at byte 28 (0x1c) in little-endian order, so this overwrites its low
    // byte, as the reported value 0xc0da0177 shows.
    bytes[28] = 0x77;
    auto bad_magic = decode_record_into(bytes, payload, offsets, nullptr);
    ASSERT_FALSE(bad_magic);
    EXPECT_EQ(bad_magic.error().message(),
              "invalid HIPO magic at offset 0x1c: got 0xc0da0177, expected 0xc0da0100");
}

TEST(Record, DecodeRecordIntoRefusesADataStartBeyond32Bits) {
    testing::Record r{three_events()};
    r.patch = [](RawRecordHeader& h) {
        // 0xFFFFFFF0 plus 0x20 passes 2^32; wrapping would give a data start of 0x10, so the sum
        // has to be refused instead.
        h.index_length = 0xFFFFFFF0;
        h.user_header_length = 0x20;
    };
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    auto decoded = decode_record_into(r.bytes(), payload, offsets, nullptr);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(),
              "corrupt record at offset 0x0: event offsets extend past record payload");
}

// Any prefix of a record, handed over with the header of the whole, is refused without reading
// past the bytes given.
TEST(Record, EveryTruncationIsRefusedSafely) {
    // Every prefix length from 0 up to one byte short is tried under codes 0, 1 and 3, and each
    // one must fail as FileTooSmall, which means the size check comes before any decode.
    for (const uint32_t code : {0u, 1u, 3u}) {
        const Buffer bytes = testing::Record{three_events(), code}.bytes();
        auto header = RecordHeader::parse(bytes);
        ASSERT_TRUE(header);
        for (size_t n = 0; n < bytes.size(); ++n) {
            const Buffer prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
            Record record;
            auto status = record.load_with_header(prefix, *header, nullptr);
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().kind(), ErrorKind::FileTooSmall);
        }
    }
}

// Every byte of a record flipped in turn: decoding succeeds or fails, never reads out of bounds.
TEST(Record, CorruptedBytesNeverCrash) {
    for (const uint32_t code : {0u, 1u}) {
        const Buffer good = testing::Record{three_events(), code}.bytes();
        for (size_t i = 0; i < good.size(); ++i) {
            Buffer bytes = good;
            // XOR with 0xA5 changes four bits of the byte, so each position is altered without
            // depending on its original value.
            bytes[i] ^= 0xA5;
            auto record = load(bytes);
            // Some corruptions still decode; those must only yield events that lie within the
            // payload.
            if (!record) continue;
            for (uint32_t e = 0; e < record->event_count(); ++e)
                EXPECT_LE(record->event(e).size(), record->payload.size());
        }
    }
}

class ReadRecordInto : public ::testing::Test {
  protected:
    // A 100-byte prefix, the record, then 8 more bytes.
    void SetUp() override {
        // The record sits at offset 100 after 0x55 filler, and 8 zero bytes follow it, so the file
        // is longer than the record.
        record_ = testing::Record{three_events(), 1}.bytes();
        file_.assign(100, 0x55);
        file_.insert(file_.end(), record_.begin(), record_.end());
        file_.insert(file_.end(), 8, 0);
    }
    Buffer record_;
    Buffer file_;
};

TEST_F(ReadRecordInto, ReadsTheWholeRecordIntoAReusedBuffer) {
    MemoryFile reader(file_);
    // The buffer starts as 5000 bytes of 0xFF, so matching record_ afterwards shows it was resized
    // to exactly the record.
    ByteBuffer buffer(5000, 0xFF);
    auto header = read_record_into(reader, reader.size(), 100, buffer);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(buffer, record_);
    EXPECT_EQ(header->record_length, record_.size());
    EXPECT_EQ(header->event_count, 3u);
    // Two reads are made: the 56-byte header at offset 100, and then the whole record from that
    // same offset, header included.
    EXPECT_EQ(reader.reads(), (std::vector<MemoryFile::Read>{{100, 56}, {100, record_.size()}}));
}

TEST_F(ReadRecordInto, RefusesRecordsPastTheEndBeforeReadingTheirPayload) {
    struct Case {
        uint64_t file_size;
        uint64_t offset;
        const char* message;
        size_t bytes_read;
    };
    const uint64_t end = 100 + record_.size();
    const Case cases[] = {
        {end - 1, 100, "corrupt record at offset 0x64: record extends past EOF", 56},
        {155, 100, "corrupt record at offset 0x64: record header past EOF", 0},
        {40, 0, "corrupt record at offset 0x0: record header past EOF", 0},
        {end, 1000, "corrupt record at offset 0x3e8: record header past EOF", 0},
        {end, std::numeric_limits<uint64_t>::max(),
         "corrupt record at offset 0xffffffffffffffff: record header past EOF", 0},
    };
    for (const Case& c : cases) {
        MemoryFile reader(file_);
        ByteBuffer buffer;
        auto header = read_record_into(reader, c.file_size, c.offset, buffer);
        ASSERT_FALSE(header) << c.message;
        EXPECT_EQ(header.error().message(), c.message);
        EXPECT_EQ(reader.bytes_read(), c.bytes_read) << c.message;
    }
}

TEST_F(ReadRecordInto, ReturnsHeaderAndReadErrorsAsTheyAre) {
    {
        Buffer broken = file_;
        // Byte 129 is the second byte of the magic word, which changes it to 0xc0da0200.
        broken[100 + 29] = 0x02;
        MemoryFile reader(broken);
        ByteBuffer buffer;
        auto header = read_record_into(reader, reader.size(), 100, buffer);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().message(),
                  "invalid HIPO magic at offset 0x1c: got 0xc0da0200, expected 0xc0da0100");
    }
    // 110 lies within the header read and 200 past the header's bytes, so the failure hits the
    // first read in one case and the whole-record read in the other; both pass the io error
    // through unchanged.
    for (const uint64_t failing : {uint64_t{110}, uint64_t{200}}) {
        MemoryFile reader(file_);
        reader.fail_reads_at(failing);
        ByteBuffer buffer;
        auto header = read_record_into(reader, reader.size(), 100, buffer);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().message(), "io error: injected read failure");
    }
}

}  // namespace
}  // namespace brevla

// File and record headers: parsing in both byte orders, every refusal, and the headers we write.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/header_bytes.hpp"
#include "wire/file_header.hpp"
#include "wire/record_header.hpp"

namespace brevla {
namespace {

using testing::Endian;
using testing::RawFileHeader;
using testing::RawRecordHeader;

// Names each instance of a suite that takes a byte order, so failures read as Little or Big rather
// than as a bare index.
std::string endian_name(const ::testing::TestParamInfo<Endian>& info) {
    return info.param == Endian::Little ? "Little" : "Big";
}

// A header with a different value in every field, so a field read from the wrong place or in the
// wrong order shows.
RawRecordHeader distinct_record_header() {
    // Every field differs from the others and from its byte-swapped form. A word read from the
    // wrong offset or in the wrong order therefore fails its expectation instead of matching by
    // chance.
    RawRecordHeader raw;
    raw.record_length_words = 0x00123456;
    raw.record_number = 0x01020304;
    // 14 words is the 56-byte fixed header. This stays below the record length of 0x123456 words,
    // so the length check passes in both orders.
    raw.header_length_words = 14;
    raw.event_count = 0x0A0B0C0D;
    raw.index_length = 0x11121314;
    raw.user_header_padding = 1;
    raw.data_padding = 2;
    raw.compressed_padding = 3;
    raw.user_header_length = 0x21222324;
    raw.data_length = 0x31323334;
    raw.compression_code = 9;
    raw.compressed_length_words = 0x0ABCDEF;
    raw.record_tag = 0x0102030405060708;
    raw.user_register = 0xF1F2F3F4F5F6F7F8;
    return raw;
}

class RecordHeaderOrder : public ::testing::TestWithParam<Endian> {};

TEST_P(RecordHeaderOrder, ParsesEveryFieldIntoHostOrder) {
    const auto bytes = distinct_record_header().bytes(GetParam());
    auto h = RecordHeader::parse(bytes);
    ASSERT_TRUE(h) << h.error().message();
    // Both lengths are stored in 32-bit words and scaled to bytes: 0x00123456 words × 4 =
    // 0x0048D158 bytes.
    EXPECT_EQ(h->record_length, 0x00123456u * 4);
    EXPECT_EQ(h->record_tag, 0x0102030405060708u);
    EXPECT_EQ(h->user_register, 0xF1F2F3F4F5F6F7F8u);
    EXPECT_EQ(h->record_number, 0x01020304u);
    EXPECT_EQ(h->header_length, 56u);
    EXPECT_EQ(h->event_count, 0x0A0B0C0Du);
    EXPECT_EQ(h->index_length, 0x11121314u);
    // The paddings land in bit_info as compressed 3 << 24 = 0x03000000, data 2 << 22 = 0x00800000
    // and user header 1 << 20 = 0x00100000. With the header type in the top nibble and version 6
    // in the low byte, they sum to 0x43900006.
    EXPECT_EQ(h->bit_info, 0x43900006u);
    EXPECT_EQ(h->user_header_length, 0x21222324u);
    EXPECT_EQ(h->data_length, 0x31323334u);
    EXPECT_EQ(h->compressed_length, 0x0ABCDEFu * 4);
    EXPECT_EQ(h->user_header_padding, 1);
    EXPECT_EQ(h->data_padding, 2);
    EXPECT_EQ(h->compressed_padding, 3);
    EXPECT_EQ(h->compression_code, 9);
    EXPECT_EQ(h->big_endian, GetParam() == Endian::Big);
    // data_start adds the index, the user header and its padding (1), so the index and user header
    // precede the event data.
    EXPECT_EQ(h->data_start(), uint64_t{0x11121314} + 0x21222324 + 1);
    // uncompressed_length extends data_start by data_length only; the data padding of 2 is not
    // added.
    EXPECT_EQ(h->uncompressed_length(), uint64_t{0x11121314} + 0x21222324 + 1 + 0x31323334);
}

// Length checks work on the converted values: a word that is small in one order is huge in the
// other.
TEST_P(RecordHeaderOrder, ChecksLengthsAfterConversion) {
    // 0x101 words (1028 bytes) of header against 0x100 words (1024 bytes) of record. Whichever
    // order the bytes are in, the converted values compare the same way, so both parameters must
    // give the same refusal.
    RawRecordHeader raw;
    raw.record_length_words = 0x00000100;
    raw.header_length_words = 0x00000101;
    auto h = RecordHeader::parse(raw.bytes(GetParam()));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(),
              "corrupt record at offset 0x0: record header_length exceeds record_length");
}

INSTANTIATE_TEST_SUITE_P(BothOrders, RecordHeaderOrder,
                         ::testing::Values(Endian::Little, Endian::Big), endian_name);

TEST(RecordHeader, SwappedMagicMeansBigEndian) {
    RawRecordHeader raw;
    // 16 words = 64 bytes, which is why record_length is expected as 64.
    raw.record_length_words = 16;
    const auto bytes = raw.bytes(Endian::Big);
    // The first word written big-endian puts the word count 16 in its last byte.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x10}));
    // The magic sits at offset 28. Written big-endian, it reads as the swapped magic when taken
    // little-endian, and parse takes that as the sign of a big-endian record.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 28, bytes.begin() + 32),
              (std::vector<uint8_t>{0xC0, 0xDA, 0x01, 0x00}));
    auto h = RecordHeader::parse(bytes);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->big_endian);
    EXPECT_EQ(h->record_length, 64u);
}

// Each case starts from a default header, changes it through `edit`, serializes it in `order`, and
// hands the parser only the first `keep` bytes.
struct BrokenRecordCase {
    const char* name;
    Endian order;
    void (*edit)(RawRecordHeader&);
    size_t keep;  // how many header bytes the parser is given
    ErrorKind kind;
    const char* message;
};

// The table also pins the order of the checks: size first, then magic, then compression code, then
// lengths. Each "Checked" case breaks two things, and only the earlier check's error is expected.
const BrokenRecordCase kBrokenRecords[] = {
    {"Empty", Endian::Little, [](RawRecordHeader&) {}, 0, ErrorKind::FileTooSmall,
     "file is too small: 0 bytes (need at least 56)"},
    {"OneByteShort", Endian::Little, [](RawRecordHeader&) {}, 55, ErrorKind::FileTooSmall,
     "file is too small: 55 bytes (need at least 56)"},
    {"ShortBeforeBadMagic", Endian::Little, [](RawRecordHeader& r) { r.magic = 1; }, 28,
     ErrorKind::FileTooSmall, "file is too small: 28 bytes (need at least 56)"},
    {"BadMagic", Endian::Little, [](RawRecordHeader& r) { r.magic = 0x12345678; }, 56,
     ErrorKind::BadMagic, "invalid HIPO magic at offset 0x1c: got 0x12345678, expected 0xc0da0100"},
    {"ZeroMagic", Endian::Little, [](RawRecordHeader& r) { r.magic = 0; }, 56, ErrorKind::BadMagic,
     "invalid HIPO magic at offset 0x1c: got 0x00000000, expected 0xc0da0100"},
    // The word is reported as read, in file order.
    {"BadMagicBigEndian", Endian::Big, [](RawRecordHeader& r) { r.magic = 0xC0DA0101; }, 56,
     ErrorKind::BadMagic, "invalid HIPO magic at offset 0x1c: got 0x0101dac0, expected 0xc0da0100"},
    {"CompressionCode15", Endian::Little, [](RawRecordHeader& r) { r.compression_code = 15; }, 56,
     ErrorKind::UnknownCompression, "unknown compression type: 15"},
    {"CompressionCode15BigEndian", Endian::Big, [](RawRecordHeader& r) { r.compression_code = 15; },
     56, ErrorKind::UnknownCompression, "unknown compression type: 15"},
    {"HeaderLongerThanRecord", Endian::Little,
     [](RawRecordHeader& r) {
         // 15 words (60 bytes) of header against 14 words (56 bytes) of record.
         r.header_length_words = 15;
         r.record_length_words = 14;
     },
     56, ErrorKind::CorruptRecord,
     "corrupt record at offset 0x0: record header_length exceeds record_length"},
    {"RecordLengthZero", Endian::Big, [](RawRecordHeader& r) { r.record_length_words = 0; }, 56,
     ErrorKind::CorruptRecord,
     "corrupt record at offset 0x0: record header_length exceeds record_length"},
    // 0x40000000 words saturate to 0xFFFFFFFF bytes instead of wrapping to 0.
    {"SaturatedHeaderLength", Endian::Little,
     [](RawRecordHeader& r) {
         // The record is 0x3FFFFFFF words = 0xFFFFFFFC bytes. The saturated header length of
         // 0xFFFFFFFF still exceeds it, whereas a header length wrapped to 0 would not.
         r.header_length_words = 0x40000000;
         r.record_length_words = 0x3FFFFFFF;
     },
     56, ErrorKind::CorruptRecord,
     "corrupt record at offset 0x0: record header_length exceeds record_length"},
    {"MagicCheckedBeforeCompression", Endian::Little,
     [](RawRecordHeader& r) {
         // This value is not the magic in either byte order, so it is refused as BadMagic even
         // though compression code 15 is also invalid.
         r.magic = 0x0DA0100C;
         r.compression_code = 15;
     },
     56, ErrorKind::BadMagic,
     "invalid HIPO magic at offset 0x1c: got 0x0da0100c, expected 0xc0da0100"},
    {"CompressionCheckedBeforeLengths", Endian::Little,
     [](RawRecordHeader& r) {
         // Compression code 15 and a 15-word header against the default 14-word record:
         // UnknownCompression is reported, not CorruptRecord.
         r.compression_code = 15;
         r.header_length_words = 15;
     },
     56, ErrorKind::UnknownCompression, "unknown compression type: 15"},
};

class BrokenRecordHeader : public ::testing::TestWithParam<BrokenRecordCase> {};

TEST_P(BrokenRecordHeader, IsRefusedWithItsMessage) {
    const BrokenRecordCase& c = GetParam();
    RawRecordHeader raw;
    // The edit runs before serialization, so changed fields go through the same byte-order
    // encoding as untouched ones.
    c.edit(raw);
    // A copy of exactly `keep` bytes, so the sanitizers see any read past it.
    const auto full = raw.bytes(c.order);
    // Truncation happens after serialization, so cases with a small `keep` cut through real header
    // bytes.
    const std::vector<uint8_t> bytes(full.begin(), full.begin() + c.keep);
    auto h = RecordHeader::parse(bytes);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), c.kind);
    EXPECT_EQ(h.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenRecordHeader, ::testing::ValuesIn(kBrokenRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// at_offset adds a base offset to the offset inside the error. The magic error at 0x1c becomes
// 0x1c + 0x2a4 = 0x2c0, and the corrupt record error at 0 becomes 0x2a4.
TEST(RecordHeader, ErrorsAreCompletedWithTheRecordOffset) {
    RawRecordHeader bad_magic;
    bad_magic.magic = 0x100;
    auto magic = RecordHeader::parse(bad_magic.bytes());
    ASSERT_FALSE(magic);
    EXPECT_EQ(at_offset(std::move(magic).error(), 0x2a4).message(),
              "invalid HIPO magic at offset 0x2c0: got 0x00000100, expected 0xc0da0100");

    RawRecordHeader too_long;
    too_long.header_length_words = 15;
    auto corrupt = RecordHeader::parse(too_long.bytes());
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(at_offset(std::move(corrupt).error(), 0x2a4).message(),
              "corrupt record at offset 0x2a4: record header_length exceeds record_length");
}

// header_length saturates at 0xFFFFFFFF, while record_length is kept in 64 bits. 0x40000000 words
// therefore give 0x100000000 bytes of record, which is larger than the header, so the record is
// accepted.
TEST(RecordHeader, AcceptsExtremeButConsistentValues) {
    RawRecordHeader raw;
    raw.header_length_words = 0x40000000;
    raw.record_length_words = 0x40000000;
    // 0x0FFFFFFF words × 4 = 0x3FFFFFFC bytes of compressed length.
    raw.compressed_length_words = 0x0FFFFFFF;
    auto h = RecordHeader::parse(raw.bytes());
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->header_length, 0xFFFFFFFFu);
    EXPECT_EQ(h->record_length, 0x100000000u);
    EXPECT_EQ(h->compressed_length, 0x3FFFFFFCu);

    // Lengths are computed in 64 bits: the largest word count does not wrap.
    raw.record_length_words = 0xFFFFFFFF;
    // 0xFFFFFFFF words give a record of 0x3FFFFFFFC bytes, still above the saturated header length
    // of 0xFFFFFFFF, so parse succeeds.
    raw.header_length_words = 0xFFFFFFFF;
    h = RecordHeader::parse(raw.bytes());
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->record_length, 0x3FFFFFFFCu);
    EXPECT_EQ(h->header_length, 0xFFFFFFFFu);
}

// Codes 0 through 14 parse and keep their value; 15 and above are refused, as the broken-header
// table shows.
TEST(RecordHeader, AcceptsEveryCompressionCodeBelow15) {
    for (uint32_t code = 0; code <= 14; ++code) {
        RawRecordHeader raw;
        raw.compression_code = code;
        auto h = RecordHeader::parse(raw.bytes(Endian::Big));
        ASSERT_TRUE(h) << "code " << code << ": " << h.error().message();
        EXPECT_EQ(h->compression_code, code);
    }
}

// Version 0 and header type 15 appear only in bit_info (0xF0000000) and are not checked.
// record_length comes from the length word (56) rather than from the 200 bytes given, so the 0xEE
// tail is not read.
TEST(RecordHeader, IgnoresVersionAndHeaderTypeAndTrailingBytes) {
    RawRecordHeader raw;
    raw.version = 0;
    raw.header_type = 15;
    auto bytes = raw.bytes();
    bytes.resize(200, 0xEE);
    auto h = RecordHeader::parse(bytes);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->bit_info, 0xF0000000u);
    EXPECT_EQ(h->record_length, 56u);
}

class FileHeaderOrder : public ::testing::TestWithParam<Endian> {};

// The file header length is also counted in words: 0x11 words = 0x44 = 68 bytes.
TEST_P(FileHeaderOrder, ParsesEveryFieldIntoHostOrder) {
    RawFileHeader raw;
    raw.file_number = 0x01020304;
    raw.header_length_words = 0x00000011;
    raw.record_count = 0x05060708;
    raw.index_length = 0x090A0B0C;
    raw.version = 4;
    raw.trailer = true;
    raw.user_header_length = 0x11121314;
    raw.user_register = 0x2122232425262728;
    raw.trailer_position = 0x0000003132333435;
    raw.user_int_1 = 0x41424344;
    raw.user_int_2 = 0x51525354;
    const uint64_t file_size = 0x10000000000;
    auto h = FileHeader::parse(raw.bytes(GetParam()), file_size);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->file_number, 0x01020304u);
    EXPECT_EQ(h->header_length, 0x44u);
    EXPECT_EQ(h->record_count, 0x05060708u);
    EXPECT_EQ(h->index_length, 0x090A0B0Cu);
    // Version 4 sits in the low byte and the trailer flag adds 0x400 to the 0x50000104 that a
    // version-4 header without a trailer would carry.
    EXPECT_EQ(h->bit_info, 0x50000504u);
    EXPECT_EQ(h->version(), 4u);
    EXPECT_EQ(h->user_header_length, 0x11121314u);
    EXPECT_EQ(h->user_register, 0x2122232425262728u);
    EXPECT_EQ(h->trailer_position, 0x0000003132333435u);
    EXPECT_EQ(h->user_int_1, 0x41424344u);
    EXPECT_EQ(h->user_int_2, 0x51525354u);
    EXPECT_EQ(h->big_endian, GetParam() == Endian::Big);
    // Unlike the record header, the file's data_start adds no padding: 0x44 + 0x11121314.
    EXPECT_EQ(h->data_start(), 0x44u + 0x11121314u);
}

// A file of exactly 56 bytes is enough for each of these versions to parse.
TEST_P(FileHeaderOrder, AcceptsVersions1To6) {
    for (uint32_t version = 1; version <= 6; ++version) {
        RawFileHeader raw;
        raw.version = version;
        auto h = FileHeader::parse(raw.bytes(GetParam()), 56);
        ASSERT_TRUE(h) << "version " << version << ": " << h.error().message();
        EXPECT_EQ(h->version(), version);
    }
}

// Header length saturates to 0xFFFFFFFF. data_start is summed in 64 bits: 0xFFFFFFFF + 0xFFFFFFFF
// = 0x1FFFFFFFE, with no wrap.
TEST_P(FileHeaderOrder, SaturatesHeaderLength) {
    RawFileHeader raw;
    raw.header_length_words = 0x40000000;
    raw.user_header_length = 0xFFFFFFFF;
    auto h = FileHeader::parse(raw.bytes(GetParam()), 56);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->header_length, 0xFFFFFFFFu);
    EXPECT_EQ(h->data_start(), 0x1FFFFFFFEu);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, FileHeaderOrder,
                         ::testing::Values(Endian::Little, Endian::Big), endian_name);

// Both the buffer length (`keep`) and the claimed file size can fall short. In the cases below,
// the size in the message is whichever of the two is smaller.
struct BrokenFileCase {
    const char* name;
    Endian order;
    void (*edit)(RawFileHeader&);
    size_t keep;         // how many header bytes the parser is given
    uint64_t file_size;  // the size of the file they came from
    ErrorKind kind;
    const char* message;
};

const BrokenFileCase kBrokenFiles[] = {
    {"EmptyFile", Endian::Little, [](RawFileHeader&) {}, 0, 0, ErrorKind::FileTooSmall,
     "file is too small: 0 bytes (need at least 56)"},
    {"FileOf55Bytes", Endian::Little, [](RawFileHeader&) {}, 55, 55, ErrorKind::FileTooSmall,
     "file is too small: 55 bytes (need at least 56)"},
    // A caller that passes fewer bytes than it claims gets a refusal, not a read past them.
    {"ShortBufferOfLargerFile", Endian::Little, [](RawFileHeader&) {}, 20, 4096,
     ErrorKind::FileTooSmall, "file is too small: 20 bytes (need at least 56)"},
    {"SizeCheckedFirst", Endian::Little,
     [](RawFileHeader& r) {
         // 56 bytes are present but the file claims 55, so the size refusal comes before the bad
         // identifier is looked at.
         r.identifier = {'X', 0, 0, 0};
     },
     56, 55, ErrorKind::FileTooSmall, "file is too small: 55 bytes (need at least 56)"},
    {"BadIdentifier", Endian::Little,
     [](RawFileHeader& r) {
         // The identifier bytes are shown as a little-endian word, so "HIPA" reads 0x41504948
         // against 0x4f504948 for "HIPO".
         r.identifier = {'H', 'I', 'P', 'A'};
     },
     56, 56, ErrorKind::BadMagic,
     "invalid HIPO magic at offset 0x0: got 0x41504948, expected 0x4f504948"},
    // The identifier is raw bytes: a big-endian file still starts with "HIPO", never "OPIH".
    {"SwappedIdentifierBigEndian", Endian::Big,
     [](RawFileHeader& r) {
         // Reversed bytes read 0x4849504f. The identifier is compared without any swap, even when
         // the magic marks the file as big-endian.
         r.identifier = {'O', 'P', 'I', 'H'};
     },
     56, 56, ErrorKind::BadMagic,
     "invalid HIPO magic at offset 0x0: got 0x4849504f, expected 0x4f504948"},
    {"IdentifierCheckedBeforeMagic", Endian::Little,
     [](RawFileHeader& r) {
         // Both are zero; the error is reported at offset 0x0, so the identifier is checked before
         // the magic at 0x1c.
         r.identifier = {0, 0, 0, 0};
         r.magic = 0;
     },
     56, 56, ErrorKind::BadMagic,
     "invalid HIPO magic at offset 0x0: got 0x00000000, expected 0x4f504948"},
    {"BadMagic", Endian::Little, [](RawFileHeader& r) { r.magic = 0x12345678; }, 56, 56,
     ErrorKind::BadMagic, "invalid HIPO magic at offset 0x1c: got 0x12345678, expected 0xc0da0100"},
    {"MagicCheckedBeforeVersion", Endian::Big,
     [](RawFileHeader& r) {
         // Written big-endian, this value becomes the bytes 01 00 DA C0. Read little-endian, they
         // give 0xc0da0001, which is not the magic in either order, so BadMagic is reported ahead
         // of version 7.
         r.magic = 0x0100DAC0;
         r.version = 7;
     },
     56, 56, ErrorKind::BadMagic,
     "invalid HIPO magic at offset 0x1c: got 0xc0da0001, expected 0xc0da0100"},
    {"Version0", Endian::Little, [](RawFileHeader& r) { r.version = 0; }, 56, 56,
     ErrorKind::UnsupportedVersion, "unsupported HIPO version: 0 (this build supports up to 6)"},
    {"Version7", Endian::Little, [](RawFileHeader& r) { r.version = 7; }, 56, 56,
     ErrorKind::UnsupportedVersion, "unsupported HIPO version: 7 (this build supports up to 6)"},
    {"Version7BigEndian", Endian::Big, [](RawFileHeader& r) { r.version = 7; }, 56, 1000,
     ErrorKind::UnsupportedVersion, "unsupported HIPO version: 7 (this build supports up to 6)"},
    {"Version255", Endian::Little, [](RawFileHeader& r) { r.version = 255; }, 56, 56,
     ErrorKind::UnsupportedVersion, "unsupported HIPO version: 255 (this build supports up to 6)"},
};

class BrokenFileHeader : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(BrokenFileHeader, IsRefusedWithItsMessage) {
    const BrokenFileCase& c = GetParam();
    RawFileHeader raw;
    c.edit(raw);
    const auto full = raw.bytes(c.order);
    const std::vector<uint8_t> bytes(full.begin(), full.begin() + c.keep);
    auto h = FileHeader::parse(bytes, c.file_size);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), c.kind);
    EXPECT_EQ(h.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenFileHeader, ::testing::ValuesIn(kBrokenFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer's output must match a default raw file header byte for byte. It is little-endian,
// version 6, with no trailer and no records.
TEST(FileHeaderWriting, MatchesTheHeaderOfANewFile) {
    RawFileHeader expected;
    expected.user_header_length = 0x1234;
    const HeaderBytes written = file_header_bytes(0x1234);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), expected.bytes());

    auto h = FileHeader::parse(written, written.size());
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_FALSE(h->big_endian);
    EXPECT_EQ(h->bit_info, 0x50000106u);
    EXPECT_EQ(h->trailer_position, 0u);
    EXPECT_EQ(h->record_count, 0u);
    EXPECT_EQ(h->data_start(), 56u + 0x1234);
}

// The finished file is simulated by patching the little-endian trailer position and OR-ing the
// trailer flag into the second byte of bit_info, which turns 0x50000106 into 0x50000506.
TEST(FileHeaderWriting, PatchedHeaderOfAFinishedFileParses) {
    HeaderBytes bytes = file_header_bytes(100);
    const std::vector<uint8_t> position = {0x10, 0x32, 0x54, 0x76, 0x98, 0, 0, 0};
    std::copy(position.begin(), position.end(), bytes.begin() + kTrailerPositionAt);
    bytes[kFileBitInfoAt + 1] |= kBitInfoTrailer >> 8;
    // The trailer position 0x9876543210 lies far beyond the 1 MiB size given, yet parse accepts
    // it, so it is not compared with the file size.
    auto h = FileHeader::parse(bytes, 1 << 20);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->trailer_position, 0x9876543210u);
    EXPECT_EQ(h->bit_info, 0x50000506u);
}

// `fields` go to record_header_bytes, and `expected` is the byte image the result must equal.
struct WrittenRecordCase {
    const char* name;
    RecordHeaderFields fields;
    RawRecordHeader expected;  // the header laid out from the format's table
};

// The stored payload is padded up to whole words. For example, 45 bytes round up to 48, giving 12
// words and a padding of 3, and the record length is 14 header words plus these words.
RawRecordHeader written(uint32_t record_words, uint32_t compressed_words, uint32_t padding) {
    RawRecordHeader raw;
    raw.record_length_words = record_words;
    raw.compressed_length_words = compressed_words;
    raw.compressed_padding = padding;
    return raw;
}

// The fields that are not length-related are copied straight from the input, and the index takes 4
// bytes per event.
WrittenRecordCase written_case(const char* name, RecordHeaderFields f, RawRecordHeader raw) {
    raw.record_number = f.record_number;
    raw.event_count = static_cast<uint32_t>(f.event_count);
    raw.index_length = static_cast<uint32_t>(f.event_count * 4);
    raw.data_length = static_cast<uint32_t>(f.data_length);
    raw.compression_code = f.compression_code;
    raw.record_tag = f.record_tag;
    raw.user_register = f.user_register;
    return {name, f, raw};
}

// The numbers are worked through padding: 44 bytes give 11 words and a 25-word record. 46 and 47
// bytes round to 48 with padding 2 and 1. 1001 bytes round to 1004 = 251 words with padding 3.
// 0x3FFFFFFC bytes are exactly 0x0FFFFFFF words, the largest 28-bit count. 0x3FFFFFFF events need
// an index of 0xFFFFFFFC bytes, which still fits 32 bits.
const WrittenRecordCase kWrittenRecords[] = {
    written_case("EmptyRecord", {}, written(14, 0, 0)),
    // One 40-byte event stored as is: payload 44 bytes, 100 bytes in all.
    written_case("OneEventOf40Bytes",
                 {.record_number = 1, .event_count = 1, .data_length = 40, .stored_length = 44},
                 written(25, 11, 0)),
    written_case("OneEventOf41Bytes",
                 {.record_number = 1, .event_count = 1, .data_length = 41, .stored_length = 45},
                 written(26, 12, 3)),
    written_case("PaddingOf2", {.event_count = 2, .data_length = 38, .stored_length = 46},
                 written(26, 12, 2)),
    written_case("PaddingOf1", {.event_count = 2, .data_length = 39, .stored_length = 47},
                 written(26, 12, 1)),
    written_case("CompressedWithTags",
                 {.record_number = 42,
                  .event_count = 7,
                  .data_length = 5000,
                  .compression_code = 14,
                  .stored_length = 1001,
                  .record_tag = 0x0102030405060708,
                  .user_register = 0x8877665544332211},
                 written(14 + 251, 251, 3)),
    written_case("LargestPayload", {.compression_code = 3, .stored_length = 0x3FFFFFFC},
                 written(14 + 0x0FFFFFFF, 0x0FFFFFFF, 0)),
    written_case("LargestEventCountAndData",
                 {.event_count = 0x3FFFFFFF, .data_length = 0xFFFFFFFF, .stored_length = 8},
                 written(16, 2, 0)),
};

class RecordHeaderWriting : public ::testing::TestWithParam<WrittenRecordCase> {};

TEST_P(RecordHeaderWriting, LaysOutTheTableAndParsesBack) {
    const WrittenRecordCase& c = GetParam();
    auto bytes = record_header_bytes(c.fields);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), c.expected.bytes());

    auto h = RecordHeader::parse(*bytes);
    ASSERT_TRUE(h) << h.error().message();
    // Padding read back from the header, added to the unpadded payload, must give a whole number
    // of words equal to compressed_length.
    const uint64_t stored = c.fields.stored_length + h->compressed_padding;
    EXPECT_EQ(stored % 4, 0u);
    EXPECT_EQ(h->compressed_length, stored);
    EXPECT_EQ(h->record_length, 56 + stored);
    EXPECT_EQ(h->header_length, 56u);
    EXPECT_EQ(h->event_count, c.fields.event_count);
    EXPECT_EQ(h->index_length, 4 * c.fields.event_count);
    EXPECT_EQ(h->data_length, c.fields.data_length);
    EXPECT_EQ(h->compression_code, c.fields.compression_code);
    EXPECT_EQ(h->record_number, c.fields.record_number);
    EXPECT_EQ(h->record_tag, c.fields.record_tag);
    EXPECT_EQ(h->user_register, c.fields.user_register);
    // Written headers always carry 0x40000006 in bit_info, plus the compressed padding at bit 24.
    EXPECT_EQ(h->bit_info, 0x40000006u | (uint32_t{h->compressed_padding} << 24));
    EXPECT_EQ(h->user_header_length, 0u);
    EXPECT_EQ(h->user_header_padding, 0);
    EXPECT_EQ(h->data_padding, 0);
    EXPECT_FALSE(h->big_endian);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordHeaderWriting, ::testing::ValuesIn(kWrittenRecords),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnwritableRecordCase {
    const char* name;
    RecordHeaderFields fields;
    ErrorKind kind;
    const char* message;
};

// Each limit is checked after the value is derived. 0x40000000 events need a 2^32-byte index.
// UINT64_MAX bytes of payload are refused rather than wrapped by padding. A data_length of 2^32
// does not fit its 32-bit word.
const UnwritableRecordCase kUnwritableRecords[] = {
    {"CompressionCode15",
     {.compression_code = 15},
     ErrorKind::UnknownCompression,
     "unknown compression type: 15"},
    {"CompressionCode255",
     {.compression_code = 255},
     ErrorKind::UnknownCompression,
     "unknown compression type: 255"},
    // 0x3FFFFFFD bytes pad to 0x40000000, one word more than 28 bits can count.
    {"PayloadOf2Pow30AfterPadding",
     {.stored_length = 0x3FFFFFFD},
     ErrorKind::InvalidUsage,
     "invalid usage: record payload of 2^30 bytes or more does not fit the record header"},
    {"PayloadNearUint64Max",
     {.stored_length = UINT64_MAX},
     ErrorKind::InvalidUsage,
     "invalid usage: record payload of 2^30 bytes or more does not fit the record header"},
    {"EventDataOf4GiB",
     {.data_length = 0x100000000},
     ErrorKind::InvalidUsage,
     "invalid usage: record event data of 2^32 bytes or more does not fit the record header"},
    {"IndexLengthOverflow",
     {.event_count = 0x40000000},
     ErrorKind::InvalidUsage,
     "invalid usage: record of 2^30 events or more does not fit the record header"},
};

class UnwritableRecordHeader : public ::testing::TestWithParam<UnwritableRecordCase> {};

TEST_P(UnwritableRecordHeader, IsRefusedInsteadOfTruncated) {
    const UnwritableRecordCase& c = GetParam();
    // An oversized field yields an error instead of a header with truncated lengths.
    auto bytes = record_header_bytes(c.fields);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), c.kind);
    EXPECT_EQ(bytes.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableRecordHeader, ::testing::ValuesIn(kUnwritableRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// `data_events` is the event count expected in the file's single data record.
struct SampleCase {
    const char* file;
    uint32_t data_events;
};

class SampleHeaders : public ::testing::TestWithParam<SampleCase> {};

// Files written by other implementations: the file header leads through the dictionary record
// and the data record to the trailer, which ends the file.
TEST_P(SampleHeaders, ChainFromFileHeaderToTrailer) {
    const std::string path = std::string(BREVLA_SAMPLES_DIR) + "/" + GetParam().file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const Bytes all(file);

    // Only the fixed header bytes are passed, together with the real file size.
    auto fh = FileHeader::parse(all.first(kHeaderSize), file.size());
    ASSERT_TRUE(fh) << fh.error().message();
    EXPECT_FALSE(fh->big_endian);
    EXPECT_EQ(fh->version(), 6u);
    EXPECT_EQ(fh->header_length, 56u);

    // The record right after the file header is expected to fill the whole user header, since its
    // length equals user_header_length.
    auto dict = RecordHeader::parse(all.subspan(fh->header_length));
    ASSERT_TRUE(dict) << dict.error().message();
    EXPECT_EQ(dict->record_length, fh->user_header_length);

    // data_start skips the file header and the user-header record, landing on the data record.
    auto data = RecordHeader::parse(all.subspan(fh->data_start()));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->event_count, GetParam().data_events);
    EXPECT_EQ(data->compression_code, 1);
    // The data record carries no user header or index beyond its 56-byte header: header plus
    // compressed payload is the whole record.
    EXPECT_EQ(data->compressed_length + kHeaderSize, data->record_length);
    // The data record ends exactly at the trailer, so each sample holds one data record.
    EXPECT_EQ(fh->data_start() + data->record_length, fh->trailer_position);

    auto trailer = RecordHeader::parse(all.subspan(fh->trailer_position));
    ASSERT_TRUE(trailer) << trailer.error().message();
    // The trailer's own length must reach the last byte of the file.
    EXPECT_EQ(fh->trailer_position + trailer->record_length, file.size());
}

INSTANTIATE_TEST_SUITE_P(Files, SampleHeaders,
                         ::testing::Values(SampleCase{"plain_3banks.hipo", 1000},
                                           SampleCase{"bench_2banks_small.hipo", 2000},
                                           SampleCase{"user_config.hipo", 200},
                                           SampleCase{"java_composite.hipo", 4}),
                         [](const auto& info) {
                             // The test name is the file name up to its first dot, for example
                             // plain_3banks.
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace brevla

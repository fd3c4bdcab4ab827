// Tests of the compression codes and of compress_at / decompress / decompress_into_slice.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compress/codec.hpp"
#include "compress/compression.hpp"

namespace brevla {
namespace {

using namespace std::string_view_literals;

// Every compression code from 0 through 14, the range the code table below covers; 15 and above
// are unknown. Suites parameterised on this array run once per code.
constexpr uint32_t kAllCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Turns a status into "ok" or its error message, so that expectations compare plain strings and a
// failure prints the message rather than a bare false.
std::string error_message(const Status& status) {
    return status ? std::string("ok") : status.error().message();
}

// The same for a `Result`, so a value and a status can be checked by one expected string.
template <typename T>
std::string error_message(const Result<T>& result) {
    return result ? std::string("ok") : result.error().message();
}

// Copies the characters of the view, with no terminator; a view built with the `sv` suffix keeps
// any embedded zero bytes.
ByteBuffer text_bytes(std::string_view text) {
    return ByteBuffer(text.begin(), text.end());
}

// `compress_at` appends to a `RawBuffer`; comparisons are made on plain byte vectors.
RawBuffer raw_text(std::string_view text) {
    return RawBuffer(text.begin(), text.end());
}

// Copies a `RawBuffer` into a `ByteBuffer` so `EXPECT_EQ` can compare it with the expected bytes.
ByteBuffer plain(const RawBuffer& raw) {
    return ByteBuffer(raw.begin(), raw.end());
}

// Column-major rows like a physics bank: ids, small shorts, floats with a spread. Compresses
// moderately, like real record payloads.
ByteBuffer structured(size_t rows) {
    // Each row adds 4 + 2 + 4 = 10 bytes, so structured(1000) is 10000 bytes and
    // structured(100000) is 1000000. This is why the underflow messages below say "produced 10000
    // bytes".
    ByteBuffer out;
    // Fixed seed: every call with the same row count yields the same bytes, so compressed sizes
    // and frames can be compared across calls.
    std::mt19937 rng(7);
    std::normal_distribution<float> momentum(1.5F, 0.7F);
    for (size_t r = 0; r < rows; ++r)
        append_u32(out, static_cast<uint32_t>(2212 + (r % 5) * 111));
    for (size_t r = 0; r < rows; ++r)
        append_u16(out, static_cast<uint16_t>(r % 17));
    for (size_t r = 0; r < rows; ++r) {
        const float p = momentum(rng);
        uint32_t bits;
        // The float's bit pattern is copied rather than cast, which avoids aliasing through a
        // pointer cast and stores the exact bits.
        std::memcpy(&bits, &p, sizeof bits);
        append_u32(out, bits);
    }
    return out;
}

// Each byte is the low 8 bits of one generator output. The seed makes the buffer repeatable, and
// the bytes barely compress.
ByteBuffer random_bytes(size_t n, uint32_t seed) {
    ByteBuffer out(n);
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Uses `EXPECT` rather than `ASSERT` because a helper returning a value cannot assert. A failed
// compression is still reported, and the test goes on with whatever `out` holds.
ByteBuffer compressed(uint32_t code, Bytes input, uint8_t level = kDefaultZstdLevel) {
    RawBuffer out;
    const Status status = compress_at(code, level, input, out);
    EXPECT_TRUE(status) << error_message(status);
    return plain(out);
}

// zlib's CRC-32 started from 0, compared with the CRC in the gzip trailer. The size is cast to
// zlib's `uInt`, which is ample for these inputs.
uint32_t crc_of(Bytes data) {
    return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// ---- compression codes --------------------------------------------------------------------

struct CodeRow {
    uint32_t code;
    Codec codec;
    Layout layout;
    std::string_view name;
    bool outside;  // the outside format's, which every HIPO reader reads
};

// One row per code. The test below checks each mapping both ways. Only codes 0 to 3, the standard
// layout with each codec except zstd, belong to the outside format.
constexpr CodeRow kCodeTable[] = {
    {0, Codec::None, Layout::Standard, "none+perchunk", true},
    {1, Codec::Lz4, Layout::Standard, "lz4+perchunk", true},
    {2, Codec::Lz4Hc, Layout::Standard, "lz4hc+perchunk", true},
    {3, Codec::Gzip, Layout::Standard, "gzip+perchunk", true},
    {4, Codec::Zstd, Layout::Standard, "zstd+perchunk", false},
    {5, Codec::Zstd, Layout::ByBank, "zstd+perbank", false},
    {6, Codec::Lz4Hc, Layout::ByBank, "lz4hc+perbank", false},
    {7, Codec::Lz4Hc, Layout::PerColumn, "lz4hc+percolumn", false},
    {8, Codec::Zstd, Layout::PerColumn, "zstd+percolumn", false},
    {9, Codec::Lz4, Layout::ByBank, "lz4+perbank", false},
    {10, Codec::Lz4, Layout::PerColumn, "lz4+percolumn", false},
    {11, Codec::Gzip, Layout::ByBank, "gzip+perbank", false},
    {12, Codec::Gzip, Layout::PerColumn, "gzip+percolumn", false},
    {13, Codec::None, Layout::ByBank, "none+perbank", false},
    {14, Codec::None, Layout::PerColumn, "none+percolumn", false},
};

TEST(CompressionCode, EveryCodeMapsBothWays) {
    for (const CodeRow& row : kCodeTable) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(compression_code(row.codec, row.layout), row.code);
        // Level 5 is passed to show that the level takes no part in the code.
        EXPECT_EQ((Compression{row.layout, row.codec, 5}.code()), row.code);
        ASSERT_TRUE(code_codec(row.code));
        EXPECT_EQ(*code_codec(row.code), row.codec);
        ASSERT_TRUE(code_layout(row.code));
        EXPECT_EQ(*code_layout(row.code), row.layout);
        ASSERT_TRUE(code_name(row.code));
        EXPECT_EQ(*code_name(row.code), row.name);
        EXPECT_EQ(outside_format_code(row.code), row.outside);
        EXPECT_EQ(std::string(codec_name(row.codec)) + "+" + std::string(layout_name(row.layout)),
                  row.name);
        // A setting built from a code alone gets the default zstd level, whatever level the code
        // was made from.
        const Result<Compression> setting = Compression::from_code(row.code);
        ASSERT_TRUE(setting);
        EXPECT_EQ(*setting, (Compression{row.layout, row.codec, kDefaultZstdLevel}));
    }
}

TEST(CompressionCode, CodesFifteenAndAboveAreUnknown) {
    // 0xFFFFFFFF is included to show that large codes are refused too, rather than being reduced
    // into the known range.
    for (const uint32_t code : {15U, 16U, 255U, 0xFFFFFFFFU}) {
        const std::string expected = "unknown compression type: " + std::to_string(code);
        EXPECT_EQ(error_message(code_codec(code)), expected);
        EXPECT_EQ(error_message(code_layout(code)), expected);
        EXPECT_EQ(error_message(code_name(code)), expected);
        EXPECT_FALSE(outside_format_code(code));
        EXPECT_EQ(error_message(Compression::from_code(code)), expected);
        ASSERT_FALSE(code_codec(code));
        EXPECT_EQ(code_codec(code).error().kind(), ErrorKind::UnknownCompression);
    }
}

TEST(CompressionCode, NoneIsTheUncompressedStandardSetting) {
    EXPECT_EQ(Compression::None.codec, Codec::None);
    EXPECT_EQ(Compression::None.layout, Layout::Standard);
    EXPECT_EQ(Compression::None.level, 3);
    EXPECT_EQ(Compression::None.code(), 0);
    // A default-constructed setting equals `None`, so an unset compression means uncompressed
    // standard records.
    EXPECT_EQ(Compression{}, Compression::None);
}

// ---- round trips ----------------------------------------------------------------------------

struct Payload {
    const char* name;
    ByteBuffer bytes;
};

// Empty and one-byte inputs test the edges. A short text, 1000000 structured bytes, 262144 random
// bytes and 4194304 zeros cover moderate, no, and extreme compression.
std::vector<Payload> payloads() {
    return {
        {"empty", {}},
        {"one_byte", {0x5a}},
        {"small", text_bytes("HIPO events, banks and columns")},
        {"structured_1mb", structured(100000)},
        {"incompressible_256k", random_bytes(256 * 1024, 3)},
        {"zeros_4mb", ByteBuffer(4 << 20, 0)},
    };
}

// Run once for each code in `kAllCodes`; see the instantiation below.
class RoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RoundTrip, EveryPayloadComesBackThroughBothDecoders) {
    const uint32_t code = GetParam();
    for (const Payload& payload : payloads()) {
        SCOPED_TRACE(payload.name);
        // Exactly 20 bytes already in the buffer. The stream must be appended after them, and they
        // must stay untouched.
        const ByteBuffer prefix = text_bytes("twenty bytes before.");
        RawBuffer out(prefix.begin(), prefix.end());
        const Status status = compress_at(code, kDefaultZstdLevel, payload.bytes, out);
        ASSERT_TRUE(status) << error_message(status);
        ASSERT_GE(out.size(), prefix.size());
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
        // Only what `compress_at` appended after the prefix is handed to the decoders.
        const Bytes stream(out.data() + prefix.size(), out.size() - prefix.size());

        // Starts non-empty so the test shows that `decompress` replaces the buffer's contents
        // rather than appending to them.
        ByteBuffer whole = text_bytes("stale contents of a reused buffer");
        const Status unpacked = decompress(code, stream, whole, payload.bytes.size());
        ASSERT_TRUE(unpacked) << error_message(unpacked);
        EXPECT_EQ(whole, payload.bytes);

        // Filled with 0xEE and sized exactly to the payload, so any byte the slice decoder failed
        // to write would show up as a mismatch.
        ByteBuffer exact(payload.bytes.size(), 0xEE);
        const Status sliced = decompress_into_slice(code, stream, exact);
        ASSERT_TRUE(sliced) << error_message(sliced);
        EXPECT_EQ(exact, payload.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodes, RoundTrip, ::testing::ValuesIn(kAllCodes));

// The level reaches the library: each frame is what zstd itself makes at that level. (Whether a
// higher level compresses better depends on the library version and the input.)
TEST(ZstdLevels, EveryLevelRoundTripsAndIsTheLibrarysOwnFrame) {
    // For each level 1 to 6, the frame must both decode and equal byte for byte what
    // `ZSTD_compress` makes at that level.
    const ByteBuffer input = structured(50000);
    for (uint8_t level = 1; level <= 6; ++level) {
        SCOPED_TRACE(static_cast<int>(level));
        const ByteBuffer frame = compressed(4, input, level);
        ByteBuffer out;
        ASSERT_TRUE(decompress(4, frame, out, input.size()));
        EXPECT_EQ(out, input);
        ByteBuffer bare(ZSTD_compressBound(input.size()));
        const size_t written =
            ZSTD_compress(bare.data(), bare.size(), input.data(), input.size(), level);
        ASSERT_FALSE(ZSTD_isError(written));
        bare.resize(written);
        EXPECT_EQ(frame, bare);
    }
}

// A code of 15 is refused before anything is appended, so `out` still holds only "kept".
TEST(CompressAt, UnknownCodeLeavesOutputUntouched) {
    RawBuffer out = raw_text("kept");
    const Status status = compress_at(15, 3, text_bytes("data"), out);
    EXPECT_EQ(error_message(status), "unknown compression type: 15");
    EXPECT_EQ(plain(out), text_bytes("kept"));
}

TEST(CompressAt, Lz4RefusesInputsBeyondTheLibraryMaximum) {
    // Never dereferenced: the size alone is refused, before any byte is read or room is taken.
    const uint8_t byte = 0;
    // A one-byte span whose stated length is one past the LZ4 library's limit, for both the fast
    // code 1 and the high-compression code 2.
    const Bytes too_large(&byte, static_cast<size_t>(LZ4_MAX_INPUT_SIZE) + 1);
    for (const uint32_t code : {1U, 2U}) {
        RawBuffer out = raw_text("kept");
        EXPECT_EQ(error_message(compress_at(code, 3, too_large, out)),
                  "compression error: lz4 compress failed (C)");
        EXPECT_EQ(plain(out), text_bytes("kept"));
    }
}

// The uncompressed codes of all three layouts append the input after what `out` already holds.
TEST(CompressAt, NoneAppendsTheInputUnchanged) {
    for (const uint32_t code : {0U, 13U, 14U}) {
        RawBuffer out = raw_text("ab");
        ASSERT_TRUE(compress_at(code, 3, text_bytes("cdef"), out));
        EXPECT_EQ(plain(out), text_bytes("abcdef"));
    }
}

// ---- the bytes each codec writes ----------------------------------------------------------

TEST(CompressAt, Lz4WritesOneRawBlockInBothModes) {
    // The fast codes 1, 9 and 10 and the high-compression codes 2, 6 and 7 each produce one raw
    // LZ4 block. `LZ4_decompress_safe` decodes it to exactly the input's size.
    const ByteBuffer input = structured(20000);
    for (const uint32_t code : {1U, 9U, 10U, 2U, 6U, 7U}) {
        SCOPED_TRACE(code);
        const ByteBuffer block = compressed(code, input);
        ByteBuffer plain(input.size());
        const int n = LZ4_decompress_safe(
            reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(plain.data()),
            static_cast<int>(block.size()), static_cast<int>(plain.size()));
        ASSERT_EQ(n, static_cast<int>(input.size()));
        EXPECT_EQ(plain, input);
    }
    // The high-compression mode is a different encoder, not the fast one under another code.
    EXPECT_LT(compressed(2, input).size(), compressed(1, input).size());
    // The layout does not change a codec's bytes for the same input: code 1 equals code 9, and
    // code 2 equals code 7.
    EXPECT_EQ(compressed(1, input), compressed(9, input));
    EXPECT_EQ(compressed(2, input), compressed(7, input));
}

// Each gzip code writes a fixed ten-byte header, then the deflate data, then an eight-byte
// trailer. The trailer's first four bytes hold the input's CRC and its last four hold the input's
// length. A member must be longer than 18 bytes, the header and trailer together.
TEST(CompressAt, GzipWritesOneMemberWithFixedHeaderCrcAndLength) {
    const ByteBuffer input = structured(3000);
    for (const uint32_t code : {3U, 11U, 12U}) {
        const ByteBuffer member = compressed(code, input);
        ASSERT_GT(member.size(), 18U);
        const ByteBuffer header(member.begin(), member.begin() + 10);
        EXPECT_EQ(header, (ByteBuffer{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
        EXPECT_EQ(read_u32(member, member.size() - 8), crc_of(input));
        EXPECT_EQ(read_u32(member, member.size() - 4), input.size());
    }
    // An empty input still gets the same last header byte and a stored length of 0.
    const ByteBuffer empty = compressed(3, {});
    EXPECT_EQ(empty[9], 0xff);
    EXPECT_EQ(read_u32(empty, empty.size() - 4), 0U);
}

TEST(CompressAt, GzipUsesLevelSixWhateverTheLevelArgument) {
    const ByteBuffer input = structured(20000);
    // The reference is a raw deflate stream (window bits -15, no zlib wrapper) at level 6. The
    // output buffer is the bound plus margin, so a single `Z_FINISH` call completes it.
    ByteBuffer reference(compressBound(static_cast<uLong>(input.size())) + 32);
    z_stream s{};
    ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = reference.data();
    s.avail_out = static_cast<uInt>(reference.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    reference.resize(s.total_out);
    deflateEnd(&s);

    for (const uint8_t level : {1, 3, 6}) {
        const ByteBuffer member = compressed(3, input, level);
        // Stripping the 10-byte header and 8-byte trailer leaves the deflate data. It matches the
        // level-6 reference for levels 1, 3 and 6 alike.
        const ByteBuffer raw(member.begin() + 10, member.end() - 8);
        EXPECT_EQ(raw, reference);
    }
}

// Codes 4, 5 and 8 each write one zstd frame. It starts with the zstd magic number and its frame
// size covers the whole output, so nothing follows it. It equals the library's own frame at each
// level from 1 to 6.
TEST(CompressAt, ZstdWritesOneFrameAtTheGivenLevel) {
    const ByteBuffer input = structured(20000);
    for (const uint32_t code : {4U, 5U, 8U}) {
        for (uint8_t level = 1; level <= 6; ++level) {
            const ByteBuffer frame = compressed(code, input, level);
            ASSERT_GE(frame.size(), 4U);
            EXPECT_EQ(read_u32(frame, 0), 0xFD2FB528U);
            EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
            ByteBuffer plain(input.size());
            EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame.data(), frame.size()),
                      input.size());
            EXPECT_EQ(plain, input);
            ByteBuffer bare(ZSTD_compressBound(input.size()));
            bare.resize(ZSTD_compress(bare.data(), bare.size(), input.data(), input.size(), level));
            EXPECT_EQ(frame, bare) << "level " << static_cast<int>(level);
        }
    }
}

// ---- decompress: size checks ----------------------------------------------------------------

TEST(Decompress, ExpectedSizeAboveThePlausibilityBoundIsRefused) {
    // The bound the expected size must not pass, by codec. Uncompressed: the input length. zstd:
    // 32768 per input byte plus 65536. The others: 1056 per byte plus 65536. For 100 bytes those
    // are 100, 3342336 and 171136. One byte more is refused as a corrupt record, and the output is
    // emptied.
    const std::string implausible =
        "corrupt record at offset 0x0: decompressed size implausibly large for compressed input";
    const ByteBuffer input(100, 0);
    for (const uint32_t code : kAllCodes) {
        SCOPED_TRACE(code);
        const Codec codec = *code_codec(code);
        const uint64_t bound = codec == Codec::None   ? 100
                               : codec == Codec::Zstd ? 100 * 32768 + 65536
                                                      : 100 * 1056 + 65536;
        ByteBuffer out = text_bytes("old");
        const Status refused = decompress(code, input, out, bound + 1);
        EXPECT_EQ(error_message(refused), implausible);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::CorruptRecord);
        EXPECT_TRUE(out.empty());
        // The bound itself passes the check; whatever happens next is the codec's own verdict.
        EXPECT_NE(error_message(decompress(code, input, out, bound)), implausible);
    }
    ByteBuffer out;
    // For lz4, 200000 is above 100 * 1056 + 65536 = 171136, so it is refused.
    EXPECT_EQ(error_message(decompress(1, input, out, 200000)), implausible);
}

TEST(Decompress, HugeSizesSaturateAndAreRefusedBeforeAnyByteIsRead) {
    // This span is never dereferenced: both checks work on sizes alone. Its length times 1056
    // overflows 64 bits, so the bound saturates and even the largest promise passes it; the LZ4
    // decoder then refuses a block larger than it can take.
    const uint8_t byte = 0;
    const Bytes huge(&byte, std::numeric_limits<size_t>::max() / 1024);
    ByteBuffer out;
    // The largest 64-bit promise passes the saturated bound. The refusal comes from the LZ4
    // decoder instead, and the output stays empty.
    EXPECT_EQ(error_message(decompress(1, huge, out, std::numeric_limits<uint64_t>::max())),
              "compression error: lz4 decompress failed (C)");
    EXPECT_TRUE(out.empty());
}

// For every layout, an uncompressed payload yields its first `expected` bytes and drops any longer
// tail. With 0 expected, the result is empty, and earlier contents are discarded either way.
TEST(Decompress, StoredPayloadCopiesTheExpectedPrefix) {
    for (const uint32_t code : {0U, 13U, 14U}) {
        ByteBuffer out = text_bytes("previous contents");
        ASSERT_TRUE(decompress(code, text_bytes("abcdefgh"), out, 5));
        EXPECT_EQ(out, text_bytes("abcde"));
        ASSERT_TRUE(decompress(code, text_bytes("abc"), out, 0));
        EXPECT_TRUE(out.empty());
    }
}

// With 0 expected, each LZ4 code succeeds and returns an empty output, however invalid the input
// bytes are.
TEST(Decompress, Lz4WithNothingExpectedDoesNotLookAtTheInput) {
    for (const uint32_t code : {1U, 2U, 6U, 7U, 9U, 10U}) {
        ByteBuffer out = text_bytes("old");
        ASSERT_TRUE(decompress(code, text_bytes("\xff\xff not lz4 at all"), out, 0));
        EXPECT_TRUE(out.empty());
    }
}

// `actual` is the length of the data compressed, and `expected` is the size handed to `decompress`
// as the header's promise. `produced` is the output length checked afterwards; 0 skips that check.
struct ToleranceRow {
    uint32_t code;
    size_t actual;
    uint64_t expected;
    std::string message;  // "ok" when the shorter or longer payload is accepted
    size_t produced;
};

TEST(Decompress, PayloadMayDifferFromItsHeaderWithinTheSlack) {
    // These rows show a slack of 65536 bytes. A payload short of its promise by up to 65536 is
    // accepted, so 165536 passes and 165537 underflows. An LZ4 block up to 65536 longer still fits
    // the room given, so 165530 against 100000 passes. gzip and zstd cut their output at promise +
    // 65536, so 165536, or 65536 for a promise of 0.
    const std::vector<ToleranceRow> rows = {
        {1, 100000, 100100, "ok", 100000},
        {1, 100000, 170000, "decompression underflow: produced 100000 bytes, expected 170000",
         100000},
        {1, 100000, 165536, "ok", 100000},
        {1, 100000, 165537, "decompression underflow: produced 100000 bytes, expected 165537",
         100000},
        // A block longer than its header plus the slack does not fit the room it is decoded into.
        {1, 200000, 100000, "compression error: lz4 decompress failed (C)", 0},
        {1, 165530, 100000, "ok", 165530},
        {3, 100000, 100100, "ok", 100000},
        {3, 100000, 170000, "decompression underflow: produced 100000 bytes, expected 170000",
         100000},
        // gzip and zstd stop reading at the header's size plus the slack.
        {3, 200000, 100000, "ok", 165536},
        {4, 100000, 100100, "ok", 100000},
        {4, 100000, 170000, "decompression underflow: produced 100000 bytes, expected 170000",
         100000},
        {4, 200000, 100000, "ok", 165536},
        {4, 200000, 0, "ok", 65536},
    };
    for (const ToleranceRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "code " << row.code << " actual " << row.actual
                                        << " expected " << row.expected);
        // Ten bytes per row, so `actual / 10` rows give exactly `actual` bytes; the assertion
        // guards the row data against sizes that are not multiples of 10.
        const ByteBuffer input = structured(row.actual / 10);
        ASSERT_EQ(input.size(), row.actual);
        ByteBuffer out;
        EXPECT_EQ(
            error_message(decompress(row.code, compressed(row.code, input), out, row.expected)),
            row.message);
        // Output that was kept must be the start of the original input.
        if (row.produced != 0) {
            ASSERT_EQ(out.size(), row.produced);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
        }
    }
}

TEST(Decompress, ZstdRecordOfRepetitiveEventsBeyond1056To1IsRead) {
    // 100000 identical 24-byte events behind their index array, as a standard record payload.
    ByteBuffer payload;
    // The index array is 100000 four-byte entries (400000 bytes), and the events are 100000 * 24
    // bytes, giving a 2800000-byte payload.
    for (int e = 0; e < 100000; ++e)
        append_u32(payload, 24);
    // The `sv` suffix keeps the embedded zero bytes, so the event is the full 24 bytes rather than
    // stopping at the first zero.
    const ByteBuffer event = text_bytes("EVNT\x18\0\0\0\0\0\0\0\0\0\0\0bank-row"sv);
    for (int e = 0; e < 100000; ++e)
        append_bytes(payload, event);
    const ByteBuffer packed = compressed(4, payload);
    // The payload is larger than the 1056-per-byte bound used for the other codecs would allow.
    // Only zstd's larger bound admits it, and the decode must still succeed.
    ASSERT_GT(payload.size(), packed.size() * 1056 + 65536);
    ByteBuffer out;
    const Status status = decompress(4, packed, out, payload.size());
    ASSERT_TRUE(status) << error_message(status);
    EXPECT_EQ(out, payload);
}

TEST(Decompress, HighRatioPayloadsGrowTheBufferAsDataArrives) {
    // 16 MiB of zeros squeeze about 1000:1, far beyond what a header is believed up front.
    const ByteBuffer zeros(16 << 20, 0);
    // gzip and zstd, the codecs whose output is read into a buffer that grows as data arrives.
    for (const uint32_t code : {3U, 4U}) {
        const ByteBuffer packed = compressed(code, zeros);
        ByteBuffer out;
        ASSERT_TRUE(decompress(code, packed, out, zeros.size()));
        EXPECT_EQ(out, zeros);
    }
}

TEST(Decompress, HeaderOverstatingASmallPayloadIsAnUnderflow) {
    // Within the plausibility bound, yet far more than the data holds.
    const ByteBuffer input = structured(1000);
    for (const uint32_t code : {1U, 3U, 4U}) {
        const ByteBuffer packed = compressed(code, input);
        const uint64_t expected = packed.size() * 1000;
        ByteBuffer out;
        EXPECT_EQ(
            error_message(decompress(code, packed, out, expected)),
            "decompression underflow: produced 10000 bytes, expected " + std::to_string(expected));
    }
}

// ---- decompress and decompress_into_slice: broken inputs ------------------------------------

struct BrokenRow {
    const char* name;
    uint32_t code;
    // Takes a valid compressed stream and returns the damaged one the row tests.
    std::function<ByteBuffer(ByteBuffer stream)> mangle;
    std::string message;
    // What decompress_into_slice says, when it differs: it stops once its slice is full.
    std::string slice_message = {};
};

// Cuts to at most `n` bytes and never grows the buffer.
ByteBuffer truncate_to(ByteBuffer b, size_t n) {
    b.resize(std::min(b.size(), n));
    return b;
}

// lz4_last_byte_missing shows that a block one byte short already fails. gzip_trailer_missing
// differs between the two decoders: the slice is full before the trailer is needed, so only
// `decompress` notices that it is missing.
std::vector<BrokenRow> broken_rows() {
    const std::string lz4_failed = "compression error: lz4 decompress failed (C)";
    return {
        {"lz4_truncated", 1, [](ByteBuffer s) { return truncate_to(s, s.size() / 2); }, lz4_failed},
        {"lz4_last_byte_missing", 1, [](ByteBuffer s) { return truncate_to(s, s.size() - 1); },
         lz4_failed},
        {"lz4_empty", 2, [](ByteBuffer) { return ByteBuffer{}; }, lz4_failed},
        {"lz4_garbage", 7, [](ByteBuffer) { return ByteBuffer(64, 0xff); }, lz4_failed},
        {"lz4_offset_before_start", 1,
         // A literal-free first sequence whose match points before the output's start.
         [](ByteBuffer) { return ByteBuffer{0x0f, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}; },
         lz4_failed},
        {"gzip_truncated", 3, [](ByteBuffer s) { return truncate_to(s, s.size() / 2); },
         "io error: gzip: stream is truncated"},
        {"gzip_trailer_missing", 11, [](ByteBuffer s) { return truncate_to(s, s.size() - 8); },
         "io error: gzip: stream is truncated", "ok"},
        {"gzip_empty", 12, [](ByteBuffer) { return ByteBuffer{}; },
         "io error: gzip: stream is truncated"},
        {"gzip_bad_magic", 3,
         [](ByteBuffer s) {
             // Changes the first byte of the gzip magic number.
             s[0] = 0x1e;
             return s;
         },
         "io error: gzip: incorrect header check"},
        {"gzip_bad_method", 3,
         [](ByteBuffer s) {
             // Replaces the compression method byte of the gzip header.
             s[2] = 7;
             return s;
         },
         "io error: gzip: unknown compression method"},
        {"gzip_crc_mismatch", 3,
         [](ByteBuffer s) {
             // Flips one bit of the stored CRC, the trailer's first four bytes.
             s[s.size() - 8] ^= 0x01;
             return s;
         },
         "io error: gzip: incorrect data check"},
        {"gzip_length_mismatch", 3,
         [](ByteBuffer s) {
             // Flips one bit of the stored length, the trailer's last four bytes.
             s[s.size() - 4] ^= 0x01;
             return s;
         },
         "io error: gzip: incorrect length check"},
        {"gzip_bad_block_type", 3,
         [](ByteBuffer s) {
             s[10] = 0x07;  // BFINAL=1, BTYPE=11 (reserved)
             return s;
         },
         "io error: gzip: invalid block type"},
        {"zstd_truncated", 4, [](ByteBuffer s) { return truncate_to(s, s.size() / 2); },
         "io error: zstd: frame is truncated"},
        {"zstd_header_only", 5, [](ByteBuffer s) { return truncate_to(s, 3); },
         "io error: zstd: frame is truncated"},
        {"zstd_bad_magic", 8,
         [](ByteBuffer s) {
             // Flips one bit of the frame's first magic byte.
             s[0] ^= 0x01;
             return s;
         },
         "io error: zstd: Unknown frame descriptor"},
    };
}

// Each broken stream is given to both decoders. `decompress` must report the row's message and
// leave its output empty even though it started as "old". The slice decoder reports
// `slice_message` when the row sets one, otherwise the same message.
TEST(BrokenInput, EveryCodecReportsItsOwnError) {
    // Small enough that even an empty stream passes the plausibility bound.
    const ByteBuffer input = structured(2000);
    for (const BrokenRow& row : broken_rows()) {
        SCOPED_TRACE(row.name);
        const ByteBuffer stream = row.mangle(compressed(row.code, input));
        ByteBuffer out = text_bytes("old");
        EXPECT_EQ(error_message(decompress(row.code, stream, out, input.size())), row.message);
        EXPECT_TRUE(out.empty());
        ByteBuffer dst(input.size());
        EXPECT_EQ(error_message(decompress_into_slice(row.code, stream, dst)),
                  row.slice_message.empty() ? row.message : row.slice_message);
    }
}

// 200 rounds per codec: up to three bytes changed, then a cut to a random length from 0 to the
// full size. The results are ignored. The test needs only that neither call crashes and that
// `decompress` never grows its output past the input size plus the slack.
TEST(BrokenInput, RandomDamageNeverReadsOrWritesOutOfBounds) {
    const ByteBuffer input = structured(5000);
    std::mt19937 rng(11);
    for (const uint32_t code : {1U, 2U, 3U, 4U}) {
        const ByteBuffer good = compressed(code, input);
        for (int round = 0; round < 200; ++round) {
            ByteBuffer damaged = good;
            for (int k = 0; k < 3; ++k)
                damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(rng());
            damaged.resize(rng() % (damaged.size() + 1));
            ByteBuffer out;
            (void)decompress(code, damaged, out, input.size());
            EXPECT_LE(out.size(), input.size() + kDecompressSlack);
            ByteBuffer dst(input.size());
            (void)decompress_into_slice(code, damaged, dst);
        }
    }
}

// Both decoders refuse an unknown code with the same message before reading the input.
TEST(Decompress, UnknownCodeIsRefused) {
    ByteBuffer out;
    EXPECT_EQ(error_message(decompress(15, text_bytes("x"), out, 1)),
              "unknown compression type: 15");
    ByteBuffer dst(1);
    EXPECT_EQ(error_message(decompress_into_slice(99, text_bytes("x"), dst)),
              "unknown compression type: 99");
}

// Only the first member is decoded. A second whole member and two stray bytes after it are
// ignored.
TEST(Decompress, GzipIgnoresBytesAfterTheFirstMember) {
    const ByteBuffer first = text_bytes("first member");
    ByteBuffer stream = compressed(3, first);
    const ByteBuffer second = compressed(3, text_bytes("second member"));
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), {0xde, 0xad});
    ByteBuffer out;
    ASSERT_TRUE(decompress(3, stream, out, first.size()));
    EXPECT_EQ(out, first);
}

// `decompress` reads to the end of the data, so the eight bytes after the frame are taken as a bad
// frame. The slice decoder stops once its 10000 bytes are filled and never reaches them.
TEST(Decompress, ZstdRefusesGarbageAfterAFrameUnlessItIsNotReached) {
    const ByteBuffer input = structured(1000);
    ByteBuffer stream = compressed(4, input);
    stream.insert(stream.end(), {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    ByteBuffer out;
    EXPECT_EQ(error_message(decompress(4, stream, out, input.size())),
              "io error: zstd: Unknown frame descriptor");
    ByteBuffer dst(input.size());
    ASSERT_TRUE(decompress_into_slice(4, stream, dst));
    EXPECT_EQ(dst, input);
}

// Two frames of 13 and 12 bytes are read one after the other into the 25 bytes promised, by both
// decoders.
TEST(Decompress, ZstdReadsConcatenatedFramesToTheEndOfTheData) {
    ByteBuffer stream = compressed(4, text_bytes("first frame, "));
    const ByteBuffer second = compressed(4, text_bytes("second frame"));
    stream.insert(stream.end(), second.begin(), second.end());
    ByteBuffer out;
    ASSERT_TRUE(decompress(4, stream, out, 25));
    EXPECT_EQ(out, text_bytes("first frame, second frame"));
    ByteBuffer dst(25);
    ASSERT_TRUE(decompress_into_slice(4, stream, dst));
    EXPECT_EQ(dst, out);
}

// Empty zstd data is accepted as an empty payload even though 100 bytes were promised. The slice
// decoder, which must fill its slice, reports an underflow.
TEST(Decompress, EmptyZstdDataIsEmptyPayload) {
    ByteBuffer out = text_bytes("old");
    ASSERT_TRUE(decompress(4, {}, out, 100));
    EXPECT_TRUE(out.empty());
    ByteBuffer dst(1);
    EXPECT_EQ(error_message(decompress_into_slice(4, {}, dst)),
              "decompression underflow: produced 0 bytes, expected 1");
}

// ---- decompress_into_slice ------------------------------------------------------------------

TEST(DecompressIntoSlice, StreamShorterThanItsSizeIsAnUnderflow) {
    // A slice one byte larger than the 10000-byte input underflows for every code.
    const ByteBuffer input = structured(1000);
    for (const uint32_t code : kAllCodes) {
        SCOPED_TRACE(code);
        ByteBuffer dst(input.size() + 1);
        EXPECT_EQ(error_message(decompress_into_slice(code, compressed(code, input), dst)),
                  "decompression underflow: produced 10000 bytes, expected 10001");
    }
}

// A slice 10 bytes short of the input: gzip, zstd and the uncompressed codes fill it with the
// input's first bytes and succeed.
TEST(DecompressIntoSlice, StreamLongerThanItsSize) {
    const ByteBuffer input = structured(1000);
    for (const uint32_t code : kAllCodes) {
        SCOPED_TRACE(code);
        ByteBuffer dst(input.size() - 10);
        const Status status = decompress_into_slice(code, compressed(code, input), dst);
        const Codec codec = *code_codec(code);
        if (codec == Codec::Lz4 || codec == Codec::Lz4Hc) {
            // A raw block must fit its destination whole.
            EXPECT_EQ(error_message(status), "compression error: lz4 decompress failed (C)");
        } else {
            ASSERT_TRUE(status) << error_message(status);
            EXPECT_TRUE(std::equal(dst.begin(), dst.end(), input.begin()));
        }
    }
}

// The 1000-byte slice fills before the trailer is read, so the corrupted CRC goes unnoticed. A
// slice of the full input size reaches the trailer and fails the check.
TEST(DecompressIntoSlice, DataBeyondTheSliceIsNotRead) {
    const ByteBuffer input = structured(20000);
    ByteBuffer gzip = compressed(3, input);
    gzip[gzip.size() - 8] ^= 0xff;  // the CRC is checked only by reading to the end
    ByteBuffer dst(1000);
    ASSERT_TRUE(decompress_into_slice(3, gzip, dst));
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), input.begin()));
    ByteBuffer all(input.size());
    EXPECT_EQ(error_message(decompress_into_slice(3, gzip, all)),
              "io error: gzip: incorrect data check");
}

// An empty slice succeeds for every code, with input that no codec could decode.
TEST(DecompressIntoSlice, EmptySliceSucceedsWithoutDecoding) {
    for (const uint32_t code : kAllCodes) {
        EXPECT_TRUE(decompress_into_slice(code, text_bytes("not compressed data"), {}));
    }
}

// Code 14 copies only three of the eight bytes asked for and reports an underflow. Code 13, given
// more than enough, copies the first eight.
TEST(DecompressIntoSlice, StoredStreamShorterThanTheSlice) {
    ByteBuffer dst(8);
    EXPECT_EQ(error_message(decompress_into_slice(14, text_bytes("abc"), dst)),
              "decompression underflow: produced 3 bytes, expected 8");
    ASSERT_TRUE(decompress_into_slice(13, text_bytes("abcdefghijk"), dst));
    EXPECT_EQ(dst, text_bytes("abcdefgh"));
}

// ---- records written by another implementation ----------------------------------------------

TEST(SampleFiles, EveryRecordDecodesToTheSizeItsHeaderPromises) {
    int records = 0;
    // Only files ending in .hipo in the samples directory are read.
    for (const auto& entry : std::filesystem::directory_iterator(BREVLA_SAMPLES_DIR)) {
        if (entry.path().extension() != ".hipo") continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const ByteBuffer file((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(file.size(), 56U);
        // The first record starts at the word count stored at byte 8 of the file, times 4. The
        // loop stops when fewer than 56 bytes remain for another record header.
        for (uint64_t at = uint64_t{read_u32(file, 8)} * 4; at + 56 <= file.size();) {
            const Bytes header(file.data() + at, 56);
            // The record length and header length are stored in 4-byte words. The code is the top
            // four bits of the word at offset 36.
            const uint64_t length = uint64_t{read_u32(header, 0)} * 4;
            const uint64_t header_length = uint64_t{read_u32(header, 8)} * 4;
            const uint32_t bit_info = read_u32(header, 20);
            const uint32_t word = read_u32(header, 36);
            const uint32_t code = word >> 28;
            ASSERT_LE(at + length, file.size());
            // The record must hold its header plus, when compressed, the two-bit padding from bits
            // 24–25 of `bit_info`. This keeps the subtractions below from wrapping.
            ASSERT_GE(length, header_length + (code != 0 ? (bit_info >> 24) & 3 : 0));
            const uint64_t stored_end = length - (code != 0 ? (bit_info >> 24) & 3 : 0);
            // The promised size is the sum of the words at offsets 16, 24 and 32, plus the two-bit
            // padding in bits 20–21 of `bit_info`.
            const uint64_t expected = uint64_t{read_u32(header, 16)} + read_u32(header, 24) +
                                      ((bit_info >> 20) & 3) + read_u32(header, 32);
            ByteBuffer out;
            const Status status = decompress(
                code, Bytes(file.data() + at + header_length, stored_end - header_length), out,
                expected);
            ASSERT_TRUE(status) << error_message(status);
            EXPECT_EQ(out.size(), expected);
            ++records;
            at += length;
        }
    }
    // At least 12 records in total, so the test cannot pass by finding no sample files or no
    // records in them.
    EXPECT_GE(records, 12);
}

}  // namespace
}  // namespace brevla

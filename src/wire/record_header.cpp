// The 56-byte record header: parsing in either byte order, and the header this system writes.
#include "wire/record_header.hpp"

namespace brevla {

namespace {

// Bits 0-7 version 6, bits 28-31 header type 4; the payload padding goes into bits 24-25.
constexpr uint32_t kWrittenRecordBitInfo = 0x40000006;
constexpr uint32_t kHeaderLengthWords = kHeaderSize / 4;
// `compressed_length` has 28 bits of 32-bit words.
constexpr uint64_t kMaxStoredBytes = uint64_t{0x0FFFFFFF} * 4;
// `index_length` = 4 bytes per event must fit 32 bits.
constexpr uint64_t kMaxEvents = 0x3FFFFFFF;

}  // namespace

// The magic word is read without swapping: a little-endian header gives kHeaderMagic and a
// big-endian one its byte-swapped form. Any other value fails with the magic word's offset, the
// value found and the value expected.
Result<bool> header_is_big_endian(Bytes header) {
    const uint32_t magic = read_u32(header, kHeaderMagicAt);
    if (magic == kHeaderMagic) return false;
    if (magic == kHeaderMagicSwapped) return true;
    return fail(err::BadMagic{kHeaderMagicAt, magic, kHeaderMagic});
}

// Every field is read in the byte order the magic word chose, so each value ends up in host order.
// The compression code is checked before anything is filled. The only check across fields is that
// the header fits inside its record.
Result<RecordHeader> RecordHeader::parse(Bytes bytes) {
    if (bytes.size() < kHeaderSize) return fail(err::FileTooSmall{bytes.size(), kHeaderSize});
    BREVLA_ASSIGN_OR_RETURN(const bool big, header_is_big_endian(bytes));
    auto u32 = [&](size_t at) { return read_u32_swapped_if(bytes, at, big); };
    auto u64 = [&](size_t at) { return read_u64_swapped_if(bytes, at, big); };

    const uint32_t compression_word = u32(36);
    // The top four bits of word 36 hold the compression code and the low 28 bits hold the stored
    // length in words.
    const uint8_t code = static_cast<uint8_t>(compression_word >> 28);
    if (code > kMaxCompressionCode) return fail(err::UnknownCompression{code});

    RecordHeader h;
    // Word counts become bytes in 64 bits, so a count of 0xFFFFFFFF gives 17179869180 bytes rather
    // than wrapping.
    h.record_length = uint64_t{u32(0)} * 4;
    h.record_tag = u64(40);
    h.user_register = u64(48);
    h.record_number = u32(4);
    // Saturating keeps a huge word count from wrapping. For example, 0x40000000 words would be 0
    // bytes in 32-bit arithmetic and would pass the check below.
    h.header_length = words_to_bytes_saturating(u32(8));
    h.event_count = u32(12);
    h.index_length = u32(16);
    h.bit_info = u32(20);
    h.user_header_length = u32(24);
    h.data_length = u32(32);
    h.compressed_length = (compression_word & 0x0FFFFFFF) * 4;
    // bit_info holds three 2-bit padding counts, at bits 20, 22 and 24, for the user header, the
    // data and the stored payload.
    h.user_header_padding = static_cast<uint8_t>((h.bit_info >> 20) & 3);
    h.data_padding = static_cast<uint8_t>((h.bit_info >> 22) & 3);
    h.compressed_padding = static_cast<uint8_t>((h.bit_info >> 24) & 3);
    h.compression_code = code;
    h.big_endian = big;
    if (h.record_length < h.header_length) {
        return fail(err::CorruptRecord{0, "record header_length exceeds record_length"});
    }
    return h;
}

Result<HeaderBytes> record_header_bytes(const RecordHeaderFields& f) {
    if (f.compression_code > kMaxCompressionCode) {
        return fail(err::UnknownCompression{f.compression_code});
    }
    // A stored length of 5 bytes needs 3 padding bytes, giving 2 words. The check asks that the
    // padded length still fit the 28-bit word count.
    const uint32_t padding = payload_padding(f.stored_length);
    if (f.stored_length > kMaxStoredBytes - padding) {
        return fail(err::InvalidUsage{
            "record payload of 2^30 bytes or more does not fit the record header"});
    }
    if (f.data_length > UINT32_MAX) {
        return fail(err::InvalidUsage{
            "record event data of 2^32 bytes or more does not fit the record header"});
    }
    if (f.event_count > kMaxEvents) {
        return fail(
            err::InvalidUsage{"record of 2^30 events or more does not fit the record header"});
    }
    const auto stored_words = static_cast<uint32_t>((f.stored_length + padding) / 4);
    const auto event_count = static_cast<uint32_t>(f.event_count);

    HeaderBytes h{};
    uint8_t* p = h.data();
    // record_length counts words with the header included: 14 header words plus the padded
    // payload, so 16 words for a 5-byte payload.
    store_le<uint32_t>(p + 0, kHeaderLengthWords + stored_words);
    store_le<uint32_t>(p + kRecordNumberAt, f.record_number);
    store_le<uint32_t>(p + 8, kHeaderLengthWords);
    store_le<uint32_t>(p + 12, event_count);
    // event_count is at most 0x3FFFFFFF here, so four times it is at most 0xFFFFFFFC and fits the
    // field.
    store_le<uint32_t>(p + 16, event_count * 4);
    store_le<uint32_t>(p + 20, kWrittenRecordBitInfo | (padding << 24));
    // user_header_length is 0, since no user header is written.
    store_le<uint32_t>(p + 24, 0);
    store_le<uint32_t>(p + kHeaderMagicAt, kHeaderMagic);
    store_le<uint32_t>(p + 32, static_cast<uint32_t>(f.data_length));
    // The code goes in the top four bits and the stored words in the low 28, the layout parse
    // reads back; the size check above keeps stored_words below bit 28.
    store_le<uint32_t>(p + 36, (uint32_t{f.compression_code} << 28) | stored_words);
    store_le<uint64_t>(p + 40, f.record_tag);
    store_le<uint64_t>(p + 48, f.user_register);
    return h;
}

}  // namespace brevla

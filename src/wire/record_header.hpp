// The 56-byte record header: parsing in either byte order, and the header this system writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bytes/bytes.hpp"
#include "error/error.hpp"

namespace brevla {

// File and record headers share their length and the position and value of the magic word.
inline constexpr size_t kHeaderSize = 56;
inline constexpr size_t kHeaderMagicAt = 28;
inline constexpr uint32_t kHeaderMagic = 0xC0DA0100;
// The magic word of a header written big-endian, as read little-endian.
inline constexpr uint32_t kHeaderMagicSwapped = 0x0001DAC0;
// Compression code 15 is never valid; 0-14 are accepted by the header parser.
inline constexpr uint8_t kMaxCompressionCode = 14;
// Position of `record_number`, which the writer stamps again after a record is built.
inline constexpr size_t kRecordNumberAt = 4;

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

// A parsed record header; sizes in bytes, every value in host order.
struct RecordHeader {
    uint64_t record_length = 0;
    uint64_t record_tag = 0;
    uint64_t user_register = 0;
    uint32_t record_number = 0;
    uint32_t header_length = 0;
    uint32_t event_count = 0;
    uint32_t index_length = 0;
    uint32_t bit_info = 0;  // as read, version bits included
    uint32_t user_header_length = 0;
    uint32_t data_length = 0;
    uint32_t compressed_length = 0;  // the stored payload including its padding
    uint8_t user_header_padding = 0;
    uint8_t data_padding = 0;
    uint8_t compressed_padding = 0;
    uint8_t compression_code = 0;
    bool big_endian = false;

    // Parses the first 56 bytes of `bytes`. `BadMagic` carries the magic word's offset inside the
    // header and `CorruptRecord` offset 0; the caller that knows the record's position completes
    // them with `at_offset`.
    static Result<RecordHeader> parse(Bytes bytes);

    // Where the event data starts in the uncompressed payload, after index array, user header and
    // its padding.
    uint64_t data_start() const {
        return uint64_t{index_length} + user_header_length + user_header_padding;
    }
    // The length of the whole uncompressed payload.
    uint64_t uncompressed_length() const { return data_start() + data_length; }
};

// Whether a header is big-endian, decided by its magic word; `BadMagic` (offset 28) otherwise.
// `header` holds at least 56 bytes.
Result<bool> header_is_big_endian(Bytes header);

// A length field counted in 32-bit words, in bytes; saturates at 0xFFFFFFFF instead of wrapping.
constexpr uint32_t words_to_bytes_saturating(uint32_t words) {
    return words > 0x3FFFFFFF ? 0xFFFFFFFF : words * 4;
}

// Zero bytes that follow a stored payload of `length` bytes so the record ends on a word boundary.
constexpr uint32_t payload_padding(uint64_t length) {
    return static_cast<uint32_t>((0 - length) & 3);
}

// What a record builder decides about a record; every other header field is fixed.
struct RecordHeaderFields {
    uint32_t record_number = 0;
    uint64_t event_count = 0;
    // Sum of the uncompressed event (or stream) lengths.
    uint64_t data_length = 0;
    uint8_t compression_code = 0;
    // The stored payload as produced by the codec, without the padding that follows it.
    uint64_t stored_length = 0;
    uint64_t record_tag = 0;
    uint64_t user_register = 0;
};

// The little-endian record header of a record this system writes: version 6, header type 4, no
// user header, `index_length` 4 per event, the stored payload padded to whole words. Values that do
// not fit their fields are refused rather than truncated into a header that misdescribes its
// record.
Result<HeaderBytes> record_header_bytes(const RecordHeaderFields& fields);

}  // namespace brevla

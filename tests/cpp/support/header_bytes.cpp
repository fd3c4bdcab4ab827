// Test fixtures: HIPO file and record headers laid out byte by byte, in either byte order.
#include "support/header_bytes.hpp"

namespace brevla::testing {

namespace {

// Appends sizeof(T) bytes of v: least significant first for little-endian, most significant first
// for big-endian. Example: 0x0102 as a u16 pushes 0x02, 0x01 little-endian and 0x01, 0x02
// big-endian. T is only instantiated with unsigned types here, so the right shift brings in zeros.
template <typename T>
void put(std::vector<uint8_t>& out, T v, Endian order) {
    constexpr int kBytes = sizeof(T);
    for (int i = 0; i < kBytes; ++i) {
        const int shift = 8 * (order == Endian::Little ? i : kBytes - 1 - i);
        // The cast keeps only the low byte of the shifted value, so each pass adds exactly one
        // byte.
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

}  // namespace

void put_u16(std::vector<uint8_t>& out, uint16_t v, Endian order) {
    put(out, v, order);
}
void put_u32(std::vector<uint8_t>& out, uint32_t v, Endian order) {
    put(out, v, order);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v, Endian order) {
    put(out, v, order);
}

// The defaults (version 6, dictionary set, trailer clear, header type 5) give 6 | 0x100 |
// 0x50000000 = 0x50000106. The version is masked to its 8 bits.
uint32_t RawFileHeader::bit_info() const {
    return (version & 0xFF) | (dictionary ? 0x100u : 0u) | (trailer ? 0x400u : 0u) |
           (header_type << 28);
}

std::vector<uint8_t> RawFileHeader::bytes(Endian order) const {
    // The identifier's four bytes go out as they are in either order. Then 7 u32 fields, 2 u64
    // fields and 2 more u32 fields follow: 4 + 28 + 16 + 8 = 56 bytes, in this fixed field order.
    std::vector<uint8_t> out(identifier.begin(), identifier.end());
    put_u32(out, file_number, order);
    put_u32(out, header_length_words, order);
    put_u32(out, record_count, order);
    put_u32(out, index_length, order);
    put_u32(out, bit_info(), order);
    put_u32(out, user_header_length, order);
    put_u32(out, magic, order);
    put_u64(out, user_register, order);
    put_u64(out, trailer_position, order);
    put_u32(out, user_int_1, order);
    put_u32(out, user_int_2, order);
    return out;
}

uint32_t RawRecordHeader::bit_info() const {
    // Each padding count is masked to 2 bits, so a value of 4 is stored as 0 and does not spill
    // into the next field.
    return (version & 0xFF) | ((user_header_padding & 3) << 20) | ((data_padding & 3) << 22) |
           ((compressed_padding & 3) << 24) | (header_type << 28);
}

std::vector<uint8_t> RawRecordHeader::bytes(Endian order) const {
    // 10 u32 words and 2 u64 words make the 56-byte record header.
    std::vector<uint8_t> out;
    put_u32(out, record_length_words, order);
    put_u32(out, record_number, order);
    put_u32(out, header_length_words, order);
    put_u32(out, event_count, order);
    put_u32(out, index_length, order);
    put_u32(out, bit_info(), order);
    put_u32(out, user_header_length, order);
    put_u32(out, magic, order);
    put_u32(out, data_length, order);
    // The code goes to the top 4 bits and the length is masked to 28 bits. Example: code 1 with 10
    // words stores 0x1000000A.
    put_u32(out, (compression_code << 28) | (compressed_length_words & 0x0FFFFFFF), order);
    put_u64(out, record_tag, order);
    put_u64(out, user_register, order);
    return out;
}

}  // namespace brevla::testing

// Test fixtures: HIPO file and record headers laid out byte by byte, in either byte order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace brevla::testing {

enum class Endian { Little, Big };

// Appends `v` in the given byte order, one byte at a time.
void put_u16(std::vector<uint8_t>& out, uint16_t v, Endian order);
void put_u32(std::vector<uint8_t>& out, uint32_t v, Endian order);
void put_u64(std::vector<uint8_t>& out, uint64_t v, Endian order);

// Every field of a 56-byte file header as stored: lengths in the units of the file (words or
// bytes), the magic as a value that a big-endian header stores byte-swapped. Defaults are a valid
// header as this system writes it at creation.
struct RawFileHeader {
    std::array<uint8_t, 4> identifier = {'H', 'I', 'P', 'O'};  // raw bytes in either order
    uint32_t file_number = 1;
    uint32_t header_length_words = 14;
    uint32_t record_count = 0;
    uint32_t index_length = 0;
    // `bit_info`: version in bits 0-7, dictionary bit 8, trailer bit 10, header type in 28-31.
    uint32_t version = 6;
    bool dictionary = true;
    bool trailer = false;
    uint32_t header_type = 5;
    uint32_t user_header_length = 0;
    uint32_t magic = 0xC0DA0100;
    uint64_t user_register = 0;
    uint64_t trailer_position = 0;
    uint32_t user_int_1 = 0;
    uint32_t user_int_2 = 0;

    uint32_t bit_info() const;
    std::vector<uint8_t> bytes(Endian order = Endian::Little) const;
};

// Every field of a 56-byte record header as stored. Defaults are a valid empty record (header only)
// as this system writes it.
struct RawRecordHeader {
    uint32_t record_length_words = 14;
    uint32_t record_number = 0;
    uint32_t header_length_words = 14;
    uint32_t event_count = 0;
    uint32_t index_length = 0;
    // `bit_info`: version in bits 0-7, paddings in bits 20-21 (user header), 22-23 (data) and
    // 24-25 (after the compressed payload), header type in 28-31.
    uint32_t version = 6;
    uint32_t user_header_padding = 0;
    uint32_t data_padding = 0;
    uint32_t compressed_padding = 0;
    uint32_t header_type = 4;
    uint32_t user_header_length = 0;
    uint32_t magic = 0xC0DA0100;
    uint32_t data_length = 0;
    // The compression word: code in bits 28-31, stored payload length in words in bits 0-27.
    uint32_t compression_code = 0;
    uint32_t compressed_length_words = 0;
    uint64_t record_tag = 0;
    uint64_t user_register = 0;

    uint32_t bit_info() const;
    std::vector<uint8_t> bytes(Endian order = Endian::Little) const;
};

}  // namespace brevla::testing

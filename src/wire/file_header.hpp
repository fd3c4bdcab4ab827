// The 56-byte file header: parsing in either byte order, and the header this system writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "wire/record_header.hpp"

namespace brevla {

// The bytes "HIPO" at offset 0, as a little-endian u32.
inline constexpr uint32_t kFileIdentifier = 0x4F504948;
inline constexpr uint32_t kMaxFileVersion = 6;
// Fields the writer patches when it finishes: the trailer's offset (u64) and `bit_info` (u32),
// which then gains the trailer flag.
inline constexpr size_t kTrailerPositionAt = 40;
inline constexpr size_t kFileBitInfoAt = 20;
// The bits of the file header's bit info: the format version, then the two flags.
inline constexpr uint32_t kBitInfoVersion = 0xFF;
inline constexpr uint32_t kBitInfoDictionary = 0x100;
inline constexpr uint32_t kBitInfoTrailer = 0x400;

// A parsed file header; `header_length` in bytes, every value in host order.
struct FileHeader {
    uint32_t file_number = 0;
    uint32_t header_length = 0;
    uint32_t record_count = 0;
    uint32_t index_length = 0;
    uint32_t bit_info = 0;
    // The dictionary record that follows the file header; data records start after it.
    uint32_t user_header_length = 0;
    uint64_t user_register = 0;
    uint64_t trailer_position = 0;  // 0: no trailer
    uint32_t user_int_1 = 0;
    uint32_t user_int_2 = 0;
    bool big_endian = false;

    // Parses the file header from the first bytes of a file of `file_size` bytes: identifier,
    // magic and byte order, and a format version of 1-6.
    static Result<FileHeader> parse(Bytes bytes, uint64_t file_size);

    uint32_t version() const { return bit_info & kBitInfoVersion; }
    // Where the first data record starts.
    uint64_t data_start() const { return uint64_t{header_length} + user_header_length; }
};

// The file header as written when a file is created: version 6 with a dictionary, no trailer yet,
// followed by a dictionary record of `user_header_length` bytes.
HeaderBytes file_header_bytes(uint32_t user_header_length);

}  // namespace brevla

// The 56-byte file header: parsing in either byte order, and the header this system writes.
#include "wire/file_header.hpp"

#include <cstring>

namespace brevla {

namespace {

// Version 6, the dictionary flag, header type 5.
constexpr uint32_t kWrittenFileBitInfo = 0x50000006 | kBitInfoDictionary;

}  // namespace

// The declared file size is checked before the bytes supplied, so a buffer shorter than the header
// is reported with its own size rather than the file's. The identifier and then the byte order are
// checked before any field is read.
Result<FileHeader> FileHeader::parse(Bytes bytes, uint64_t file_size) {
    if (file_size < kHeaderSize) return fail(err::FileTooSmall{file_size, kHeaderSize});
    if (bytes.size() < kHeaderSize) return fail(err::FileTooSmall{bytes.size(), kHeaderSize});
    if (std::memcmp(bytes.data(), "HIPO", 4) != 0) {
        return fail(err::BadMagic{0, read_u32(bytes, 0), kFileIdentifier});
    }
    BREVLA_ASSIGN_OR_RETURN(const bool big, header_is_big_endian(bytes));
    // Every field below goes through these two readers, so a big-endian header is swapped field by
    // field into host order.
    auto u32 = [&](size_t at) { return read_u32_swapped_if(bytes, at, big); };
    auto u64 = [&](size_t at) { return read_u64_swapped_if(bytes, at, big); };

    FileHeader h;
    h.file_number = u32(4);
    // Stored as a count of 4-byte words, as the writer below stores kHeaderSize / 4, and kept here
    // in bytes.
    h.header_length = words_to_bytes_saturating(u32(8));
    h.record_count = u32(12);
    h.index_length = u32(16);
    h.bit_info = u32(20);
    h.user_header_length = u32(24);
    h.user_register = u64(32);
    h.trailer_position = u64(40);
    h.user_int_1 = u32(48);
    h.user_int_2 = u32(52);
    h.big_endian = big;
    // The version is the low byte of `bit_info`, so it can only be checked once that field is
    // read; 0 and anything above kMaxFileVersion are refused.
    const uint32_t version = h.version();
    if (version < 1 || version > kMaxFileVersion) {
        return fail(err::UnsupportedVersion{version});
    }
    return h;
}

HeaderBytes file_header_bytes(uint32_t user_header_length) {
    // Value-initialized, so every field not stored below is zero, including the trailer position
    // at kTrailerPositionAt, which stays 0 (no trailer) until the writer patches it.
    HeaderBytes h{};
    uint8_t* p = h.data();
    std::memcpy(p, "HIPO", 4);
    store_le<uint32_t>(p + 4, 1);
    store_le<uint32_t>(p + 8, kHeaderSize / 4);
    store_le<uint32_t>(p + kFileBitInfoAt, kWrittenFileBitInfo);
    store_le<uint32_t>(p + 24, user_header_length);
    store_le<uint32_t>(p + kHeaderMagicAt, kHeaderMagic);
    return h;
}

}  // namespace brevla

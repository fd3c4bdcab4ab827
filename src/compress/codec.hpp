// The three codec operations every record reader and builder uses, chosen by compression code.
#pragma once

#include <cstdint>

#include "bytes/bytes.hpp"
#include "error/error.hpp"

namespace brevla {

// How far a decoded payload may fall short of, or run past, the size its header promises before
// that is an error; callers check the sizes they rely on themselves.
inline constexpr uint64_t kDecompressSlack = 65536;

// Appends the compressed form of `input` to `output`, leaving the bytes already there untouched.
// Only the codec half of `code` matters; `level` is used by zstd only. `output` is a `RawBuffer`
// because the codec writes into room taken for the worst case: zeroing that room first would cost
// a pass over memory the codec overwrites anyway.
Status compress_at(uint32_t code, uint8_t level, Bytes input, RawBuffer& output);

// Replaces `output` with the decompressed form of `input`, whose header promises `expected` bytes.
// The result may be up to `kDecompressSlack` bytes shorter or longer than `expected`. Into a
// `RawBuffer`, the room the codec overwrites is not zeroed first.
Status decompress(uint32_t code, Bytes input, ByteBuffer& output, uint64_t expected);
Status decompress(uint32_t code, Bytes input, RawBuffer& output, uint64_t expected);

// Fills `dst` with the first `dst.size()` decompressed bytes of `input`.
Status decompress_into_slice(uint32_t code, Bytes input, MutableBytes dst);

}  // namespace brevla

// Test fixtures: bytes compressed the way each record code names, by calling the compression
// libraries directly rather than the library's own codecs.
#include "support/pack.hpp"

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace brevla::testing {

namespace {

enum class Family { None, Lz4, Lz4Hc, Gzip, Zstd };

// Several record codes share each codec: 0, 13 and 14 are stored; 1, 9 and 10 are LZ4; 2, 6 and 7
// are LZ4 HC; 3, 11 and 12 are gzip. Every other code, including 4, 5 and 8, falls to zstd.
Family family(uint8_t code) {
    switch (code) {
        case 0:
        case 13:
        case 14:
            return Family::None;
        case 1:
        case 9:
        case 10:
            return Family::Lz4;
        case 2:
        case 6:
        case 7:
            return Family::Lz4Hc;
        case 3:
        case 11:
        case 12:
            return Family::Gzip;
        default:
            return Family::Zstd;
    }
}

// The output buffer is sized by LZ4_compressBound, so the whole block fits in one call, and it is
// then cut to the size produced. High compression uses level 9.
Buffer lz4(std::span<const uint8_t> input, bool high) {
    const int n = static_cast<int>(input.size());
    Buffer out(static_cast<size_t>(LZ4_compressBound(n)));
    const auto* src = reinterpret_cast<const char*>(input.data());
    auto* dst = reinterpret_cast<char*>(out.data());
    const int size = high ? LZ4_compress_HC(src, dst, n, static_cast<int>(out.size()), 9)
                          : LZ4_compress_default(src, dst, n, static_cast<int>(out.size()));
    // Both LZ4 calls return 0 when they cannot compress, so a non-positive size is an error.
    if (size <= 0) throw std::runtime_error("LZ4 compression failed");
    out.resize(static_cast<size_t>(size));
    return out;
}

Buffer gzip(std::span<const uint8_t> input) {
    z_stream z{};
    // Window bits 15 + 16: a gzip member around the deflate stream.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The whole input is deflated by one Z_FINISH call into a buffer sized by deflateBound plus 32
    // spare bytes.
    Buffer out(deflateBound(&z, static_cast<uLong>(input.size())) + 32);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out is read before deflateEnd frees the stream state. The return code is checked
    // afterwards, so the state is released on both paths.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

Buffer zstd(std::span<const uint8_t> input) {
    // One zstd frame at level 3, written into a buffer of ZSTD_compressBound bytes and then cut to
    // its real size.
    Buffer out(ZSTD_compressBound(input.size()));
    const size_t size = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress failed");
    out.resize(size);
    return out;
}

}  // namespace

Buffer compress_block(uint8_t code, std::span<const uint8_t> input) {
    switch (family(code)) {
        case Family::None:
            return Buffer(input.begin(), input.end());
        case Family::Lz4:
            return lz4(input, false);
        case Family::Lz4Hc:
            return lz4(input, true);
        case Family::Gzip:
            return gzip(input);
        case Family::Zstd:
            return zstd(input);
    }
    // Every Family value returns above; this line only ends the function.
    return {};
}

Buffer pack_stream(uint8_t code, std::span<const uint8_t> input) {
    // Without this early return, gzip and zstd would emit header bytes even for an empty input.
    if (input.empty()) return {};
    return compress_block(code, input);
}

}  // namespace brevla::testing

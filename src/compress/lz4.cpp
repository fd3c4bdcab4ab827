// LZ4 raw blocks: fast and high-compression encoding, bounded safe decoding.
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "compress/backend.hpp"

namespace brevla::backend {

namespace {

constexpr int kHighCompressionLevel = 9;
// A sequence of n bytes yields at most 255 n bytes: a match grows by 255 per extra length byte.
constexpr size_t kMaxRatio = 255;

}  // namespace

Status lz4_compress_at(bool high_compression, Bytes input, RawBuffer& output) {
    if (input.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        return fail(err::Compression{"lz4 compress failed (C)"});
    }
    const int size = static_cast<int>(input.size());
    const int bound = LZ4_compressBound(size);
    const size_t at = output.size();
    output.resize(at + static_cast<size_t>(bound));
    const auto* src = reinterpret_cast<const char*>(input.data());
    auto* dst = reinterpret_cast<char*>(output.data() + at);
    int written;
    if (high_compression) {
        // The high-compression state is a quarter megabyte; each thread keeps one rather than
        // have the library allocate and fault one in for every stream.
        thread_local const std::unique_ptr<char[]> state(new char[LZ4_sizeofStateHC()]);
        written =
            LZ4_compress_HC_extStateHC(state.get(), src, dst, size, bound, kHighCompressionLevel);
    } else {
        written = LZ4_compress_default(src, dst, size, bound);
    }
    if (written <= 0) {
        output.resize(at);
        return fail(err::Compression{"lz4 compress failed (C)"});
    }
    output.resize(at + static_cast<size_t>(written));
    return {};
}

size_t lz4_max_output(size_t input_size) {
    if (input_size > static_cast<size_t>(INT_MAX)) return 0;
    return std::min(input_size * kMaxRatio, static_cast<size_t>(INT_MAX));
}

Result<size_t> lz4_decompress(Bytes input, MutableBytes dst) {
    // The library counts in signed 32 bits, so it can neither take a larger block nor fill more
    // than INT_MAX bytes: capping the capacity there loses nothing.
    if (input.size() > static_cast<size_t>(INT_MAX)) {
        return fail(err::Compression{"lz4 decompress failed (C)"});
    }
    const int capacity = static_cast<int>(std::min(dst.size(), static_cast<size_t>(INT_MAX)));
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(input.data()),
                                             reinterpret_cast<char*>(dst.data()),
                                             static_cast<int>(input.size()), capacity);
    if (produced < 0) return fail(err::Compression{"lz4 decompress failed (C)"});
    return static_cast<size_t>(produced);
}

}  // namespace brevla::backend

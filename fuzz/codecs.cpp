// Fuzz target: each codec's decoder. The first byte chooses the codec, the next four give the size
// the header would promise (bounded, so that a run decodes at most a megabyte), the rest is
// the compressed input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "compress/codec.hpp"

namespace {

using namespace brevla;

constexpr uint32_t kMaxDeclared = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    // Codes 0-4 are the standard-record codes of no compression, LZ4, LZ4 HC, gzip and zstd.
    const uint32_t code = data[0] % 5;
    const uint32_t declared = (uint32_t{data[1]} | uint32_t{data[2]} << 8 |
                               uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24) %
                              (kMaxDeclared + 1);
    const Bytes input(data + 5, size - 5);

    ByteBuffer output;
    if (decompress(code, input, output, declared)) {
        // The result may miss or pass the promise by the slack, never by more.
        const uint64_t low = declared > kDecompressSlack ? declared - kDecompressSlack : 0;
        if (output.size() < low || output.size() > uint64_t{declared} + kDecompressSlack)
            std::abort();
    }
    // Not a `RawBuffer`: its element-wise default initialisation is a loop the coverage
    // instrumentation makes cost more than the decoding.
    const auto slice = std::make_unique_for_overwrite<uint8_t[]>(declared);
    (void)decompress_into_slice(code, input, MutableBytes(slice.get(), declared));
    return 0;
}

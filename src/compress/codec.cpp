// Dispatch of the codec operations by compression code, with the size checks shared by all codecs.
#include "compress/codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "compress/backend.hpp"
#include "compress/compression.hpp"

namespace brevla {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// No codec expands data beyond these ratios, so a larger promise is a corrupt header, refused
// before it can claim memory. LZ4 stays below 255:1 and deflate below 1032:1; zstd stores a
// 128 KiB run of one byte value in 4 bytes, so its own records of repetitive events go far
// beyond 1056:1 and get a bound they can actually meet.
constexpr uint64_t kMaxRatio = 1056;
constexpr uint64_t kZstdMaxRatio = 32768;
// Up to this ratio and size a header is believed and the payload decodes in one step into a buffer
// sized once. Beyond, the buffer grows only as data actually arrives, so a corrupt header cannot
// commit memory that the data never fills.
constexpr uint64_t kTrustedRatio = 16;
constexpr uint64_t kTrustedSize = uint64_t{256} << 20;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

bool is_lz4(Codec codec) {
    return codec == Codec::Lz4 || codec == Codec::Lz4Hc;
}

// Reads `reader` into `output` up to `room` bytes, growing the buffer from `first` bytes by
// doubling; a buffer that is already larger is used as it is, so reuse costs no zeroing. Memory
// is taken as data arrives rather than reserved from the header, which may be corrupt.
template <typename Reader, typename Buffer>
Result<size_t> read_growing(Reader& reader, Buffer& output, size_t first, size_t room) {
    if (output.size() < first) output.resize(first);
    size_t filled = 0;
    for (;;) {
        const size_t avail = std::min(output.size(), room);
        BREVLA_ASSIGN_OR_RETURN(const size_t n,
                                reader.read(MutableBytes(output.data() + filled, avail - filled)));
        filled += n;
        if (filled < avail || avail == room) return filled;
        output.resize(std::min<uint64_t>(room, saturating_mul(avail, 2)));
    }
}

template <typename Buffer>
Result<size_t> decode_growing(Codec codec, Bytes input, Buffer& output, uint64_t expected) {
    const uint64_t room = saturating_add(expected, kDecompressSlack);
    if (is_lz4(codec)) {
        // One block decodes in one call, so its room is all given up front, but never more than
        // the block could fill.
        const uint64_t fill = std::min<uint64_t>(room, backend::lz4_max_output(input.size()));
        if (output.size() < fill) output.resize(fill);
        return backend::lz4_decompress(input, MutableBytes(output.data(), fill));
    }
    const uint64_t first = std::min(
        {room, saturating_add(saturating_mul(input.size(), kTrustedRatio), kDecompressSlack),
         kTrustedSize});
    if (codec == Codec::Gzip) {
        backend::GzipReader reader(input);
        return read_growing(reader, output, first, room);
    }
    backend::ZstdReader reader(input);
    return read_growing(reader, output, first, room);
}

Result<size_t> decode_into(Codec codec, Bytes input, MutableBytes dst) {
    switch (codec) {
        case Codec::None: {
            const size_t n = std::min(input.size(), dst.size());
            if (n != 0) std::memcpy(dst.data(), input.data(), n);
            return n;
        }
        case Codec::Lz4:
        case Codec::Lz4Hc:
            return backend::lz4_decompress(input, dst);
        case Codec::Gzip: {
            backend::GzipReader reader(input);
            return reader.read(dst);
        }
        case Codec::Zstd: {
            backend::ZstdReader reader(input);
            return reader.read(dst);
        }
    }
    return 0;
}

}  // namespace

Status compress_at(uint32_t code, uint8_t level, Bytes input, RawBuffer& output) {
    BREVLA_ASSIGN_OR_RETURN(const Codec codec, code_codec(code));
    switch (codec) {
        case Codec::None:
            append_bytes(output, input);
            return {};
        case Codec::Lz4:
            return backend::lz4_compress_at(false, input, output);
        case Codec::Lz4Hc:
            return backend::lz4_compress_at(true, input, output);
        case Codec::Gzip:
            return backend::gzip_compress_at(input, output);
        case Codec::Zstd:
            return backend::zstd_compress_at(level, input, output);
    }
    return {};
}

namespace {

template <typename Buffer>
Status decompress_to(uint32_t code, Bytes input, Buffer& output, uint64_t expected) {
    BREVLA_ASSIGN_OR_RETURN(const Codec codec, code_codec(code));
    const uint64_t ratio = codec == Codec::Zstd ? kZstdMaxRatio : kMaxRatio;
    const uint64_t plausible =
        codec == Codec::None
            ? input.size()
            : saturating_add(saturating_mul(input.size(), ratio), kDecompressSlack);
    if (expected > plausible) {
        output.clear();
        return fail(
            err::CorruptRecord{0, "decompressed size implausibly large for compressed input"});
    }
    if (codec == Codec::None) {
        output.assign(input.begin(), input.begin() + static_cast<ptrdiff_t>(expected));
        return {};
    }
    if (expected == 0 && is_lz4(codec)) {
        output.clear();
        return {};
    }
    auto produced = decode_growing(codec, input, output, expected);
    if (!produced) {
        output.clear();
        return fail(std::move(produced).error());
    }
    output.resize(*produced);
    if (saturating_add(*produced, kDecompressSlack) < expected) {
        return fail(err::DecompressUnderflow{*produced, expected});
    }
    return {};
}

}  // namespace

Status decompress(uint32_t code, Bytes input, ByteBuffer& output, uint64_t expected) {
    return decompress_to(code, input, output, expected);
}

Status decompress(uint32_t code, Bytes input, RawBuffer& output, uint64_t expected) {
    return decompress_to(code, input, output, expected);
}

Status decompress_into_slice(uint32_t code, Bytes input, MutableBytes dst) {
    BREVLA_ASSIGN_OR_RETURN(const Codec codec, code_codec(code));
    if (dst.empty()) return {};
    BREVLA_ASSIGN_OR_RETURN(const size_t filled, decode_into(codec, input, dst));
    if (filled < dst.size()) return fail(err::DecompressUnderflow{filled, dst.size()});
    return {};
}

}  // namespace brevla

// Zstandard frames: one frame per compression at a chosen level, streaming decoding.
#include <memory>
#include <string>

#include "compress/backend.hpp"

namespace brevla::backend {

namespace {

HipoError zstd_error(size_t code) {
    return err::Io{0, std::string("zstd: ") + ZSTD_getErrorName(code)};
}

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

Status zstd_compress_at(int level, Bytes input, RawBuffer& output) {
    // A context is costly to make; each thread keeps one and resets it for every frame, which
    // gives the same frame as a fresh one.
    thread_local const std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx(ZSTD_createCCtx());
    if (!cctx) return fail(err::Io{0, "zstd: could not create a compression context"});
    ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
    const size_t set = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) return fail(zstd_error(set));

    const size_t at = output.size();
    const size_t bound = ZSTD_compressBound(input.size());
    output.resize(at + bound);
    // The whole input in one piece, then the frame ended; with room for the worst case the library
    // compresses straight from and into our buffers, without its streaming copies.
    const size_t written =
        ZSTD_compress2(cctx.get(), output.data() + at, bound, input.data(), input.size());
    if (ZSTD_isError(written)) {
        output.resize(at);
        return fail(zstd_error(written));
    }
    output.resize(at + written);
    return {};
}

ZstdReader::ZstdReader(Bytes input)
    : dctx_(ZSTD_createDCtx()), in_{input.data(), input.size(), 0} {}

ZstdReader::~ZstdReader() {
    ZSTD_freeDCtx(dctx_);
}

Result<size_t> ZstdReader::read(MutableBytes dst) {
    if (dctx_ == nullptr) return fail(err::Io{0, "zstd: could not create a decompression context"});
    ZSTD_outBuffer out{dst.data(), dst.size(), 0};
    while (out.pos < out.size && !(in_.pos == in_.size && frame_done_)) {
        const size_t before_in = in_.pos;
        const size_t before_out = out.pos;
        const size_t hint = ZSTD_decompressStream(dctx_, &out, &in_);
        if (ZSTD_isError(hint)) return fail(zstd_error(hint));
        frame_done_ = hint == 0;
        if (!frame_done_ && in_.pos == before_in && out.pos == before_out) {
            return fail(err::Io{0, "zstd: frame is truncated"});
        }
    }
    return out.pos;
}

}  // namespace brevla::backend

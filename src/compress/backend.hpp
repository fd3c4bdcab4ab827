// The per-library halves of the codec operations; private to src/compress.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>

#include "bytes/bytes.hpp"
#include "error/error.hpp"

namespace brevla::backend {

// One raw block, no frame: fast mode, or high-compression mode at level 9.
Status lz4_compress_at(bool high_compression, Bytes input, RawBuffer& output);
// Decodes one whole block into `dst`; a block that does not fit is an error. Returns the size.
Result<size_t> lz4_decompress(Bytes input, MutableBytes dst);
// The most a block of `input_size` bytes can decode to; 0 for a block too large to decode.
size_t lz4_max_output(size_t input_size);

// One gzip member holding a level-6 deflate stream.
Status gzip_compress_at(Bytes input, RawBuffer& output);

// One Zstandard frame at `level`.
Status zstd_compress_at(int level, Bytes input, RawBuffer& output);

// Decodes the first gzip member of `input` piece by piece; bytes after it are ignored.
class GzipReader {
  public:
    explicit GzipReader(Bytes input);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Fills `dst` as far as the member goes; fewer bytes than asked means it has ended.
    Result<size_t> read(MutableBytes dst);

  private:
    z_stream stream_{};
    int init_rc_;
    size_t in_left_;
    bool ended_ = false;
};

// Decodes the Zstandard frames of `input` piece by piece, up to the end of the data.
class ZstdReader {
  public:
    explicit ZstdReader(Bytes input);
    ~ZstdReader();
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    // Fills `dst` as far as the data goes; fewer bytes than asked means it has ended.
    Result<size_t> read(MutableBytes dst);

  private:
    ZSTD_DCtx* dctx_;
    ZSTD_inBuffer in_;
    // The data may end only between frames; before the first one counts as between.
    bool frame_done_ = true;
};

}  // namespace brevla::backend

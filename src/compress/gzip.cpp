// gzip members over zlib: level-6 deflate with a fixed header, CRC-32 and length checked on read.
#include <algorithm>
#include <climits>
#include <string>

#include "compress/backend.hpp"

namespace brevla::backend {

namespace {

constexpr int kLevel = 6;
// 15-bit window plus 16: zlib writes and expects the gzip wrapper, not zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
// Header operating system "unknown", so the bytes do not depend on the writing machine.
constexpr int kOsUnknown = 255;

HipoError gzip_error(const z_stream& stream, int code) {
    return err::Io{0, std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : zError(code))};
}

// zlib counts in 32 bits; this hands it the next piece of a larger buffer.
uInt chunk(size_t left) {
    return static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
}

}  // namespace

Status gzip_compress_at(Bytes input, RawBuffer& output) {
    z_stream stream{};
    int rc =
        deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(gzip_error(stream, rc));
    gz_header header{};
    header.os = kOsUnknown;
    deflateSetHeader(&stream, &header);

    const size_t at = output.size();
    // One pass into room for the worst case; deflateBound covers the header and the trailer.
    output.resize(at + deflateBound(&stream, static_cast<uLong>(input.size())));
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.next_out = output.data() + at;
    size_t in_left = input.size();
    size_t out_left = output.size() - at;
    do {
        stream.avail_in = chunk(in_left);
        stream.avail_out = chunk(out_left);
        const uInt in_given = stream.avail_in;
        const uInt out_given = stream.avail_out;
        rc = deflate(&stream, in_left == in_given ? Z_FINISH : Z_NO_FLUSH);
        in_left -= in_given - stream.avail_in;
        out_left -= out_given - stream.avail_out;
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
        HipoError error = gzip_error(stream, rc);
        deflateEnd(&stream);
        output.resize(at);
        return fail(std::move(error));
    }
    deflateEnd(&stream);
    output.resize(output.size() - out_left);
    return {};
}

GzipReader::GzipReader(Bytes input)
    : init_rc_(inflateInit2(&stream_, kGzipWindowBits)), in_left_(input.size()) {
    stream_.next_in = const_cast<Bytef*>(input.data());
}

GzipReader::~GzipReader() {
    if (init_rc_ == Z_OK) inflateEnd(&stream_);
}

Result<size_t> GzipReader::read(MutableBytes dst) {
    if (init_rc_ != Z_OK) return fail(gzip_error(stream_, init_rc_));
    stream_.next_out = dst.data();
    size_t filled = 0;
    while (filled < dst.size() && !ended_) {
        stream_.avail_in = chunk(in_left_);
        stream_.avail_out = chunk(dst.size() - filled);
        const uInt in_given = stream_.avail_in;
        const uInt out_given = stream_.avail_out;
        // Z_NO_FLUSH lets inflate stop when the output is full, which Z_FINISH reports as an error.
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        in_left_ -= in_given - stream_.avail_in;
        filled += out_given - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_BUF_ERROR) {
            // No progress with output room left: every input byte is in and the member goes on.
            return fail(err::Io{0, "gzip: stream is truncated"});
        } else if (rc != Z_OK) {
            return fail(gzip_error(stream_, rc));
        }
    }
    return filled;
}

}  // namespace brevla::backend

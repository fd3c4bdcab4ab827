// Parsing and stream decoding shared by the by-bank and per-column record layouts.
#include "wire/columnar.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "compress/codec.hpp"
#include "compress/compression.hpp"
#include "wire/record.hpp"

namespace brevla {

namespace {

// The directory is one LZ4 block whatever the record's codec, and LZ4 never expands beyond this.
constexpr uint64_t kDirectoryMaxRatio = 1056;
// The directory is always decompressed with this code, whatever codec the record's streams use.
constexpr uint32_t kDirectoryCode = 1;
// Most a stream can expand: LZ4 stays below 255:1 and deflate below 1032:1, while zstd stores a
// 128 KiB run of one byte value in 4 bytes.
constexpr uint64_t kStreamMaxRatio = 1056;
// 32768 is a 128 KiB run (131072 bytes) divided by its 4 stored bytes.
constexpr uint64_t kZstdStreamMaxRatio = 32768;

// Sums two values, sticking at the 32-bit maximum instead of wrapping. For example, 0xFFFFFFF0 +
// 0x20 gives 0xFFFFFFFF.
uint32_t add_saturating(uint32_t a, uint32_t b) {
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

// Orders banks by group, then by item. For example, group 20 and item 1 give 20 × 256 + 1 = 5121,
// the same value as Schema::key.
uint32_t bank_key(const BankDescriptor& d) {
    return uint32_t{d.group} << 8 | d.item;
}

// A stream's length comes from the directory; before memory is committed to it, its compressed
// bytes must be able to decode to that many, so a corrupt directory cannot claim gigabytes.
Status check_stream_plausible(uint8_t code, const StreamRange& range) {
    // With no codec, the stored bytes are the data, so there must be at least `length` of them.
    // Otherwise the length may be at most compressed × ratio + slack. For example, 100 LZ4 bytes
    // allow 105600 plus slack.
    BREVLA_ASSIGN_OR_RETURN(const Codec codec, code_codec(code));
    if (codec == Codec::None) {
        if (range.compressed_length < range.length) {
            return fail(err::DecompressUnderflow{range.compressed_length, range.length});
        }
        return {};
    }
    const uint64_t ratio = codec == Codec::Zstd ? kZstdStreamMaxRatio : kStreamMaxRatio;
    if (range.length > uint64_t{range.compressed_length} * ratio + kDecompressSlack) {
        return fail(
            err::CorruptRecord{0, "decompressed size implausibly large for compressed input"});
    }
    return {};
}

}  // namespace

Status ColumnarRecord::check_stream(const StreamRange& range) const {
    return check_stream_plausible(code(), range);
}

// Binary search by key. It relies on the descriptors being strictly ascending, which read_bank_ids
// enforces. The result is the bank's position in the record.
std::optional<uint32_t> ColumnarRecord::find_bank(uint16_t group, uint8_t item) const {
    const uint32_t key = bank_key(BankDescriptor{group, item});
    const auto it = std::ranges::lower_bound(descriptors_, key, {}, bank_key);
    if (it == descriptors_.end() || bank_key(*it) != key) return std::nullopt;
    return static_cast<uint32_t>(it - descriptors_.begin());
}

// Reads the record in two steps: first through the section head, which holds the packed directory
// size, then through the directory. Both reads stop at the record's length.
Result<Bytes> ColumnarRecord::read_up_to_directory(const ReadAt& file, uint64_t file_size,
                                                   uint64_t offset, ByteBuffer& buffer) {
    BREVLA_ASSIGN_OR_RETURN(const RecordHeader header, read_record_header(file, file_size, offset));
    if (header.record_length > file_size - offset) {
        return fail(err::CorruptRecord{offset, "record extends past EOF"});
    }
    // The directory's length is in the section head, so the head comes first; each read stops at
    // the record's end, and the parse refuses whatever does not fit.
    const auto read_through = [&](uint64_t end) {
        return read_bytes_at(file, std::min<uint64_t>(end, header.record_length), offset, buffer);
    };
    const uint64_t head_end = uint64_t{header.header_length} + kSectionHeadSize;
    BREVLA_ASSIGN_OR_RETURN(const Bytes head, read_through(head_end));
    // A record too short to hold its section head is returned as is, and read_head then rejects it
    // as truncated.
    if (head.size() < head_end) return head;
    return read_through(directory_end(head, header.header_length));
}

// Checks the record header, then reads the section head: byte 0 is the version, and the 32-bit
// values at 4, 8, 12 and 16 are the bank count, event count, packed directory size and directory
// length.
Result<ColumnarRecord::SectionHead> ColumnarRecord::read_head(const Source& source,
                                                              const Format& format) {
    const Bytes record = source.record;
    BREVLA_ASSIGN_OR_RETURN(header_, RecordHeader::parse(record));
    if (std::ranges::find(format.codes, header_.compression_code) == format.codes.end()) {
        return fail(err::CorruptRecord{0, format.wrong_layout});
    }
    if (header_.big_endian) return fail(err::CorruptRecord{0, format.big_endian});
    // A record left in its file was checked against the file's size when its head was read.
    if (!source.file && record.size() < header_.record_length) {
        if (format.short_buffer.empty()) {
            return fail(err::FileTooSmall{record.size(), header_.record_length});
        }
        return fail(err::CorruptRecord{0, format.short_buffer});
    }

    SectionHead head;
    // The section ends before the compressed padding, which is clamped so it never exceeds the
    // record. For example, a record length of 1000, a header of 56 and padding of 3 give an end of
    // 997 and a section length of 941.
    const uint64_t end = header_.record_length -
                         std::min<uint64_t>(header_.record_length, header_.compressed_padding);
    head.start = header_.header_length;
    head.length = end > head.start ? end - head.start : 0;
    if (head.length < kSectionHeadSize || head.start + kSectionHeadSize > record.size()) {
        return fail(err::CorruptRecord{0, format.section_truncated});
    }
    const Bytes section = record.subspan(head.start, kSectionHeadSize);
    if (std::ranges::find(format.versions, section[0]) == format.versions.end()) {
        return fail(err::CorruptRecord{0, format.version});
    }
    bank_count_ = read_u32(section, 4);
    event_count_ = read_u32(section, 8);
    // Each event has one presence bit per bank, rounded up to whole bytes; 9 banks need 2 bytes.
    // Widening to 64 bits keeps "+ 7" from wrapping near the 32-bit maximum.
    bitmap_stride_ = static_cast<uint32_t>((uint64_t{bank_count_} + 7) / 8);
    if (event_count_ != header_.event_count) {
        return fail(err::CorruptRecord{0, format.event_count});
    }
    head.packed_directory = read_u32(section, 12);
    head.directory_length = read_u32(section, 16);
    if (kSectionHeadSize + head.packed_directory > head.length) {
        return fail(err::CorruptRecord{0, format.directory_truncated});
    }
    // Only a record read from its file can hold fewer bytes than its section head promises.
    if (head.start + kSectionHeadSize + head.packed_directory > record.size()) {
        return fail(err::CorruptRecord{0, format.directory_truncated});
    }
    // The directory's claimed length is bounded the same way as a stream's, before any memory is
    // allocated for it.
    if (head.directory_length >
        uint64_t{head.packed_directory} * kDirectoryMaxRatio + kDecompressSlack) {
        return fail(err::CorruptRecord{0, format.directory_implausible});
    }
    return head;
}

// The product 4 × banks × events of two 32-bit counts can reach about 2^66, so the sum is taken in
// 128 bits before it is checked against 64.
Result<uint64_t> ColumnarRecord::table_size(const Format& format) const {
    using Wide = unsigned __int128;
    const Wide banks = bank_count_;
    const Wide events = event_count_;
    const Wide size =
        format.bank_bytes * banks + 4 * events + bitmap_stride_ * events + 4 * banks * events;
    if (size > std::numeric_limits<uint64_t>::max()) {
        return fail(err::CorruptRecord{0, format.directory_overflow});
    }
    return static_cast<uint64_t>(size);
}

// An empty directory skips decompression. Output longer than the declared length is trimmed to it.
Result<RawBuffer> ColumnarRecord::read_directory(Bytes record, const SectionHead& head) {
    RawBuffer directory;
    if (head.directory_length == 0) return directory;
    const Bytes packed = record.subspan(head.start + kSectionHeadSize, head.packed_directory);
    BREVLA_TRY(decompress(kDirectoryCode, packed, directory, head.directory_length));
    if (directory.size() > head.directory_length) directory.resize(head.directory_length);
    return directory;
}

// Each 4-byte id holds a 16-bit group, an 8-bit item and a type byte. The strict ordering also
// rejects a bank listed twice.
Status ColumnarRecord::read_bank_ids(Bytes directory, const Format& format) {
    descriptors_.resize(bank_count_);
    for (size_t b = 0; b < bank_count_; ++b) {
        BankDescriptor& d = descriptors_[b];
        d.group = read_u16(directory, 4 * b);
        d.item = directory[4 * b + 2];
        d.type = directory[4 * b + 3];
        if (b > 0 && bank_key(descriptors_[b - 1]) >= bank_key(d)) {
            return fail(err::CorruptRecord{0, format.unsorted});
        }
    }
    return {};
}

// The optional format-length bytes follow the table, one per bank. If they are absent, every
// descriptor keeps its default format length.
void ColumnarRecord::read_format_lengths(Bytes directory, uint64_t at) {
    if (directory.size() < at + bank_count_) return;
    for (size_t b = 0; b < bank_count_; ++b)
        descriptors_[b].format_length = directory[at + b];
}

// The directory holds 4-byte tags starting at `at`, then the presence bitmap of stride × events
// bytes, then the per-event sizes. The directory itself is kept because the sizes are read from it
// later.
void ColumnarRecord::read_events(RawBuffer directory, uint64_t at) {
    const size_t events = event_count_;
    tags_.resize(events);
    if (events != 0) std::memcpy(tags_.data(), directory.data() + at, 4 * events);
    const uint64_t bitmap_at = at + 4 * events;
    const size_t bitmap_length = size_t{bitmap_stride_} * events;
    bitmap_.assign(directory.begin() + bitmap_at, directory.begin() + bitmap_at + bitmap_length);
    sizes_at_ = bitmap_at + bitmap_length;
    directory_ = std::move(directory);
    offsets_ = std::vector<OnceCell<uint32_t[]>>(bank_count_);
}

// Adds the bank's event_count little-endian 32-bit sizes in 64 bits and clamps the sum to 32 bits
// for comparison with the stream length.
uint32_t ColumnarRecord::bank_total(uint32_t bank) const {
    const uint8_t* data = sizes(bank);
    uint64_t sum = 0;
    for (size_t e = 0; e < event_count_; ++e)
        sum += load_le<uint32_t>(data + 4 * e);
    return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

// Produces event_count + 1 saturating prefix sums, where entry e is where event e starts. For
// example, sizes 3, 0 and 5 give 0, 3, 3, 8.
std::unique_ptr<uint32_t[]> ColumnarRecord::running_sums(uint32_t bank) const {
    const uint8_t* data = sizes(bank);
    auto sums = std::make_unique_for_overwrite<uint32_t[]>(size_t{event_count_} + 1);
    uint32_t sum = 0;
    sums[0] = 0;
    for (size_t e = 0; e < event_count_; ++e) {
        sum = add_saturating(sum, load_le<uint32_t>(data + 4 * e));
        sums[e + 1] = sum;
    }
    return sums;
}

// Streams lie back to back after the section head and packed directory, with offsets measured from
// the section start. For example, a 40-byte packed directory and compressed lengths 10 and 20 give
// offsets head + 40 and head + 50, with the end at head + 70, which must not pass the section
// length.
Status ColumnarRecord::lay_out_streams(std::span<StreamRange> streams, const SectionHead& head,
                                       const Format& format) {
    uint64_t at = kSectionHeadSize + uint64_t{head.packed_directory};
    for (StreamRange& range : streams) {
        range.offset = at;
        if (__builtin_add_overflow(at, uint64_t{range.compressed_length}, &at)) {
            return fail(err::CorruptRecord{0, format.stream_offset_overflow});
        }
    }
    if (at > head.length) return fail(err::CorruptRecord{0, format.streams_past_end});
    return {};
}

// A file-backed record keeps the file and the section's absolute offset. An owned buffer is cut to
// the record's length and kept whole, with the section at its header offset. Otherwise only the
// section is copied, starting at 0.
void ColumnarRecord::keep_section(Source source, const SectionHead& head) {
    if (source.file) {
        file_ = std::move(source.file);
        section_offset_ = source.offset + head.start;
        return;
    }
    if (source.owned != nullptr) {
        source.owned->resize(header_.record_length);
        storage_ = std::move(*source.owned);
        section_start_ = head.start;
    } else {
        const Bytes section = source.record.subspan(head.start, head.length);
        storage_.assign(section.begin(), section.end());
        section_start_ = 0;
    }
    section_length_ = head.length;
}

namespace {

// Reads `length` stored bytes at `offset` of `file` and decodes them into `out`.
Status decode_from_file(const ReadAt& file, uint64_t offset, uint32_t length, uint8_t code,
                        MutableBytes out) {
    // One buffer per thread holds the stored bytes between the read and the decoding.
    thread_local ByteBuffer fetched;
    // Each thread reuses its own buffer. The stored view is decompressed at once, before a later
    // call on the same thread can overwrite it.
    BREVLA_ASSIGN_OR_RETURN(const Bytes stored, read_bytes_at(file, length, offset, fetched));
    return decompress_into_slice(code, stored, out);
}

}  // namespace

// An empty target reads nothing. Otherwise the claimed length is checked for plausibility before
// any bytes are read from the file.
Status StoredStream::decode_into(MutableBytes out) const {
    if (out.empty()) return {};
    BREVLA_TRY(check_stream_plausible(code, range));
    return decode_from_file(*file, offset, range.compressed_length, code, out);
}

// Given only for a file-backed record whose stream is not yet decoded, so a caller can decode it
// outside the record's cells.
std::optional<StoredStream> ColumnarRecord::stored_stream(const StreamRange& range,
                                                          const OnceCell<uint8_t[]>& cell) const {
    if (!file_ || cell.get() != nullptr) return std::nullopt;
    return StoredStream{file_, stream_file_offset(range), range, code()};
}

// A file-backed record reads the stream at its absolute file offset; otherwise the stream is
// sliced from the kept section at range.offset.
Status ColumnarRecord::decode_stream(const StreamRange& range, MutableBytes out) const {
    if (file_) {
        return decode_from_file(*file_, stream_file_offset(range), range.compressed_length, code(),
                                out);
    }
    return decompress_into_slice(code(), section().subspan(range.offset, range.compressed_length),
                                 out);
}

// An empty stream returns an empty view without touching the cell. Otherwise the cell builds the
// decoded bytes once, and the returned view points into that buffer for as long as the record
// lives.
Result<Bytes> ColumnarRecord::stream_bytes(const StreamRange& range,
                                           OnceCell<uint8_t[]>& cell) const {
    if (range.length == 0) return Bytes{};
    BREVLA_ASSIGN_OR_RETURN(
        const uint8_t* data, cell.get_or_try_build([&]() -> Result<std::unique_ptr<uint8_t[]>> {
            // The length comes from the directory: it is believed only as far as the stored bytes
            // could decode to it, and only then is memory committed to it.
            BREVLA_TRY(check_stream_plausible(code(), range));
            auto bytes = std::make_unique_for_overwrite<uint8_t[]>(range.length);
            BREVLA_TRY(decode_stream(range, MutableBytes(bytes.get(), range.length)));
            return bytes;
        }));
    return Bytes(data, range.length);
}

// Copies the stream from its cell if it is already decoded; otherwise decodes straight into `out`
// without filling the cell. `out` must not be longer than the stream, because out.size() bytes are
// copied from the decoded buffer.
Status ColumnarRecord::stream_into(const StreamRange& range, const OnceCell<uint8_t[]>& cell,
                                   MutableBytes out) const {
    if (out.empty()) return {};
    if (const uint8_t* decoded = cell.get()) {
        std::memcpy(out.data(), decoded, out.size());
        return {};
    }
    BREVLA_TRY(check_stream_plausible(code(), range));
    return decode_stream(range, out);
}

}  // namespace brevla

// Standard record decoding: decompress, convert a big-endian payload, build the event offsets.
#include "wire/record.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "compress/codec.hpp"
#include "compress/compression.hpp"
#include "wire/endian.hpp"

namespace brevla {

namespace {

Status decode(Bytes bytes, const RecordHeader& header, ByteBuffer& payload,
              std::vector<uint32_t>& offsets, const Dict* dictionary) {
    // The whole stored record must be present before any part of it is sliced.
    if (bytes.size() < header.record_length) {
        return fail(err::FileTooSmall{bytes.size(), header.record_length});
    }
    uint64_t end = header.record_length;
    // A compressed record's padding is dropped from its end; the clamp makes padding longer than
    // the record give an empty span instead of wrapping.
    if (header.compression_code != 0) end -= std::min<uint64_t>(end, header.compressed_padding);
    // The start is clamped to `end`, so a header length past the end gives an empty stored span.
    const uint64_t start = std::min<uint64_t>(header.header_length, end);
    const Bytes stored = bytes.subspan(start, end - start);

    BREVLA_TRY(decompress(header.compression_code, stored, payload, header.uncompressed_length()));
    // The payload is converted in place before the event lengths below are read from it.
    if (header.big_endian) normalize_be_payload(payload, header, dictionary);

    // The payload begins with one u32 length per event.
    if (payload.size() < uint64_t{header.event_count} * 4) {
        return fail(err::CorruptRecord{0, "index array shorter than event_count*4"});
    }
    offsets.clear();
    offsets.reserve(uint64_t{header.event_count} + 1);
    offsets.push_back(0);
    // The running sum saturates at the u32 maximum instead of wrapping, so an overflowing total
    // fails the bound check below. Lengths 10 and 20 give the offsets 0, 10 and 30.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < header.event_count; ++i) {
        const uint32_t length = read_u32(payload, size_t{i} * 4);
        sum = length > std::numeric_limits<uint32_t>::max() - sum
                  ? std::numeric_limits<uint32_t>::max()
                  : sum + length;
        offsets.push_back(sum);
    }
    // The last offset, counted from `data_start`, must end within the payload; this is the bound
    // that `Record::event` relies on.
    if (header.data_start() + sum > payload.size()) {
        return fail(err::CorruptRecord{0, "event offsets extend past record payload"});
    }
    return {};
}

}  // namespace

Result<RecordHeader> read_record_header(const ReadAt& reader, uint64_t file_size, uint64_t offset) {
    // `file_size` is tested first, so the subtraction cannot underflow; the header must fit whole
    // before `offset + kHeaderSize`.
    if (file_size < kHeaderSize || offset > file_size - kHeaderSize) {
        return fail(err::CorruptRecord{offset, "record header past EOF"});
    }
    HeaderBytes raw;
    BREVLA_TRY(reader.read_exact_at(raw.data(), raw.size(), offset));
    return RecordHeader::parse(raw);
}

namespace {

Status check_record_fits(uint64_t file_size, uint64_t offset, const RecordHeader& header) {
    // Written as a subtraction so that a large `record_length` cannot overflow `offset +
    // record_length`.
    if (header.record_length > file_size - offset) {
        return fail(err::CorruptRecord{offset, "record extends past EOF"});
    }
    return {};
}

}  // namespace

Result<Bytes> fetch_record(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                           const RecordHeader& header, ByteBuffer& buffer) {
    BREVLA_TRY(check_record_fits(file_size, offset, header));
    return read_bytes_at(reader, header.record_length, offset, buffer);
}

Result<RecordHeader> read_record_into(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                                      ByteBuffer& buffer) {
    BREVLA_ASSIGN_OR_RETURN(const RecordHeader header,
                            read_record_header(reader, file_size, offset));
    BREVLA_TRY(check_record_fits(file_size, offset, header));
    // Resized to exactly the record's length, so the read below fills the whole buffer or fails.
    buffer.resize(header.record_length);
    BREVLA_TRY(reader.read_exact_at(buffer.data(), buffer.size(), offset));
    return header;
}

Status Record::load_with_header(Bytes bytes, const RecordHeader& parsed, const Dict* dictionary) {
    // Only the standard layout holds the dictionary and the trailer: a columnar payload read as
    // a standard one would give events made of its directory bytes.
    const auto layout = code_layout(parsed.compression_code);
    if (layout && *layout == Layout::PerColumn) {
        return fail(
            err::CorruptRecord{0, "Record::load on per-column record; use PerColumnRecord::parse"});
    }
    if (!layout || *layout != Layout::Standard) {
        return fail(
            err::CorruptRecord{0, "Record::load on by-bank record; use ByBankRecord::parse"});
    }
    BREVLA_TRY(decode(bytes, parsed, payload, offsets, dictionary));
    header = parsed;
    return {};
}

Result<DecodedRecord> decode_record_into(Bytes bytes, ByteBuffer& payload,
                                         std::vector<uint32_t>& offsets, const Dict* dictionary) {
    BREVLA_ASSIGN_OR_RETURN(const RecordHeader header, RecordHeader::parse(bytes));
    // A start past the u32 range is refused before decoding, with the same error the payload bound
    // check gives.
    if (header.data_start() > std::numeric_limits<uint32_t>::max()) {
        return fail(err::CorruptRecord{0, "event offsets extend past record payload"});
    }
    BREVLA_TRY(decode(bytes, header, payload, offsets, dictionary));
    return DecodedRecord{header, header.data_start()};
}

Result<DecodedRecord> decode_record_at(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                                       const RecordHeader& header, ByteBuffer& buffer,
                                       ByteBuffer& payload, std::vector<uint32_t>& offsets,
                                       const Dict* dictionary) {
    // A copy rather than a mapping: a file cut short under a mapping would fault or read as zeros,
    // where a read of a copy fails.
    BREVLA_ASSIGN_OR_RETURN(const Bytes bytes,
                            fetch_record(reader, file_size, offset, header, buffer));
    // The header is parsed again from the fetched bytes rather than taken from `header`.
    return decode_record_into(bytes, payload, offsets, dictionary);
}

}  // namespace brevla

// Standard records: fetching a record from a file, decoding its payload, and locating its events.
#pragma once

#include <cstdint>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "file/read_at.hpp"
#include "schema/dict.hpp"
#include "wire/record_header.hpp"

namespace brevla {

// Reads and parses only the 56-byte header of the record at `offset`; a header that does not fit
// the file is `CorruptRecord` "record header past EOF". Parse errors are returned unlocated.
Result<RecordHeader> read_record_header(const ReadAt& reader, uint64_t file_size, uint64_t offset);

// Reads the whole record at `offset` (header included) into `buffer`, resized to exactly
// `record_length` bytes, and returns its parsed header.
Result<RecordHeader> read_record_into(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                                      ByteBuffer& buffer);

// The whole record at `offset` whose header is `header`, read into `buffer`. A record that does not
// fit the file is `CorruptRecord` "record extends past EOF".
Result<Bytes> fetch_record(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                           const RecordHeader& header, ByteBuffer& buffer);

// A decoded standard record; its buffers are reused from record to record by their owner.
struct Record {
    ByteBuffer payload;             // the uncompressed payload
    std::vector<uint32_t> offsets;  // event_count + 1 cumulative offsets from data_start
    RecordHeader header;

    // Decodes `bytes` (the whole stored record) whose header is already parsed. Refuses by-bank
    // records. `dictionary` serves the big-endian conversion and may be null.
    Status load_with_header(Bytes bytes, const RecordHeader& header, const Dict* dictionary);

    uint32_t event_count() const { return header.event_count; }
    // The bytes of event `i` < event_count().
    Bytes event(uint32_t i) const {
        const uint64_t start = header.data_start();
        return Bytes(payload).subspan(start + offsets[i], offsets[i + 1] - offsets[i]);
    }
};

struct DecodedRecord {
    RecordHeader header;
    uint64_t data_start;
};

// The decoding of `load_with_header` for a caller that keeps payload and offsets in its own
// buffers and has not parsed the header; it does not check the layout.
Result<DecodedRecord> decode_record_into(Bytes bytes, ByteBuffer& payload,
                                         std::vector<uint32_t>& offsets, const Dict* dictionary);

// The standard record at `offset` whose header is `header`, read into `buffer` and decoded as
// `decode_record_into` does. A record that does not fit the file is `CorruptRecord` "record extends
// past EOF".
Result<DecodedRecord> decode_record_at(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                                       const RecordHeader& header, ByteBuffer& buffer,
                                       ByteBuffer& payload, std::vector<uint32_t>& offsets,
                                       const Dict* dictionary);

}  // namespace brevla

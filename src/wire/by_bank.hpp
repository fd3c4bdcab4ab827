// By-bank records: one separately compressed stream per bank behind a directory of bank ids, event
// tags, presence bits and per-event sizes.
#pragma once

#include <cstdint>
#include <vector>

#include "bytes/bytes.hpp"
#include "containers/once_cell.hpp"
#include "error/error.hpp"
#include "event/event.hpp"
#include "wire/columnar.hpp"

namespace brevla {

// A parsed by-bank record. Only the directory is decoded when parsing; each bank's stream is
// decoded on first use and kept. Shared between threads as `std::shared_ptr<const ByBankRecord>`.
class ByBankRecord : public ColumnarRecord {
  public:
    // Parses the record at the start of `record` (header included), copying its section.
    static Result<ByBankRecord> parse(Bytes record);
    // The same, taking over `record`: trimmed to the record, its section is used in place.
    static Result<ByBankRecord> parse_owned(ByteBuffer&& record);
    // Parses the record at `offset` of `file` from its header, section head and directory, read
    // into `scratch`; each stream is read from the file when it is first decoded.
    static Result<ByBankRecord> read_from(std::shared_ptr<const ReadAt> file, uint64_t file_size,
                                          uint64_t offset, ByteBuffer& scratch);

    // The uncompressed length of bank `bank`'s stream.
    uint32_t stream_length(uint32_t bank) const { return streams_[bank].length; }

    // The decompressed data of bank `bank` (below `bank_count()`) over all events, decoded once.
    // Valid as long as the record.
    Result<Bytes> bank_stream(uint32_t bank) const;

    // The data of bank `bank` in event `event`; an empty bank is returned without decoding.
    Result<Bytes> bank_data(uint32_t event, uint32_t bank) const;

    // Event `event` in standard form; every present bank's stream is decoded before the event is
    // sized.
    Result<RawBuffer> event_bytes(uint32_t event) const;

    // Every event in standard form, rebuilt once and kept; none when some event cannot be
    // rebuilt, which `event_bytes` then reports event by event. Valid as long as the record.
    const StandardForm* standard_form() const;

  private:
    static const Format kFormat;

    ByBankRecord() = default;

    static Result<ByBankRecord> parse_from(Source source);

    std::vector<StreamRange> streams_;
    mutable std::vector<OnceCell<uint8_t[]>> decoded_;
    mutable OnceCell<StandardForm> standard_;
    // Set once a rebuild of the whole record failed, so that it is not tried for every event.
    mutable OnceCell<bool> standard_failed_;
};

}  // namespace brevla

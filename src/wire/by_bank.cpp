// Parsing by-bank records and decoding their bank streams.
#include "wire/by_bank.hpp"

#include <cstring>

namespace brevla {

// Each bank takes 12 directory bytes: a 4-byte id, then its compressed length, then its
// uncompressed length. An empty short_buffer message makes read_head report FileTooSmall instead
// of a CorruptRecord.
const ByBankRecord::Format ByBankRecord::kFormat{
    .codes = {5, 6, 9, 11, 13},
    .versions = {2, 3},
    .bank_bytes = 12,
    .wrong_layout = "a by-bank record was expected, the record's code names another layout",
    .big_endian = "Lz4PerBank: big-endian records are not supported by the split codecs",
    .short_buffer = {},
    .section_truncated = "Lz4PerBank: section truncated (header)",
    .version = "Lz4PerBank: unsupported extension-format version",
    .event_count = "Lz4PerBank: event_count mismatch with record header",
    .directory_truncated = "Lz4PerBank: directory truncated",
    .directory_implausible = "Lz4PerBank: directory size implausibly large for compressed input",
    .directory_overflow = "by-bank: directory size overflow",
    .unsorted = "ByBank bank descriptors are not sorted by (group, item)",
    .stream_offset_overflow = "by-bank: stream offset overflow",
    .streams_past_end = "by-bank: stream bytes run past section end",
};

// Neither an owned buffer nor a file is given, so keep_section copies the section out of `record`.
Result<ByBankRecord> ByBankRecord::parse(Bytes record) {
    return parse_from(Source{.record = record});
}

// Passing the buffer's address lets keep_section move it into the record instead of copying it.
Result<ByBankRecord> ByBankRecord::parse_owned(ByteBuffer&& record) {
    return parse_from(Source{.record = record, .owned = &record});
}

// Only the header, section head and directory are read now; the kept file handle serves the stream
// reads later.
Result<ByBankRecord> ByBankRecord::read_from(std::shared_ptr<const ReadAt> file, uint64_t file_size,
                                             uint64_t offset, ByteBuffer& scratch) {
    BREVLA_ASSIGN_OR_RETURN(const Bytes head,
                            read_up_to_directory(*file, file_size, offset, scratch));
    return parse_from(Source{.record = head, .file = std::move(file), .offset = offset});
}

Result<ByBankRecord> ByBankRecord::parse_from(Source source) {
    const Bytes record = source.record;
    ByBankRecord parsed;
    BREVLA_ASSIGN_OR_RETURN(const SectionHead head, parsed.read_head(source, kFormat));
    BREVLA_ASSIGN_OR_RETURN(const uint64_t table, parsed.table_size(kFormat));
    const uint64_t banks = parsed.bank_count();
    // The trailing format_length bytes are optional.
    const uint64_t length = head.directory_length;
    // The directory must be exactly the table size, or the table plus one format-length byte per
    // bank. For example, with 3 banks and 2 events the bitmap stride is 1, so the table is 36 + 8
    // + 2 + 24 = 70 bytes, and 70 or 73 is accepted.
    if (length != table && !(length > table && length - table == banks)) {
        return fail(err::CorruptRecord{
            0, "Lz4PerBank: directory size inconsistent with bank/event counts"});
    }
    BREVLA_ASSIGN_OR_RETURN(RawBuffer directory, read_directory(record, head));
    // Decompression can yield fewer bytes than the section head claims. The fixed-position reads
    // below need at least the table.
    if (directory.size() < table) {
        return fail(err::CorruptRecord{0, "by-bank: directory body truncated"});
    }
    BREVLA_TRY(parsed.read_bank_ids(directory, kFormat));
    parsed.read_format_lengths(directory, table);

    parsed.streams_.resize(banks);
    for (size_t b = 0; b < banks; ++b) {
        // In the directory, compressed lengths start at 4 × banks and uncompressed lengths at 8 ×
        // banks, after the ids; the event tags follow at 12 × banks.
        parsed.streams_[b].compressed_length = read_u32(directory, 4 * banks + 4 * b);
        parsed.streams_[b].length = read_u32(directory, 8 * banks + 4 * b);
    }
    parsed.read_events(std::move(directory), 12 * banks);
    // Each bank's per-event sizes must add up to its stream length. bank_data relies on this to
    // keep every event slice inside the decoded stream.
    for (uint32_t b = 0; b < banks; ++b) {
        if (parsed.bank_total(b) != parsed.streams_[b].length) {
            return fail(err::CorruptRecord{
                0, "by-bank: per-event sizes do not sum to decompressed bank size"});
        }
    }
    BREVLA_TRY(lay_out_streams(parsed.streams_, head, kFormat));

    parsed.keep_section(std::move(source), head);
    // Each bank gets one empty cell, filled the first time its stream is decoded.
    parsed.decoded_ = std::vector<OnceCell<uint8_t[]>>(banks);
    return parsed;
}

// The bank index is not checked here; callers must pass a value below bank_count().
Result<Bytes> ByBankRecord::bank_stream(uint32_t bank) const {
    return stream_bytes(streams_[bank], decoded_[bank]);
}

// o[event] and o[event + 1] bound this event's slice of the bank stream. Equal bounds mean no
// data, so the stream is not decoded at all.
Result<Bytes> ByBankRecord::bank_data(uint32_t event, uint32_t bank) const {
    const auto o = offsets(bank);
    if (o[event] == o[event + 1]) return Bytes{};
    BREVLA_ASSIGN_OR_RETURN(const Bytes stream, bank_stream(bank));
    // A bank's offsets end at its stream's length, so every event's slice lies inside the stream.
    return stream.subspan(o[event], o[event + 1] - o[event]);
}

// Returns the kept result if there is one. After a recorded failure it returns null without
// rebuilding. Otherwise the first callback only forces a bank's stream to decode and passes on any
// error, and the second copies one event's slice of a bank into the space it is given.
const StandardForm* ByBankRecord::standard_form() const {
    if (const StandardForm* form = standard_.get()) return form;
    if (standard_failed_.get() != nullptr) return nullptr;
    auto built = assemble_record(
        [&](uint32_t bank) -> Status {
            BREVLA_TRY(bank_stream(bank));
            return {};
        },
        [&](uint32_t event, uint32_t bank, MutableBytes out) -> Status {
            BREVLA_ASSIGN_OR_RETURN(const Bytes data, bank_data(event, bank));
            if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
            return {};
        });
    if (!built) {
        // Recording the failure means later calls return null at once instead of rebuilding the
        // whole record again.
        standard_failed_.publish(std::make_unique<bool>(true));
        return nullptr;
    }
    return standard_.publish(std::move(*built));
}

// The first callback fetches this event's data of a bank, which decodes that bank's stream, and
// reports any error. The second copies the same slice into the space it is given.
Result<RawBuffer> ByBankRecord::event_bytes(uint32_t event) const {
    return assemble_event(
        event,
        [&](uint32_t bank) -> Status {
            BREVLA_TRY(bank_data(event, bank));
            return {};
        },
        [&](uint32_t bank, MutableBytes out) -> Status {
            BREVLA_ASSIGN_OR_RETURN(const Bytes data, bank_data(event, bank));
            if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
            return {};
        });
}

}  // namespace brevla

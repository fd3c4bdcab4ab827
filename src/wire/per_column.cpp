// Parsing per-column records, decoding their streams and rebuilding a bank's data from them.
#include "wire/per_column.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace brevla {

namespace {

// 8 bytes per stream in the size table must not overflow.
constexpr uint64_t kMaxStreams = uint64_t{1} << 61;

}  // namespace

// Settings and error texts for the parsing steps the columnar layouts share: the record codes
// accepted as per-column, the extension versions 1 and 2, and 6 bytes per bank descriptor, the
// same factor `parse_from` passes to `read_events`.
const PerColumnRecord::Format PerColumnRecord::kFormat{
    .codes = {7, 8, 10, 12, 14},
    .versions = {1, 2},
    .bank_bytes = 6,
    .wrong_layout = "a per-column record was expected, the record's code names another layout",
    .big_endian = "Lz4PerColumn: big-endian records are not supported by the split codecs",
    .short_buffer = "Lz4PerColumn: record extends past buffer",
    .section_truncated = "Lz4PerColumn: section truncated (header)",
    .version = "Lz4PerColumn: unsupported extension-format version",
    .event_count = "Lz4PerColumn: event_count mismatch with record header",
    .directory_truncated = "Lz4PerColumn: directory truncated",
    .directory_implausible = "Lz4PerColumn: directory size implausibly large for compressed input",
    .directory_overflow = "Lz4PerColumn: directory size overflow",
    .unsorted = "PerColumn bank descriptors are not sorted by (group, item)",
    .stream_offset_overflow = "Lz4PerColumn: stream offset overflow",
    .streams_past_end = "Lz4PerColumn: stream bytes run past section end",
};

Result<PerColumnRecord> PerColumnRecord::parse(Bytes record) {
    return parse_from(Source{.record = record});
}

// The Source holds both a view of `record` and the buffer itself, so `keep_section` can take the
// buffer over instead of copying the section, as `parse` does.
Result<PerColumnRecord> PerColumnRecord::parse_owned(ByteBuffer&& record) {
    return parse_from(Source{.record = record, .owned = &record});
}

Result<PerColumnRecord> PerColumnRecord::read_from(std::shared_ptr<const ReadAt> file,
                                                   uint64_t file_size, uint64_t offset,
                                                   ByteBuffer& scratch) {
    // Only the record's header, section head and directory are read here; the file handle and
    // offset go into the Source, so stream bytes are fetched from the file when each stream is
    // first decoded.
    BREVLA_ASSIGN_OR_RETURN(const Bytes head,
                            read_up_to_directory(*file, file_size, offset, scratch));
    return parse_from(Source{.record = head, .file = std::move(file), .offset = offset});
}

// Entry b + 1 is entry b plus max(1, K_b), so a bank kept whole (K_b = 0) still takes one stream:
// counts 0, 3 and 2 give the table 0, 1, 4, 6. Each count is a u16 read at offset 4 * banks + 2 *
// b of the directory.
Result<std::vector<uint64_t>> PerColumnRecord::read_stream_counts(Bytes directory) {
    const size_t banks = bank_count();
    stream_counts_.resize(banks);
    std::vector<uint64_t> table(banks + 1);
    for (size_t b = 0; b < banks; ++b) {
        stream_counts_[b] = read_u16(directory, 4 * banks + 2 * b);
        const uint64_t count = std::max<uint64_t>(1, stream_counts_[b]);
        if (__builtin_add_overflow(table[b], count, &table[b + 1])) {
            return fail(err::CorruptRecord{0, "Lz4PerColumn: stream count overflow"});
        }
    }
    // Keeps `8 * streams` in `parse_from` from overflowing when it sizes the per-stream size
    // table.
    if (table[banks] >= kMaxStreams) {
        return fail(err::CorruptRecord{0, "Lz4PerColumn: stream table overflow"});
    }
    return table;
}

Result<PerColumnRecord> PerColumnRecord::parse_from(Source source) {
    const Bytes record = source.record;
    PerColumnRecord parsed;
    // The checks run in a fixed order: section head, expected table size, bank ids, stream counts,
    // per-stream sizes, format lengths, events, then the stream layout. Each step reads only
    // directory bytes that an earlier check has shown are present.
    BREVLA_ASSIGN_OR_RETURN(const SectionHead head, parsed.read_head(source, kFormat));
    BREVLA_ASSIGN_OR_RETURN(const uint64_t table, parsed.table_size(kFormat));
    // A longer directory is accepted: the per-stream sizes and format lengths follow the table.
    if (head.directory_length < table) {
        return fail(err::CorruptRecord{
            0, "Lz4PerColumn: directory size inconsistent with bank/event counts"});
    }
    BREVLA_ASSIGN_OR_RETURN(RawBuffer directory, read_directory(record, head));
    // The stated directory length passed above; this checks the bytes actually read, which can be
    // fewer.
    if (directory.size() < table) {
        return fail(err::CorruptRecord{0, "Lz4PerColumn: directory body truncated"});
    }
    BREVLA_TRY(parsed.read_bank_ids(directory, kFormat));
    BREVLA_ASSIGN_OR_RETURN(const std::vector<uint64_t> stream_table,
                            parsed.read_stream_counts(directory));
    // The stream table's last entry is the total number of streams across all banks.
    const uint64_t streams = stream_table.back();
    // After the fixed table come 8 bytes per stream: its compressed length, then its uncompressed
    // length, each a u32.
    if (directory.size() < table + 8 * streams) {
        return fail(err::CorruptRecord{0, "Lz4PerColumn: per-stream size table truncated"});
    }
    // The directory holds 8 bytes per stream, so every entry is far below 2^32.
    parsed.stream_table_.assign(stream_table.begin(), stream_table.end());
    parsed.read_format_lengths(directory, table + 8 * streams);
    parsed.streams_.resize(streams);
    for (size_t s = 0; s < streams; ++s) {
        parsed.streams_[s].compressed_length = read_u32(directory, table + 8 * s);
        parsed.streams_[s].length = read_u32(directory, table + 8 * s + 4);
    }
    // The directory is moved in here and is not read again below.
    parsed.read_events(std::move(directory), 6 * uint64_t{parsed.bank_count()});
    // Each bank's streams must decode to exactly the bank's total byte size; for example, streams
    // of 40, 40 and 20 bytes fit a bank total of 100. `rebuild_bank_data` relies on this when it
    // copies whole columns.
    for (uint32_t b = 0; b < parsed.bank_count(); ++b) {
        uint64_t sum = 0;
        for (uint32_t s = parsed.stream_table_[b]; s < parsed.stream_table_[b + 1]; ++s)
            sum += parsed.streams_[s].length;
        if (sum != parsed.bank_total(b)) {
            return fail(err::CorruptRecord{
                0, "Lz4PerColumn: bank byte size disagrees with its column streams"});
        }
    }
    BREVLA_TRY(lay_out_streams(parsed.streams_, head, kFormat));

    // The section is kept only after every check has passed, so a failed parse never takes over
    // the caller's buffer.
    parsed.keep_section(std::move(source), head);
    // One empty cell per stream; `column_stream` fills a cell on first decode, and later calls
    // reuse it.
    parsed.decoded_ = std::vector<OnceCell<uint8_t[]>>(streams);
    return parsed;
}

Result<Bytes> PerColumnRecord::column_stream(uint32_t bank, uint32_t column) const {
    const uint32_t first = stream_table_[bank];
    // The column number counts within the bank, and its bound is the bank's entries in the stream
    // table, so a bank kept whole accepts only column 0.
    if (column >= stream_table_[bank + 1] - first) {
        return fail(err::CorruptRecord{0, "Lz4PerColumn: column index out of range"});
    }
    return stream_bytes(streams_[first + column], decoded_[first + column]);
}

std::optional<ByteRange> PerColumnRecord::stored_range(uint32_t bank, uint32_t column) const {
    const uint32_t first = stream_table_[bank];
    if (column >= stream_table_[bank + 1] - first) return std::nullopt;
    const StreamRange& stream = streams_[first + column];
    // The range is the stored (compressed) bytes of the stream, starting at its offset in the
    // file.
    return ByteRange{stream_file_offset(stream), stream.compressed_length};
}

Status PerColumnRecord::check_column_stream(uint32_t bank, uint32_t column) const {
    const uint32_t first = stream_table_[bank];
    if (column >= stream_table_[bank + 1] - first) {
        return fail(err::CorruptRecord{0, "Lz4PerColumn: column index out of range"});
    }
    // The stream's stored bytes are checked without filling its cell.
    return check_stream(streams_[first + column]);
}

Status PerColumnRecord::column_stream_into(uint32_t bank, uint32_t column, MutableBytes out) const {
    const uint32_t first = stream_table_[bank];
    if (column >= stream_table_[bank + 1] - first) {
        return fail(err::CorruptRecord{0, "Lz4PerColumn: column index out of range"});
    }
    // Passes the stream's cell, so a stream that is already decoded is copied from it rather than
    // decoded again.
    return stream_into(streams_[first + column], decoded_[first + column], out);
}

std::optional<StoredStream> PerColumnRecord::stored_column(uint32_t bank, uint32_t column) const {
    const uint32_t first = stream_table_[bank];
    if (column >= stream_table_[bank + 1] - first) return std::nullopt;
    return stored_stream(streams_[first + column], decoded_[first + column]);
}

std::span<const BankLayout> PerColumnRecord::layouts(const Dict& dict) const {
    // Built on the first call only. A bank kept whole or missing from `dict` keeps an empty layout
    // (row size 0, no columns), which `rebuild_bank_data` fills with zeros.
    const std::vector<BankLayout>* list = layouts_.get_or_build([&] {
        auto built = std::make_unique<std::vector<BankLayout>>(bank_count());
        for (uint32_t b = 0; b < bank_count(); ++b) {
            const BankDescriptor& d = descriptors()[b];
            const Schema* schema = stream_counts_[b] == 0 ? nullptr : dict.find(d.group, d.item);
            if (schema == nullptr) continue;
            BankLayout& layout = (*built)[b];
            layout.row_size = schema->row_size();
            layout.columns.reserve(schema->column_count());
            for (const SchemaEntry& entry : schema->entries()) {
                // A width past the u32 range is clamped to the u32 maximum; such a column cannot
                // fit its row, so the rebuild fails with kMissingRows.
                const uint64_t width =
                    std::min<uint64_t>(entry.width(), std::numeric_limits<uint32_t>::max());
                layout.columns.push_back({entry.offset, static_cast<uint32_t>(width)});
            }
        }
        return built;
    });
    return *list;
}

Status PerColumnRecord::decode_bank(uint32_t bank) const {
    // At least one stream is decoded, so a bank kept whole decodes its single stream.
    const uint32_t streams = std::max<uint32_t>(1, stream_counts_[bank]);
    for (uint32_t j = 0; j < streams; ++j)
        BREVLA_TRY(column_stream(bank, j));
    return {};
}

namespace {

constexpr std::string_view kMissingRows =
    "Lz4PerColumn: column streams do not hold the event's rows";
// How far ahead in a column stream a rebuild asks for bytes: some 25 events of ten 4-byte values.
constexpr uint64_t kPrefetchAhead = 1024;

}  // namespace

Status PerColumnRecord::rebuild_bank_data(uint32_t event, uint32_t bank, const Dict& dict,
                                          MutableBytes out) const {
    // The bank's offsets give the event's slice: `start` is where the event's bytes begin in the
    // bank's data and `size` is how many there are.
    const auto o = offsets(bank);
    const uint64_t start = o[event];
    const uint64_t size = o[event + 1] - o[event];
    if (size == 0) return {};
    // The copies below cover every byte: a row is its columns' slots side by side.
    if (stream_counts_[bank] == 0) {
        // A whole bank's one stream is as long as the bank's offsets say, so the slice fits.
        BREVLA_ASSIGN_OR_RETURN(const Bytes stream, column_stream(bank, 0));
        // A bank kept whole is copied straight from its single stream.
        std::memcpy(out.data(), stream.data() + start, size);
        return {};
    }
    const BankLayout& layout = layouts(dict)[bank];
    if (layout.columns.empty()) {
        std::ranges::fill(out, uint8_t{0});
        return {};
    }
    const uint64_t row = layout.row_size;
    // The event must hold whole rows starting on a row boundary: with 12-byte rows, start 36 and
    // size 24 give first_row 3 and rows 2.
    if (row == 0 || size % row != 0 || start % row != 0) {
        return fail(err::CorruptRecord{0, "bank data size is not a multiple of row size"});
    }
    const uint64_t rows = size / row;
    const uint64_t first_row = start / row;
    // Within the event, each column's rows lie side by side at `rows * slot.offset` in `out`. With
    // columns (0, 4) and (4, 8) and the example above, column 0 copies stream bytes 12..19 to out
    // 0..7, and column 1 copies bytes 24..39 to out 8..23, filling all 24 bytes.
    for (uint32_t j = 0; j < layout.columns.size(); ++j) {
        const ColumnSlot slot = layout.columns[j];
        BREVLA_ASSIGN_OR_RETURN(const Bytes stream, column_stream(bank, j));
        const uint64_t from = first_row * slot.width;
        const uint64_t length = rows * slot.width;
        // Only a schema whose sizes saturated has a column that does not fit its row.
        if (uint64_t{slot.offset} + slot.width > row || from + length > stream.size()) {
            return fail(err::CorruptRecord{0, kMissingRows});
        }
        if (length != 0) std::memcpy(out.data() + rows * slot.offset, stream.data() + from, length);
    }
    return {};
}

const StandardForm* PerColumnRecord::standard_form(const Dict& dict) const {
    // A built form or a recorded failure is returned at once; neither is rebuilt.
    if (const StandardForm* form = standard_.get()) return form;
    if (standard_failed_.get() != nullptr) return nullptr;
    // A split bank's decoded column streams and their places in a row, found once for the record
    // rather than for every event; the checks are those of `rebuild_bank_data`.
    struct Column {
        Bytes stream;
        ColumnSlot slot;
    };
    std::vector<std::vector<Column>> columns(bank_count());
    // Decodes the bank's streams and, for a split bank, keeps each column's stream with its slot.
    // A bank kept whole, or one with no schema, ends up with no collected columns.
    const auto check = [&](uint32_t bank) -> Status {
        BREVLA_TRY(decode_bank(bank));
        if (stream_counts_[bank] == 0) return {};
        const BankLayout& layout = layouts(dict)[bank];
        for (uint32_t j = 0; j < layout.columns.size(); ++j) {
            BREVLA_ASSIGN_OR_RETURN(const Bytes stream, column_stream(bank, j));
            columns[bank].push_back({stream, layout.columns[j]});
        }
        return {};
    };
    // The same copy as in `rebuild_bank_data`, but it uses the streams `check` collected, so
    // nothing is looked up again per event.
    const auto fill = [&](uint32_t event, uint32_t bank, MutableBytes out) -> Status {
        if (out.empty()) return {};
        // A bank with no collected columns (kept whole, or with no schema) goes through
        // `rebuild_bank_data`, which copies the single stream or fills with zeros.
        if (columns[bank].empty()) return rebuild_bank_data(event, bank, dict, out);
        const uint64_t row = layouts(dict)[bank].row_size;
        const uint64_t start = offsets(bank)[event];
        if (row == 0 || out.size() % row != 0 || start % row != 0) {
            return fail(err::CorruptRecord{0, "bank data size is not a multiple of row size"});
        }
        const uint64_t rows = out.size() / row;
        const uint64_t first_row = start / row;
        for (const Column& column : columns[bank]) {
            const uint64_t from = first_row * column.slot.width;
            const uint64_t length = rows * column.slot.width;
            if (uint64_t{column.slot.offset} + column.slot.width > row ||
                from + length > column.stream.size()) {
                return fail(err::CorruptRecord{0, kMissingRows});
            }
            // Every column stream is read at once, a few bytes per event each: too many
            // streams for the hardware to follow, so each asks for its bytes some events ahead.
            // Left alone, the copies below waited on memory for most of a rebuild's time.
            __builtin_prefetch(column.stream.data() +
                               std::min(from + kPrefetchAhead, column.stream.size()));
            if (length != 0) {
                std::memcpy(out.data() + rows * column.slot.offset, column.stream.data() + from,
                            length);
            }
        }
        return {};
    };
    auto built = assemble_record(check, fill);
    if (!built) {
        // The failure is recorded, so later calls return null without trying the whole record
        // again.
        standard_failed_.publish(std::make_unique<bool>(true));
        return nullptr;
    }
    return standard_.publish(std::move(*built));
}

Result<RawBuffer> PerColumnRecord::event_bytes(uint32_t event, const Dict& dict) const {
    // Each bank is decoded in full before it is rebuilt, so no size is taken from the directory
    // until its streams have decoded.
    return assemble_event(
        event, [&](uint32_t bank) { return decode_bank(bank); },
        [&](uint32_t bank, MutableBytes out) { return rebuild_bank_data(event, bank, dict, out); });
}

}  // namespace brevla

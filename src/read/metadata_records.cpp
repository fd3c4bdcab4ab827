// Dictionary record and trailer readers.
#include "read/metadata_records.hpp"

#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "bytes/text.hpp"
#include "compress/compression.hpp"
#include "error/utf8.hpp"
#include "event/event.hpp"

namespace brevla {

namespace {

// The trailer bank's size must be a whole number of these rows. Its fields are read column by
// column: positions as 8-byte values from 0, lengths as 4-byte values from 8×rows, and event
// counts as 4-byte values from 12×rows.
constexpr size_t kTrailerRowBytes = 32;

// Stored text: up to the first NUL; invalid UTF-8 counts as empty.
std::string_view stored_text(Bytes data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // With no NUL, `find` gives npos and the whole view is kept; "ab\0cd" gives "ab".
    text = text.substr(0, text.find('\0'));
    return is_valid_utf8(text) ? text : std::string_view{};
}

// The first structure of each kind the dictionary record uses, found in one walk of the event.
struct DictionaryEvent {
    // Only the first structure of each kind is taken, so later duplicates in the same event are
    // ignored.
    std::optional<Bytes> text_schema, json_schema, tags, key, value;

    explicit DictionaryEvent(Bytes event) {
        for (const Structure& s : StructureIter(event)) {
            auto take = [&](std::optional<Bytes>& slot) {
                if (!slot) slot = s.data;
            };
            if (s.group == kSchemaGroup) {
                if (s.item == kTextSchemaItem) take(text_schema);
                if (s.item == kJsonSchemaItem) take(json_schema);
                if (s.item == kTagRegistryItem) take(tags);
            } else if (s.group == kConfigGroup) {
                if (s.item == kConfigKeyItem) take(key);
                if (s.item == kConfigValueItem) take(value);
            }
        }
    }
};

// Returns true whenever the event holds a schema that parses, even one the dictionary cannot take.
// False lets the caller read the event as tags or configuration instead. A text schema wins over a
// JSON one, and the JSON one is not tried when the text one fails.
bool add_schema(const DictionaryEvent& e, Dict& dictionary) {
    std::optional<Result<Schema>> parsed;
    if (e.text_schema) {
        parsed.emplace(Schema::parse_text(trim_space(stored_text(*e.text_schema))));
    } else if (e.json_schema) {
        parsed.emplace(Schema::parse_json(trim_space(stored_text(*e.json_schema))));
    }
    if (!parsed || !*parsed) return false;
    Schema& schema = **parsed;
    // A full dictionary still lets a schema replace one of the same name.
    if (dictionary.size() >= Dict::kMaxSchemas - 1 && !dictionary.get(schema.name())) return true;
    (void)dictionary.try_add(std::move(schema));
    return true;
}

}  // namespace

// Each event adds at most one thing, tried in order: a schema, else a tag registry, else a
// configuration key and value. A later registry replaces an earlier one, and an event with a key
// but no value adds nothing.
FileMetadata read_dictionary_record(const Record& record) {
    FileMetadata meta;
    for (uint32_t i = 0; i < record.event_count(); ++i) {
        const DictionaryEvent e(record.event(i));
        if (add_schema(e, meta.dictionary)) continue;
        if (e.tags) {
            TagRegistry fresh = TagRegistry::parse_text(trim_space(stored_text(*e.tags)));
            // A registry that parses to nothing keeps the one read before it.
            if (!fresh.empty()) meta.tags = std::move(fresh);
            continue;
        }
        if (e.key && e.value) {
            meta.configuration.set(std::string(stored_text(*e.key)),
                                   std::string(stored_text(*e.value)));
        }
    }
    return meta;
}

// Rows that point before the data or at the trailer itself are skipped, and the other rows must
// lie inside the file in increasing, non-overlapping order. `tiled` stays true only when the rows
// cover the data without gaps up to the trailer. Example: with data at 80 and the trailer at 230,
// rows (80,100) and (180,50) tile. With a second row of (200,30) they do not, yet they are still
// returned.
Result<TrailerIndex> read_trailer(const ReadAt& reader, uint64_t file_size,
                                  uint64_t trailer_position, uint64_t data_start) {
    ByteBuffer raw;
    BREVLA_ASSIGN_OR_RETURN(const RecordHeader header,
                            read_record_into(reader, file_size, trailer_position, raw));
    Record record;
    BREVLA_TRY(record.load_with_header(raw, header, nullptr));
    auto corrupt = [&](std::string_view reason) {
        return fail(err::CorruptRecord{trailer_position, reason});
    };
    if (record.event_count() == 0) return corrupt("trailer record has no event");
    const auto bank = find_structure(record.event(0), kTrailerGroup, kTrailerItem);
    if (!bank) return corrupt("trailer event missing file::index bank");
    if (bank->data.size() % kTrailerRowBytes != 0) {
        return corrupt("trailer bank size is not a multiple of 32");
    }
    const Bytes data = bank->data;
    const size_t rows = data.size() / kTrailerRowBytes;
    // The trailer record's end is kept so the caller can count the bytes after it as the unindexed
    // tail.
    TrailerIndex trailer{{}, trailer_position + header.record_length, true};
    // Where the previous row's record ends: the next row's may start there and no earlier.
    uint64_t next = data_start;
    for (size_t r = 0; r < rows; ++r) {
        // The fields are read as signed values, so one with its top bit set is rejected as
        // negative rather than taken as a huge offset.
        const auto position = static_cast<int64_t>(read_u64(data, 8 * r));
        const auto length = static_cast<int32_t>(read_u32(data, 8 * rows + 4 * r));
        const auto entries = static_cast<int32_t>(read_u32(data, 12 * rows + 4 * r));
        if (position < 0 || length < 0 || entries < 0) {
            return corrupt("trailer index row has a negative field");
        }
        const auto offset = static_cast<uint64_t>(position);
        if (offset < data_start || offset == trailer_position) continue;
        // The length test subtracts from `file_size` instead of adding to `offset`, so it cannot
        // overflow.
        if (offset > file_size || static_cast<uint64_t>(length) > file_size - offset) {
            return corrupt("trailer index row position/length out of file bounds");
        }
        // A row out of order or over another numbers events twice or out of their file order.
        if (offset < next) return corrupt("trailer index rows overlap or are out of order");
        trailer.tiled = trailer.tiled && offset == next;
        next = offset + static_cast<uint64_t>(length);
        trailer.index.append(offset, static_cast<uint64_t>(length), static_cast<uint32_t>(entries));
    }
    trailer.tiled = trailer.tiled && next == trailer_position;
    return trailer;
}

// Rows that claim no events are checked by reading their record headers, because both
// `same_records` and `check_numbering` pass over such rows. Any non-zero count in a header is an
// `IndexMismatch` at that row.
Status check_rows_without_events(const ReadAt& reader, uint64_t file_size,
                                 const FileEventIndex& index) {
    for (const IndexedRecord& row : index.records) {
        if (row.event_count != 0) continue;
        auto header = read_record_header(reader, file_size, row.offset);
        if (!header) return fail(at_offset(std::move(header).error(), row.offset));
        if (header->event_count != 0) {
            return fail(err::IndexMismatch{row.offset, 0, header->event_count});
        }
    }
    return {};
}

Result<bool> is_trailer_record(const ReadAt& reader, uint64_t file_size, uint64_t position,
                               const RecordHeader& header) {
    // A trailer holds exactly one event, so any other count rules the record out without further
    // reads.
    if (header.event_count != 1) return false;
    if (header.compression_code != 0) {
        // An index event: its header, the bank's header and 32 bytes per row.
        constexpr uint64_t kIndexEventHead = kEventHeaderSize + kStructureHeaderSize;
        const auto layout = code_layout(header.compression_code);
        // The compressed data length must leave room for the event and bank headers plus whole
        // 32-byte rows, or the record is taken as no trailer.
        if (!layout || *layout != Layout::Standard || header.data_length < kIndexEventHead ||
            (header.data_length - kIndexEventHead) % kTrailerRowBytes != 0) {
            return false;
        }
        // A record that cannot be decoded here is no trailer; reading it reports its fault.
        ByteBuffer raw;
        if (!fetch_record(reader, file_size, position, header, raw)) return false;
        Record record;
        if (!record.load_with_header(raw, header, nullptr) || record.event_count() != 1) {
            return false;
        }
        StructureIter structures(record.event(0));
        const auto first = structures.next();
        return first && first->group == kTrailerGroup && first->item == kTrailerItem;
    }
    // An uncompressed record is not fetched. Only its first bank's header is read, at this offset
    // from the record's start.
    const uint64_t bank_at =
        uint64_t{header.header_length} + header.data_start() + kEventHeaderSize;
    const uint64_t end = bank_at + kStructureHeaderSize;
    // The bank header must lie inside both the record and the file. The file test subtracts, so it
    // cannot overflow.
    if (end > header.record_length || position > file_size || end > file_size - position) {
        return false;
    }
    std::array<uint8_t, kStructureHeaderSize> bank;
    BREVLA_TRY(reader.read_exact_at(bank.data(), bank.size(), position + bank_at));
    const uint16_t group = read_u16(bank, 0);
    // The group is two bytes and is swapped for big-endian records. The item is one byte and needs
    // no swap.
    return (header.big_endian ? std::byteswap(group) : group) == kTrailerGroup &&
           bank[2] == kTrailerItem;
}

}  // namespace brevla

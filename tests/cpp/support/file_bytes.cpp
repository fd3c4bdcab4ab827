// Test fixtures: whole HIPO files laid out byte by byte from the format's tables.
#include "support/file_bytes.hpp"

#include "support/pack.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <type_traits>

namespace brevla::testing {

namespace {

// The groups of the schema and tag banks, of the configuration key and value banks, and of the
// trailer's index bank.
constexpr uint16_t kSchemaGroup = 120;
constexpr uint16_t kConfigGroup = 32555;
constexpr uint16_t kIndexGroup = 32111;

// Appends one value of `T`'s width in the given order; floats go by their bit pattern.
template <typename T>
void put_value(Buffer& out, T v, Endian order) {
    // Floats and doubles are tested before the size tests so that they are written by their bit
    // pattern. Signed integers are cast to the unsigned type of the same width, which keeps their
    // two's-complement bits.
    if constexpr (std::is_same_v<T, float>) {
        put_u32(out, std::bit_cast<uint32_t>(v), order);
    } else if constexpr (std::is_same_v<T, double>) {
        put_u64(out, std::bit_cast<uint64_t>(v), order);
    } else if constexpr (sizeof(T) == 1) {
        out.push_back(static_cast<uint8_t>(v));
    } else if constexpr (sizeof(T) == 2) {
        put_u16(out, static_cast<uint16_t>(v), order);
    } else if constexpr (sizeof(T) == 4) {
        put_u32(out, static_cast<uint32_t>(v), order);
    } else {
        put_u64(out, static_cast<uint64_t>(v), order);
    }
}

void put_piece(Buffer& out, const Piece& piece, Endian order) {
    // A raw `Buffer` piece is copied byte for byte and does not follow `order`; only column values
    // are written in the chosen byte order.
    if (const auto* raw = std::get_if<Buffer>(&piece)) {
        out.insert(out.end(), raw->begin(), raw->end());
        return;
    }
    std::visit(
        [&](const auto& values) {
            for (const auto v : values)
                put_value(out, v, order);
        },
        std::get<ColumnValues>(piece));
}

Buffer text_bytes(std::string_view text) {
    return Buffer(text.begin(), text.end());
}

}  // namespace

// Each column becomes one piece, so the data is column-major in the order the columns are given.
Block bank(uint16_t group, uint8_t item, std::vector<ColumnValues> columns) {
    Block b{group, item};
    for (ColumnValues& c : columns)
        b.data.emplace_back(std::move(c));
    return b;
}

Block text_block(uint16_t group, uint8_t item, uint8_t type, std::string_view text) {
    Block b{group, item, type};
    b.data.emplace_back(text_bytes(text));
    return b;
}

Block composite(uint16_t group, uint8_t item, std::string_view format, std::vector<Value> values,
                uint8_t format_length) {
    Block b{group, item};
    // A format length of 0 means the text's own length. Otherwise the text is cut or zero-padded:
    // "ifl" with 6 gives 3 characters and 3 zeros.
    b.format_length = format_length == 0 ? static_cast<uint8_t>(format.size()) : format_length;
    Buffer text = text_bytes(format.substr(0, b.format_length));
    text.resize(b.format_length, 0);
    b.data.emplace_back(std::move(text));
    // Each value becomes a one-element column, so the values follow the format text one after
    // another, each at its own type's width.
    for (const Value& v : values) {
        std::visit([&](auto x) { b.data.emplace_back(ColumnValues(std::vector{x})); }, v);
    }
    return b;
}

Buffer Event::bytes(Endian order) const {
    // A set `raw` is returned as it is, with no byte order and no length fix-up.
    if (raw) return *raw;
    Buffer body;
    for (const Block& b : blocks) {
        Buffer data;
        for (const Piece& p : b.data)
            put_piece(data, p, order);
        const uint32_t size = b.data_size.value_or(static_cast<uint32_t>(data.size()));
        put_u16(body, b.group, order);
        body.push_back(b.item);
        body.push_back(b.type);
        // This is the same header layout as `structure_header`, written in `order`; the size keeps
        // its low 24 bits.
        put_u32(body, (size & 0xFFFFFF) | (uint32_t{b.format_length} << 24), order);
        body.insert(body.end(), data.begin(), data.end());
    }
    Buffer out;
    put_u32(out, magic, order);
    // By default the length is the 16-byte header plus the structures; the fourth header word is
    // always zero.
    put_u32(out, event_length.value_or(static_cast<uint32_t>(16 + body.size())), order);
    put_u32(out, tag, order);
    put_u32(out, 0, order);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Event text_schema_event(std::string_view text) {
    return Event{{text_block(kSchemaGroup, 2, kBankType, text)}};
}

Event json_schema_event(std::string_view json) {
    return Event{{text_block(kSchemaGroup, 1, kStringType, json)}};
}

Event tag_event(std::string_view text) {
    return Event{{text_block(kSchemaGroup, 3, kBankType, text)}};
}

// The key and the value go in two string banks of one event, items 1 and 2.
Event config_event(std::string_view key, std::string_view value) {
    return Event{{text_block(kConfigGroup, 1, kStringType, key),
                  text_block(kConfigGroup, 2, kStringType, value)}};
}

// Writes five columns in this order: positions (i64), lengths (i32), entries (i32), tags (i64) and
// registers (i64).
Block index_bank(const std::vector<IndexRow>& rows) {
    std::vector<int64_t> positions, tags, registers;
    std::vector<int32_t> lengths, entries;
    for (const IndexRow& r : rows) {
        positions.push_back(r.position);
        lengths.push_back(r.length);
        entries.push_back(r.entries);
        tags.push_back(static_cast<int64_t>(r.record_tag));
        registers.push_back(static_cast<int64_t>(r.user_register));
    }
    return bank(kIndexGroup, 1, {positions, lengths, entries, tags, registers});
}

Buffer Record::payload(Endian order) const {
    std::vector<Buffer> event_bytes;
    for (const Event& e : events)
        event_bytes.push_back(e.bytes(order));
    Buffer out;
    for (size_t i = 0; i < events.size(); ++i) {
        // When `lengths` is set it replaces the true event lengths and needs at least one entry
        // per event.
        put_u32(out, lengths ? (*lengths)[i] : static_cast<uint32_t>(event_bytes[i].size()), order);
    }
    // The slack bytes, the user header and its padding come between the length index and the
    // events, in the order that the header fields below describe.
    out.resize(out.size() + index_slack, 0);
    out.insert(out.end(), user_header.begin(), user_header.end());
    out.resize(out.size() + user_header_padding, 0);
    for (const Buffer& e : event_bytes)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

Buffer Record::bytes(Endian order) const {
    if (stored) return *stored;
    const Buffer uncompressed = payload(order);
    if (code > 4) throw std::runtime_error("the fixture builds standard records of codes 0-4 only");
    Buffer stored = compress_block(static_cast<uint8_t>(code), uncompressed);
    // Pads the compressed block up to a multiple of 4 bytes, so that `compressed_length_words` and
    // `record_length_words` come out whole.
    const auto padding = static_cast<uint32_t>((4 - stored.size() % 4) % 4);
    stored.resize(stored.size() + padding, 0);

    RawRecordHeader h;
    // The 56-byte header plus the padded block: 100 stored bytes give 39 words.
    h.record_length_words = static_cast<uint32_t>((56 + stored.size()) / 4);
    h.record_number = record_number;
    h.event_count = static_cast<uint32_t>(events.size());
    h.index_length = static_cast<uint32_t>(4 * events.size()) + index_slack;
    h.user_header_padding = user_header_padding;
    h.compressed_padding = padding;
    h.user_header_length = static_cast<uint32_t>(user_header.size());
    // Only the event bytes count: two events of 40 bytes, with no slack and no user header, give a
    // payload of 88 bytes and a data length of 80.
    h.data_length = static_cast<uint32_t>(uncompressed.size() - h.index_length -
                                          user_header.size() - user_header_padding);
    h.compression_code = code;
    h.compressed_length_words = static_cast<uint32_t>(stored.size() / 4);
    h.record_tag = record_tag;
    h.user_register = user_register;
    // The patch runs after every field is filled in, so it can override any of them.
    if (patch) patch(h);

    Buffer out = h.bytes(order);
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

Record dictionary_record(const std::vector<std::string>& schemas, std::string_view tags,
                         const std::vector<std::pair<std::string, std::string>>& config) {
    Record r;
    for (const std::string& s : schemas)
        r.events.push_back(text_schema_event(s));
    // The events come in this order: one per schema, then the tag event if there is tag text, then
    // one per configuration pair.
    if (!tags.empty()) r.events.push_back(tag_event(tags));
    for (const auto& [key, value] : config)
        r.events.push_back(config_event(key, value));
    return r;
}

Record trailer_record(const std::vector<IndexRow>& rows, uint32_t code) {
    return Record({Event{{index_bank(rows)}}}, code);
}

FileImage File::image() const {
    FileImage img;
    const Buffer dict = dictionary ? dictionary->bytes(order) : Buffer{};
    Buffer body;
    // The dictionary starts after the larger of 56 bytes and the stated header length, with zeros
    // filling the gap: 16 header words give offset 64 and 8 zero bytes.
    img.dictionary_offset = std::max<uint64_t>(56, uint64_t{header.header_length_words} * 4);
    body.resize(img.dictionary_offset - 56, 0);
    body.insert(body.end(), dict.begin(), dict.end());
    img.data_start = img.dictionary_offset + dict.size();

    std::vector<IndexRow> rows;
    for (const Record& r : records) {
        // An absolute file offset, because the 56-byte file header goes in front of `body`.
        const uint64_t at = 56 + body.size();
        const Buffer bytes = r.bytes(order);
        img.record_offsets.push_back(at);
        // A stored record's header gives its event count whatever its byte order, which is
        // little-endian for the only stored records there are, the columnar ones.
        const auto entries = r.stored ? static_cast<int32_t>(bytes[12] | bytes[13] << 8 |
                                                             bytes[14] << 16 | bytes[15] << 24)
                                      : static_cast<int32_t>(r.events.size());
        // Each record gets an index row with its offset, its byte length, its event count and its
        // tag and register.
        rows.push_back(IndexRow{static_cast<int64_t>(at), static_cast<int32_t>(bytes.size()),
                                entries, r.record_tag, r.user_register});
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    if (trailer) {
        // The patch changes only the trailer built from `rows`, not a `trailer_override`; the
        // trailer position is the offset where the trailer starts.
        if (patch_index) patch_index(rows);
        img.trailer_position = 56 + body.size();
        const Buffer t = trailer_override ? trailer_override->bytes(order)
                                          : trailer_record(rows, trailer_code).bytes(order);
        body.insert(body.end(), t.begin(), t.end());
    }
    body.insert(body.end(), tail.begin(), tail.end());

    // The header is copied, then the dictionary length and the trailer fields are taken from the
    // layout, and `patch` runs last, so it can override them.
    RawFileHeader h = header;
    h.user_header_length = static_cast<uint32_t>(dict.size());
    h.trailer_position = img.trailer_position;
    h.trailer = trailer;
    if (patch) patch(h);
    img.bytes = h.bytes(order);
    img.bytes.insert(img.bytes.end(), body.begin(), body.end());
    return img;
}

}  // namespace brevla::testing

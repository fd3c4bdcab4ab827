// The three record builders: standard records, and the by-bank and per-column layouts built from
// the events' banks grouped by (group, item).
#include "write/record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "compress/codec.hpp"
#include "event/event.hpp"
#include "schema/types.hpp"
#include "wire/record_header.hpp"

namespace brevla {

namespace {

constexpr uint8_t kByBankVersion = 2;
constexpr uint8_t kPerColumnVersion = 1;
constexpr size_t kSectionHeadSize = 20;
// Every columnar directory is one LZ4 fast block, whatever the record's codec; LZ4 ignores the
// level.
constexpr uint32_t kDirectoryCode = 1;
constexpr uint8_t kDirectoryLevel = kDefaultZstdLevel;

// Refuses, before any buffer is sized, a record whose header could not state its event count or
// data length; the header builder words the refusal.
Status check_header_fits(uint64_t event_count, uint64_t data_length) {
    RecordHeaderFields fields;
    fields.event_count = event_count;
    fields.data_length = data_length;
    if (auto header = record_header_bytes(fields); !header) return fail(std::move(header).error());
    return {};
}

// The record: `header`, the stored pieces back to back, then zero bytes up to a whole word. The
// buffer is sized once and only the padding is zeroed.
ByteBuffer assemble(const HeaderBytes& header, std::initializer_list<Bytes> pieces) {
    uint64_t stored = 0;
    for (const Bytes piece : pieces)
        stored += piece.size();
    ByteBuffer out;
    out.reserve(kHeaderSize + stored + payload_padding(stored));
    out.insert(out.end(), header.begin(), header.end());
    for (const Bytes piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    out.resize(out.size() + payload_padding(stored));
    return out;
}

Result<ByteBuffer> finish_record(const Compression& compression, Layout layout,
                                 uint32_t record_number, uint64_t event_count, uint64_t data_length,
                                 uint64_t record_tag, uint64_t user_register,
                                 std::initializer_list<Bytes> pieces) {
    RecordHeaderFields fields;
    fields.record_number = record_number;
    fields.event_count = event_count;
    fields.data_length = data_length;
    fields.compression_code = compression_code(compression.codec, layout);
    for (const Bytes piece : pieces)
        fields.stored_length += piece.size();
    fields.record_tag = record_tag;
    fields.user_register = user_register;
    BREVLA_ASSIGN_OR_RETURN(const HeaderBytes header, record_header_bytes(fields));
    return assemble(header, pieces);
}

Result<ByteBuffer> build_standard_record_bytes(std::span<const Bytes> events, uint64_t record_tag,
                                               uint64_t user_register,
                                               const Compression& compression,
                                               uint32_t record_number, BuildScratch& scratch) {
    uint64_t data_length = 0;
    for (const Bytes event : events)
        data_length += event.size();
    BREVLA_TRY(check_header_fits(events.size(), data_length));

    // Index array first, so that the payload is one contiguous block for the codec.
    RawBuffer& payload = scratch.payload;
    payload.resize(4 * events.size() + data_length);
    uint8_t* p = payload.data();
    for (const Bytes event : events) {
        store_le(p, static_cast<uint32_t>(event.size()));
        p += 4;
    }
    for (const Bytes event : events) {
        if (!event.empty()) std::memcpy(p, event.data(), event.size());
        p += event.size();
    }

    // Codec none would only copy the payload into the output scratch.
    Bytes stored = payload;
    if (compression.codec != Codec::None) {
        scratch.compressed.clear();
        BREVLA_TRY(compress_at(compression_code(compression.codec, Layout::Standard),
                               compression.level, payload, scratch.compressed));
        stored = scratch.compressed;
    }
    return finish_record(compression, Layout::Standard, record_number, events.size(), data_length,
                         record_tag, user_register, {stored});
}

}  // namespace

Result<RawBuffer> build_standard_record(Bytes payload, uint64_t event_count, uint64_t data_length,
                                        uint64_t record_tag, uint64_t user_register,
                                        const Compression& compression, uint32_t record_number) {
    BREVLA_TRY(check_header_fits(event_count, data_length));
    RawBuffer out(kHeaderSize);
    if (compression.codec == Codec::None) {
        append_bytes(out, payload);
    } else {
        BREVLA_TRY(compress_at(compression_code(compression.codec, Layout::Standard),
                               compression.level, payload, out));
    }
    RecordHeaderFields fields;
    fields.record_number = record_number;
    fields.event_count = event_count;
    fields.data_length = data_length;
    fields.compression_code = compression_code(compression.codec, Layout::Standard);
    fields.stored_length = out.size() - kHeaderSize;
    fields.record_tag = record_tag;
    fields.user_register = user_register;
    BREVLA_ASSIGN_OR_RETURN(const HeaderBytes header, record_header_bytes(fields));
    std::memcpy(out.data(), header.data(), header.size());
    const size_t padding = payload_padding(fields.stored_length);
    out.resize(out.size() + padding);
    if (padding != 0) std::memset(out.data() + out.size() - padding, 0, padding);
    return out;
}

namespace {

// ---- collecting the banks of a run of events -----------------------------------------------

// One kept structure: the data of a bank in one event.
struct Occurrence {
    Bytes data;
    uint32_t event = 0;
    uint32_t bank = 0;  // position in first-seen order while collecting
};

struct CollectedBank {
    uint16_t group = 0;
    uint8_t item = 0;
    uint8_t type = 0;
    uint8_t format_length = 0;
    // One past the event of the occurrence last kept, 0 before any: finds repeats in an event.
    uint32_t last_event = 0;
    size_t first = 0;     // of its occurrences in `ByBankParts::occurrences`
    uint32_t count = 0;   // at most one per event
    uint64_t length = 0;  // the bank's data over all events
};

// The events' banks, ready to be laid out in either columnar layout.
struct ByBankParts {
    std::vector<uint32_t> tags;  // per event
    // In (group, item) order.
    std::vector<CollectedBank> banks;
    // Grouped by bank in bank order, each bank's in event order; they borrow from the events.
    std::vector<Occurrence> occurrences;
    uint64_t data_length = 0;
    // Whether every bank has one structure type and one format_length in all its occurrences:
    // the columnar layouts keep one of each per bank.
    bool uniform = true;

    std::span<const Occurrence> of(const CollectedBank& bank) const {
        return std::span<const Occurrence>(occurrences).subspan(bank.first, bank.count);
    }
};

Result<ByBankParts> build_by_bank_parts(std::span<const Bytes> events) {
    BREVLA_TRY(check_header_fits(events.size(), 0));
    ByBankParts parts;
    parts.tags.resize(events.size());
    std::vector<CollectedBank> seen;
    std::vector<Occurrence> in_event_order;
    std::unordered_map<uint32_t, uint32_t> position;  // group << 8 | item -> first-seen position
    for (uint32_t e = 0; e < events.size(); ++e) {
        parts.tags[e] = event_tag(events[e]);
        StructureIter walk(events[e]);
        for (const Structure& s : walk) {
            const auto [at, inserted] = position.try_emplace(uint32_t{s.group} << 8 | s.item,
                                                             static_cast<uint32_t>(seen.size()));
            if (inserted) seen.push_back({.group = s.group, .item = s.item, .type = s.type});
            CollectedBank& bank = seen[at->second];
            // A repeat of a bank in one event: only the first occurrence is kept (see the header).
            if (bank.last_event == e + 1) continue;
            if (!inserted && (s.type != bank.type || s.format_length != bank.format_length)) {
                parts.uniform = false;
            }
            bank.last_event = e + 1;
            bank.format_length = std::max(bank.format_length, s.format_length);
            ++bank.count;
            bank.length += s.data.size();
            in_event_order.push_back({s.data, e, at->second});
        }
    }
    for (const CollectedBank& bank : seen)
        parts.data_length += bank.length;
    BREVLA_TRY(check_header_fits(events.size(), parts.data_length));

    // Keys are distinct, so any sort is the stable sort of the banks by (group, item).
    std::vector<uint32_t> order(seen.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::sort(order, {},
                      [&](uint32_t b) { return uint32_t{seen[b].group} << 8 | seen[b].item; });
    std::vector<uint32_t> rank(seen.size());
    parts.banks.reserve(seen.size());
    size_t first = 0;
    for (uint32_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = r;
        CollectedBank& bank = parts.banks.emplace_back(seen[order[r]]);
        bank.first = first;
        first += bank.count;
    }
    // Grouped by one counting pass, which keeps each bank's occurrences in event order.
    std::vector<size_t> cursor(parts.banks.size());
    for (uint32_t r = 0; r < parts.banks.size(); ++r)
        cursor[r] = parts.banks[r].first;
    parts.occurrences.resize(in_event_order.size());
    for (const Occurrence& o : in_event_order) {
        const uint32_t r = rank[o.bank];
        parts.occurrences[cursor[r]++] = {o.data, o.event, r};
    }
    return parts;
}

// ---- streams and directories -----------------------------------------------------------------

struct StreamLengths {
    uint64_t stored = 0;
    uint64_t length = 0;
};

// Appends one stream laid out already to `scratch.compressed`, compressed with `code`, or as it is
// under codec none; an empty stream stores nothing.
Result<StreamLengths> append_laid_out_stream(const Compression& compression, uint32_t code,
                                             Bytes stream, BuildScratch& scratch) {
    RawBuffer& out = scratch.compressed;
    const size_t before = out.size();
    if (stream.empty()) return StreamLengths{};
    if (compression.codec == Codec::None) {
        append_bytes(out, stream);
    } else {
        BREVLA_TRY(compress_at(code, compression.level, stream, out));
    }
    return StreamLengths{out.size() - before, stream.size()};
}

// Appends one stream of `length` bytes to `scratch.compressed`, compressed with `code`. The stream
// is the slices `visit` hands to its sink, in order; it is gathered into `scratch.payload` for the
// codec, or copied straight into place when the codec stores it as it is. An empty stream stores
// nothing.
template <typename Visit>
Result<StreamLengths> append_stream(const Compression& compression, uint32_t code, uint64_t length,
                                    Visit&& visit, BuildScratch& scratch) {
    if (length == 0) return StreamLengths{};
    if (compression.codec == Codec::None) {
        RawBuffer& out = scratch.compressed;
        visit([&](Bytes slice) { append_bytes(out, slice); });
        return StreamLengths{length, length};
    }
    scratch.payload.resize(length);
    uint8_t* p = scratch.payload.data();
    visit([&](Bytes slice) {
        if (!slice.empty()) std::memcpy(p, slice.data(), slice.size());
        p += slice.size();
    });
    return append_laid_out_stream(compression, code, scratch.payload, scratch);
}

// One bank's data over all events, as the by-bank layout and an unsplit bank store it.
Result<StreamLengths> append_whole_bank(const ByBankParts& parts, const CollectedBank& bank,
                                        const Compression& compression, uint32_t code,
                                        BuildScratch& scratch) {
    return append_stream(
        compression, code, bank.length,
        [&](auto&& sink) {
            for (const Occurrence& o : parts.of(bank))
                sink(o.data);
        },
        scratch);
}

// Writes consecutive directory fields.
class DirectoryWriter {
  public:
    explicit DirectoryWriter(uint8_t* p) : p_(p) {}
    template <typename T>
    void put(T v) {
        store_le(p_, v);
        p_ += sizeof v;
    }

    // The per-bank ids: group, item, type.
    void ids(const ByBankParts& parts) {
        for (const CollectedBank& bank : parts.banks)
            id(bank.group, bank.item, bank.type);
    }
    void id(uint16_t group, uint8_t item, uint8_t type) {
        put(group);
        put(item);
        put(type);
    }
    // The event tags, then the presence bitmap and the per-bank per-event sizes, which `each`
    // fills by calling its argument with (bank, event, size) for every bank an event holds.
    template <typename Each>
    void event_tables(std::span<const uint32_t> tags, size_t banks, Each&& each) {
        for (const uint32_t tag : tags)
            put(tag);
        const size_t events = tags.size();
        const size_t stride = (banks + 7) / 8;
        uint8_t* bitmap = p_;
        uint8_t* sizes = p_ + stride * events;
        const size_t zeroed = stride * events + 4 * banks * events;
        if (zeroed != 0) std::memset(p_, 0, zeroed);
        each([&](size_t b, size_t event, uint32_t size) {
            bitmap[event * stride + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
            store_le(sizes + 4 * (b * events + event), size);
        });
        p_ = sizes + 4 * banks * events;
    }
    void event_tables(const ByBankParts& parts) {
        event_tables(parts.tags, parts.banks.size(), [&](auto&& set) {
            for (size_t b = 0; b < parts.banks.size(); ++b) {
                for (const Occurrence& o : parts.of(parts.banks[b]))
                    set(b, o.event, static_cast<uint32_t>(o.data.size()));
            }
        });
    }
    // The fields between the ids and the format lengths. Per column: the stream counts, the event
    // tables (written by `tables`), then each stream's stored and decoded lengths. By bank: every
    // stream's stored length, every decoded length, then the event tables.
    template <typename Tables>
    void stream_fields(Layout layout, std::span<const uint16_t> stream_counts,
                       std::span<const StreamLengths> streams, Tables&& tables) {
        if (layout == Layout::PerColumn) {
            for (const uint16_t k : stream_counts)
                put(k);
            tables();
            for (const StreamLengths& s : streams) {
                put(static_cast<uint32_t>(s.stored));
                put(static_cast<uint32_t>(s.length));
            }
            return;
        }
        for (const StreamLengths& s : streams)
            put(static_cast<uint32_t>(s.stored));
        for (const StreamLengths& s : streams)
            put(static_cast<uint32_t>(s.length));
        tables();
    }
    void format_lengths(const ByBankParts& parts) {
        for (const CollectedBank& bank : parts.banks)
            put(bank.format_length);
    }

  private:
    uint8_t* p_;
};

// The directory bytes shared by both layouts beyond their per-bank and per-stream fields.
uint64_t event_tables_size(uint64_t banks, uint64_t events) {
    return 4 * events + (banks + 7) / 8 * events + 4 * banks * events;
}

// A directory's length: per bank its id (4 bytes), per column its stream count (2), per stream
// its stored and decoded lengths (8), the event tables, per bank its format length (1). A by-bank
// record has one stream per bank.
uint64_t directory_size(Layout layout, uint64_t banks, uint64_t events, uint64_t streams) {
    const uint64_t counts = layout == Layout::PerColumn ? 2 * banks : 0;
    return 4 * banks + counts + 8 * streams + event_tables_size(banks, events) + banks;
}

Status check_directory_fits(uint64_t directory_length) {
    if (directory_length > std::numeric_limits<uint32_t>::max()) {
        return fail(err::InvalidUsage{
            "record directory of 2^32 bytes or more does not fit the columnar section"});
    }
    return {};
}

// Compresses the directory in `scratch.payload` (which `write` fills) behind the streams in
// `scratch.compressed`, then lays out the record: header, section head, directory, streams.
template <typename Write>
Result<ByteBuffer> finish_columnar(uint64_t banks, uint64_t events, uint64_t data_length,
                                   uint8_t version, Layout layout, uint64_t directory_length,
                                   Write&& write, const Compression& compression,
                                   uint32_t record_number, uint64_t record_tag,
                                   uint64_t user_register, BuildScratch& scratch) {
    RawBuffer& directory = scratch.payload;
    directory.resize(directory_length);
    write(DirectoryWriter(directory.data()));

    RawBuffer& out = scratch.compressed;
    const size_t streams_end = out.size();
    if (directory_length > 0) {
        BREVLA_TRY(compress_at(kDirectoryCode, kDirectoryLevel, directory, out));
    }
    const uint64_t packed_directory = out.size() - streams_end;

    // Lengths that do not fit 32 bits belong to a section that the header builder refuses below.
    std::array<uint8_t, kSectionHeadSize> head{};
    head[0] = version;
    store_le(head.data() + 4, static_cast<uint32_t>(banks));
    store_le(head.data() + 8, static_cast<uint32_t>(events));
    store_le(head.data() + 12, static_cast<uint32_t>(packed_directory));
    store_le(head.data() + 16, static_cast<uint32_t>(directory_length));
    const Bytes compressed(out);
    return finish_record(compression, layout, record_number, events, data_length, record_tag,
                         user_register,
                         {head, compressed.subspan(streams_end), compressed.first(streams_end)});
}

// A bank is split into column streams when the dictionary describes its rows, it is no composite,
// and its data is whole rows in every event; returns the schema then.
const Schema* split_schema(const ByBankParts& parts, const CollectedBank& bank, const Dict& dict) {
    if (bank.format_length != 0) return nullptr;
    const Schema* schema = dict.find(bank.group, bank.item);
    if (schema == nullptr || schema->row_size() == 0 ||
        schema->column_count() > std::numeric_limits<uint16_t>::max()) {
        return nullptr;
    }
    for (const Occurrence& o : parts.of(bank)) {
        if (o.data.size() % schema->row_size() != 0) return nullptr;
    }
    return schema;
}

void reset_compressed(const Compression& compression, uint64_t data_length, BuildScratch& scratch) {
    scratch.compressed.clear();
    // Stored streams are copied in slice by slice; room for all of them is taken once.
    if (compression.codec == Codec::None) scratch.compressed.reserve(data_length);
}

}  // namespace

Result<ByteBuffer> build_record_bytes(std::span<const Bytes> events, const Dict& dictionary,
                                      uint64_t record_tag, uint64_t user_register,
                                      const Compression& compression, uint32_t record_number,
                                      BuildScratch& scratch) {
    switch (compression.layout) {
        case Layout::ByBank:
            return build_by_bank_record_bytes(events, dictionary, record_tag, user_register,
                                              compression, record_number, scratch);
        case Layout::PerColumn:
            return build_per_column_record_bytes(events, dictionary, record_tag, user_register,
                                                 compression, record_number, scratch);
        case Layout::Standard:
            break;
    }
    return build_standard_record_bytes(events, record_tag, user_register, compression,
                                       record_number, scratch);
}

Result<ByteBuffer> build_by_bank_record_bytes(std::span<const Bytes> events, const Dict&,
                                              uint64_t record_tag, uint64_t user_register,
                                              const Compression& compression,
                                              uint32_t record_number, BuildScratch& scratch) {
    BREVLA_ASSIGN_OR_RETURN(const ByBankParts parts, build_by_bank_parts(events));
    if (!parts.uniform) {
        return build_standard_record_bytes(events, record_tag, user_register, compression,
                                           record_number, scratch);
    }
    const uint64_t banks = parts.banks.size();
    const uint64_t directory_length =
        directory_size(Layout::ByBank, banks, parts.tags.size(), banks);
    BREVLA_TRY(check_directory_fits(directory_length));

    const uint32_t code = compression_code(compression.codec, Layout::ByBank);
    reset_compressed(compression, parts.data_length, scratch);
    std::vector<StreamLengths> streams;
    streams.reserve(banks);
    for (const CollectedBank& bank : parts.banks) {
        BREVLA_ASSIGN_OR_RETURN(const StreamLengths s,
                                append_whole_bank(parts, bank, compression, code, scratch));
        streams.push_back(s);
    }
    const auto write = [&](DirectoryWriter w) {
        w.ids(parts);
        w.stream_fields(Layout::ByBank, {}, streams, [&] { w.event_tables(parts); });
        w.format_lengths(parts);
    };
    return finish_columnar(banks, parts.tags.size(), parts.data_length, kByBankVersion,
                           Layout::ByBank, directory_length, write, compression, record_number,
                           record_tag, user_register, scratch);
}

Result<ByteBuffer> build_per_column_record_bytes(std::span<const Bytes> events,
                                                 const Dict& dictionary, uint64_t record_tag,
                                                 uint64_t user_register,
                                                 const Compression& compression,
                                                 uint32_t record_number, BuildScratch& scratch) {
    BREVLA_ASSIGN_OR_RETURN(const ByBankParts parts, build_by_bank_parts(events));
    if (!parts.uniform) {
        return build_standard_record_bytes(events, record_tag, user_register, compression,
                                           record_number, scratch);
    }
    const uint64_t banks = parts.banks.size();
    std::vector<const Schema*> splits(banks);
    std::vector<uint16_t> stream_counts(banks);
    uint64_t stream_total = 0;
    for (size_t b = 0; b < banks; ++b) {
        splits[b] = split_schema(parts, parts.banks[b], dictionary);
        stream_counts[b] = splits[b] ? static_cast<uint16_t>(splits[b]->column_count()) : 0;
        stream_total += std::max<uint64_t>(stream_counts[b], 1);
    }
    const uint64_t directory_length =
        directory_size(Layout::PerColumn, banks, parts.tags.size(), stream_total);
    BREVLA_TRY(check_directory_fits(directory_length));

    const uint32_t code = compression_code(compression.codec, Layout::PerColumn);
    reset_compressed(compression, parts.data_length, scratch);
    std::vector<StreamLengths> streams;
    streams.reserve(stream_total);
    for (size_t b = 0; b < banks; ++b) {
        const CollectedBank& bank = parts.banks[b];
        const Schema* schema = splits[b];
        if (schema == nullptr) {
            BREVLA_ASSIGN_OR_RETURN(const StreamLengths s,
                                    append_whole_bank(parts, bank, compression, code, scratch));
            streams.push_back(s);
            continue;
        }
        // Bank data is column-major in every event, so a column's stream is one contiguous slice
        // per event: n rows of column j lie at [n F_j, n F_j + n w_j).
        const uint64_t row_size = schema->row_size();
        for (const SchemaEntry& column : schema->entries()) {
            const uint64_t offset = column.offset;
            const uint64_t width = column.width();
            BREVLA_ASSIGN_OR_RETURN(const StreamLengths s,
                                    append_stream(
                                        compression, code, bank.length / row_size * width,
                                        [&](auto&& sink) {
                                            for (const Occurrence& o : parts.of(bank)) {
                                                const uint64_t rows = o.data.size() / row_size;
                                                sink(o.data.subspan(rows * offset, rows * width));
                                            }
                                        },
                                        scratch));
            streams.push_back(s);
        }
    }
    const auto write = [&](DirectoryWriter w) {
        w.ids(parts);
        w.stream_fields(Layout::PerColumn, stream_counts, streams, [&] { w.event_tables(parts); });
        w.format_lengths(parts);
    };
    return finish_columnar(banks, parts.tags.size(), parts.data_length, kPerColumnVersion,
                           Layout::PerColumn, directory_length, write, compression, record_number,
                           record_tag, user_register, scratch);
}

Result<ByteBuffer> build_columns_record_bytes(const PendingColumns& pending, uint64_t record_tag,
                                              uint64_t user_register,
                                              const Compression& compression,
                                              uint32_t record_number, BuildScratch& scratch) {
    const uint64_t events = pending.events();
    BREVLA_TRY(check_header_fits(events, 0));
    std::vector<const PendingBank*> banks;
    uint64_t data_length = 0;
    uint64_t stream_total = 0;
    for (const PendingBank& bank : pending.banks()) {
        if (bank.count == 0) continue;
        banks.push_back(&bank);
        data_length += bank.length;
        stream_total += bank.streams.size();
    }
    BREVLA_TRY(check_header_fits(events, data_length));
    std::ranges::sort(banks, {},
                      [](const PendingBank* b) { return uint32_t{b->group} << 8 | b->item; });
    const bool per_column = compression.layout == Layout::PerColumn;
    const uint64_t directory_length =
        directory_size(compression.layout, banks.size(), events, stream_total);
    BREVLA_TRY(check_directory_fits(directory_length));

    const uint32_t code = compression_code(compression.codec, compression.layout);
    reset_compressed(compression, data_length, scratch);
    std::vector<StreamLengths> streams;
    streams.reserve(stream_total);
    for (const PendingBank* bank : banks) {
        for (const RawBuffer& stream : bank->streams) {
            BREVLA_ASSIGN_OR_RETURN(const StreamLengths s,
                                    append_laid_out_stream(compression, code, stream, scratch));
            streams.push_back(s);
        }
    }
    const auto write = [&](DirectoryWriter w) {
        for (const PendingBank* bank : banks)
            w.id(bank->group, bank->item, kBankStructureType);
        const auto event_tables = [&] {
            w.event_tables(pending.tags(), banks.size(), [&](auto&& set) {
                for (size_t b = 0; b < banks.size(); ++b) {
                    const PendingBank& bank = *banks[b];
                    for (size_t e = 0; e < bank.present.size(); ++e) {
                        if (bank.present[e] != 0) set(b, e, bank.sizes[e]);
                    }
                }
            });
        };
        std::vector<uint16_t> stream_counts;
        if (per_column) {
            for (const PendingBank* bank : banks)
                stream_counts.push_back(
                    static_cast<uint16_t>(bank->split ? bank->streams.size() : 0));
        }
        w.stream_fields(compression.layout, stream_counts, streams, event_tables);
        // Banks of a batch are no composites.
        for (size_t b = 0; b < banks.size(); ++b)
            w.put(uint8_t{0});
    };
    return finish_columnar(banks.size(), events, data_length,
                           per_column ? kPerColumnVersion : kByBankVersion, compression.layout,
                           directory_length, write, compression, record_number, record_tag,
                           user_register, scratch);
}

}  // namespace brevla

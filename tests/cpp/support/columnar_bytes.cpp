// Byte-level builders for by-bank and per-column records.
#include "support/columnar_bytes.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>

namespace brevla::testing {

namespace {

// Appends every byte of `bytes` to the end of `out`, leaving what was there before in place.
void put_bytes(Buffer& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The event's data of every bank of `banks`, looked up by (group, item); none where absent.
struct EventIndex {
    // One map per event, in the order of `events`, each holding pointers into the caller's
    // `EventBanks`; the index is only usable while that vector lives unchanged.
    std::vector<std::map<uint32_t, const BankBytes*>> by_event;
    // Each distinct (group, item) seen in any event; the map's key order becomes the bank order of
    // the directory and of the streams.
    std::map<uint32_t, BankId> banks;
};

// Group in bits 8 to 23 and item in the low 8 bits, so ordering by key is ordering by group, then
// by item; for example, group 300 and item 5 give 300 × 256 + 5 = 76805.
uint32_t key_of(uint16_t group, uint8_t item) {
    return uint32_t{group} << 8 | item;
}

// `emplace` keeps the first entry for a key, so a bank repeated within one event is looked up as
// its first copy. An id's type and format_length come from the first event that has the bank.
EventIndex index_events(const std::vector<EventBanks>& events) {
    EventIndex index;
    for (const EventBanks& event : events) {
        auto& present = index.by_event.emplace_back();
        for (const BankBytes& bank : event.banks) {
            const uint32_t key = key_of(bank.group, bank.item);
            present.emplace(key, &bank);
            index.banks.emplace(key, BankId{bank.group, bank.item, bank.type, bank.format_length});
        }
    }
    return index;
}

// Everything but the streams: ids, tags, presence bits and per-event sizes.
ColumnarTables directory_tables(const std::vector<EventBanks>& events, const EventIndex& index,
                                ColumnarKind kind, uint8_t code) {
    ColumnarTables t;
    t.kind = kind;
    t.code = code;
    t.version = kind == ColumnarKind::ByBank ? 2 : 1;
    for (const auto& [key, id] : index.banks)
        t.banks.push_back(id);
    const size_t banks = t.banks.size();
    // One presence bit per bank, rounded up to whole bytes per event; 10 banks give a stride of 2.
    // Bank b of event e is bit b % 8 of byte e × stride + b / 8, so bank 9 is bit 1 of the event's
    // second byte.
    const size_t stride = (banks + 7) / 8;
    t.bitmap.assign(stride * events.size(), 0);
    // Sizes are indexed [bank][event], and stay zero where the event lacks the bank.
    t.sizes.assign(banks, std::vector<uint32_t>(events.size(), 0));
    for (size_t e = 0; e < events.size(); ++e) {
        t.tags.push_back(events[e].tag);
        for (size_t b = 0; b < banks; ++b) {
            const auto it = index.by_event[e].find(key_of(t.banks[b].group, t.banks[b].item));
            if (it == index.by_event[e].end()) continue;
            t.bitmap[e * stride + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
            t.sizes[b][e] = static_cast<uint32_t>(it->second->data.size());
        }
    }
    return t;
}

// Null where the event has no such bank; otherwise points into the caller's event data.
const Buffer* event_data(const EventIndex& index, size_t event, const BankId& bank) {
    const auto& present = index.by_event[event];
    const auto it = present.find(key_of(bank.group, bank.item));
    return it == present.end() ? nullptr : &it->second->data;
}

}  // namespace

// Each value is taken mod 256. The four bytes of a group share the (i / 4) × 7 term, and the first
// byte of each group also adds `seed`. With seed 1, bytes 0 to 3 are 32, 31, 31, 31 and bytes 4 to
// 7 are 39, 38, 38, 38.
Buffer pattern_bytes(size_t n, uint32_t seed) {
    Buffer out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed * 31 + (i / 4) * 7 + (i % 4 == 0 ? seed : 0));
    return out;
}

// Rebuilds all three vectors from `streams`, so earlier edits to `packed` or to the lengths are
// lost. Edit those only after the last call.
void ColumnarTables::repack() {
    packed.clear();
    packed_lengths.clear();
    stream_lengths.clear();
    for (const Buffer& stream : streams) {
        packed.push_back(pack_stream(code, stream));
        packed_lengths.push_back(static_cast<uint32_t>(packed.back().size()));
        stream_lengths.push_back(static_cast<uint32_t>(stream.size()));
    }
}

// The fields follow each other with no gaps: 4 bytes per bank id, then the kind's stream table,
// then tags, the bitmap, the sizes and, for per-column records, a (packed, plain) length pair per
// stream.
Buffer ColumnarTables::directory() const {
    ByteWriter w;
    for (const BankId& id : banks)
        w.u16(id.group).u8(id.item).u8(id.type);
    if (kind == ColumnarKind::ByBank) {
        for (const uint32_t v : packed_lengths)
            w.u32(v);
        for (const uint32_t v : stream_lengths)
            w.u32(v);
    } else {
        for (const uint16_t k : stream_counts)
            w.u16(k);
    }
    for (const uint32_t tag : tags)
        w.u32(tag);
    w.bytes(bitmap);
    // The sizes go bank by bank, with each bank's sizes in event order.
    for (const auto& per_event : sizes) {
        for (const uint32_t size : per_event)
            w.u32(size);
    }
    if (kind == ColumnarKind::PerColumn) {
        for (size_t s = 0; s < packed_lengths.size(); ++s)
            w.u32(packed_lengths[s]).u32(stream_lengths[s]);
    }
    // Turning `format_lengths` off drops the per-bank format length byte from the directory.
    if (format_lengths) {
        for (const BankId& id : banks)
            w.u8(id.format_length);
    }
    w.bytes(directory_tail);
    Buffer out = w.take();
    // The edit runs on the finished plain bytes. `directory()` is called afresh by both
    // `packed_directory()` and `section()`, so the hook must give the same bytes on each call or
    // the stated length will not match.
    if (edit_directory) edit_directory(out);
    return out;
}

Buffer ColumnarTables::packed_directory() const {
    const Buffer plain = directory();
    // The directory is always one LZ4 fast block (code 1), whatever the record's codec.
    Buffer out = pack_stream(1, plain);
    if (edit_packed_directory) edit_packed_directory(out);
    return out;
}

Buffer ColumnarTables::section() const {
    const Buffer plain = directory();
    const Buffer packed_dir = packed_directory();
    ByteWriter w;
    w.u8(version).bytes(head_reserved);
    // Each optional, when set, is written in place of the true count or length.
    w.u32(bank_count.value_or(static_cast<uint32_t>(banks.size())));
    w.u32(event_count.value_or(static_cast<uint32_t>(tags.size())));
    w.u32(packed_directory_length.value_or(static_cast<uint32_t>(packed_dir.size())));
    w.u32(directory_length.value_or(static_cast<uint32_t>(plain.size())));
    w.bytes(packed_dir);
    for (const Buffer& p : packed)
        w.bytes(p);
    w.bytes(section_tail);
    return w.take();
}

Buffer ColumnarTables::record() const {
    const Buffer body = section();
    // Pads the body up to a multiple of 4 bytes: a 37-byte body gets (4 − 1) % 4 = 3 bytes and 10
    // stored words, while a 36-byte body gets none.
    const auto padding = static_cast<uint32_t>((4 - body.size() % 4) % 4);
    const auto stored_words = static_cast<uint32_t>((body.size() + padding) / 4);
    RawRecordHeader h;
    // The 14 words are the 56-byte record header; 10 stored words give a record length of 24
    // words.
    h.record_length_words = 14 + stored_words;
    h.record_number = 1;
    h.event_count = static_cast<uint32_t>(tags.size());
    h.index_length = 4 * h.event_count;
    h.compressed_padding = padding;
    // The sum of the plain stream lengths, kept in 32 bits by the `0u` start. The directory is not
    // counted.
    h.data_length = std::accumulate(stream_lengths.begin(), stream_lengths.end(), 0u);
    h.compression_code = code;
    h.compressed_length_words = stored_words;
    // Runs after every field is set, so a test can override any of them.
    if (edit_header) edit_header(h);
    Buffer out = h.bytes(header_order);
    put_bytes(out, body);
    out.insert(out.end(), padding, 0);
    return out;
}

// One stream per bank, joining that bank's data from each event in event order and skipping the
// events without it.
ColumnarTables by_bank_tables(const std::vector<EventBanks>& events, uint8_t code) {
    const EventIndex index = index_events(events);
    ColumnarTables t = directory_tables(events, index, ColumnarKind::ByBank, code);
    for (const BankId& bank : t.banks) {
        Buffer& stream = t.streams.emplace_back();
        for (size_t e = 0; e < events.size(); ++e) {
            if (const Buffer* data = event_data(index, e, bank)) put_bytes(stream, *data);
        }
    }
    t.repack();
    return t;
}

ColumnarTables per_column_tables(const std::vector<EventBanks>& events, uint8_t code,
                                 const std::vector<ColumnSplit>& splits) {
    const EventIndex index = index_events(events);
    ColumnarTables t = directory_tables(events, index, ColumnarKind::PerColumn, code);
    for (const BankId& bank : t.banks) {
        // The first split naming the bank wins; a split for a bank that no event has is ignored.
        const auto split = std::ranges::find_if(splits, [&](const ColumnSplit& s) {
            return s.group == bank.group && s.item == bank.item;
        });
        // A bank with no split, or with no widths, stays one whole stream, and its stream count is
        // written as 0.
        if (split == splits.end() || split->widths.empty()) {
            t.stream_counts.push_back(0);
            Buffer& stream = t.streams.emplace_back();
            for (size_t e = 0; e < events.size(); ++e) {
                if (const Buffer* data = event_data(index, e, bank)) put_bytes(stream, *data);
            }
            continue;
        }
        const std::vector<uint32_t>& widths = split->widths;
        // Bytes per row; widths {4, 2, 8} give 14.
        const uint32_t row = std::accumulate(widths.begin(), widths.end(), 0u);
        t.stream_counts.push_back(static_cast<uint16_t>(widths.size()));
        uint32_t before = 0;
        for (const uint32_t width : widths) {
            Buffer& stream = t.streams.emplace_back();
            for (size_t e = 0; e < events.size(); ++e) {
                const Buffer* data = event_data(index, e, bank);
                if (data == nullptr) continue;
                // Each event's data must be whole rows: 30 bytes with 14-byte rows throws.
                if (data->size() % row != 0) throw std::invalid_argument("bank data is not rows");
                const size_t rows = data->size() / row;
                // The data is column-major, so a column starts at rows × the widths before it.
                // With widths {4, 2, 8} and 3 rows (42 bytes), the second column is the 6 bytes
                // starting at 12.
                const auto from = data->begin() + static_cast<ptrdiff_t>(rows * before);
                stream.insert(stream.end(), from, from + static_cast<ptrdiff_t>(rows * width));
            }
            before += width;
        }
    }
    t.repack();
    return t;
}

}  // namespace brevla::testing

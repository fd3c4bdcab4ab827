// Big-endian payload conversion: one pass over the record, swapping whole columns of one width.
#include "wire/endian.hpp"

#include <algorithm>
#include <bit>

#include "event/composite.hpp"
#include "event/event.hpp"

namespace brevla {

namespace {

// The five widths add up to 32 bytes, the size of one trailer row, which `convert_trailer_bank`
// uses to count rows.
constexpr uint32_t kTrailerWidths[] = {8, 4, 4, 8, 8};

// Reverses the bytes of `count` consecutive elements of width `sizeof(T)` starting at `p`;
// `memcpy` lets `p` be unaligned.
template <typename T>
void swap_each(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += sizeof(T)) {
        T v;
        std::memcpy(&v, p, sizeof v);
        v = std::byteswap(v);
        std::memcpy(p, &v, sizeof v);
    }
}

// Widths other than 2, 4 and 8 are left as stored: single bytes need no swap.
void swap_elements(uint8_t* p, size_t count, uint32_t width) {
    switch (width) {
        case 2:
            swap_each<uint16_t>(p, count);
            break;
        case 4:
            swap_each<uint32_t>(p, count);
            break;
        case 8:
            swap_each<uint64_t>(p, count);
            break;
        default:
            break;
    }
}

// The trailer bank is stored column by column: each column holds `rows` elements of its width,
// back to back. A 64-byte bank has 2 rows, so its columns are 16, 8, 8, 16 and 16 bytes. Bytes
// past `rows * 32` are left unswapped.
void convert_trailer_bank(MutableBytes data) {
    const uint64_t rows = data.size() / 32;
    uint64_t at = 0;
    for (const uint32_t width : kTrailerWidths) {
        const uint64_t region = rows * width;
        // `at` never exceeds the size once a region is accepted, so the subtraction cannot wrap;
        // conversion stops at the first column that overruns.
        if (region > data.size() - at) return;
        swap_elements(data.data() + at, rows, width);
        at += region;
    }
}

// Each schema column holds `rows * count` elements back to back. For example, 100 bytes with a
// 12-byte row make 8 rows, and the last 4 bytes are left as stored.
void convert_schema_bank(MutableBytes data, const Schema& schema) {
    const uint32_t row_size = schema.row_size();
    if (row_size == 0 || data.size() < row_size) return;
    const uint64_t rows = data.size() / row_size;
    uint64_t at = 0;
    for (const SchemaEntry& column : schema.entries()) {
        const uint64_t elements = rows * column.count;
        const uint32_t width = type_width(column.type);
        const uint64_t region = elements * width;
        if (region > data.size() - at) return;
        swap_elements(data.data() + at, elements, width);
        at += region;
    }
}

// The first `format_length` bytes hold the stored format and keep their order. Fields are reversed
// in place, row by row, at their offsets.
void convert_composite_bank(MutableBytes data, uint32_t format_length) {
    if (data.size() < format_length) return;
    const auto format = CompositeFormat::from_stored(Bytes(data.data(), format_length));
    if (!format || format->row_size == 0) return;
    MutableBytes rows_bytes = data.subspan(format_length);
    const uint64_t rows = rows_bytes.size() / format->row_size;
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = rows_bytes.data() + r * format->row_size;
        for (const CompositeField& field : format->fields) {
            const uint32_t width = type_width(field.type);
            if (width < 2) continue;
            // A field that would run past the rows is skipped for that row, not the whole bank.
            if (r * format->row_size + field.offset + width > rows_bytes.size()) continue;
            std::reverse(row + field.offset, row + field.offset + width);
        }
    }
}

// The magic is rewritten only when it reads as the byte-swapped constant. The three words after
// it, from the length on, are swapped before the length is used as `limit`.
void convert_event(MutableBytes event, const Dict* dictionary) {
    uint8_t* p = event.data();
    if (load_le<uint32_t>(p) == std::byteswap(kEventMagic)) store_le(p, kEventMagic);
    swap_each<uint32_t>(p + 4, 3);
    const uint64_t limit = std::min<uint64_t>(event.size(), load_le<uint32_t>(p + 4));
    if (limit < kEventHeaderSize + kStructureHeaderSize) return;
    uint64_t c = kEventHeaderSize;
    while (c + kStructureHeaderSize <= limit) {
        // Only the group and the size word are swapped; the item and type bytes have no order.
        swap_each<uint16_t>(p + c, 1);
        swap_each<uint32_t>(p + c + 4, 1);
        const uint16_t group = load_le<uint16_t>(p + c);
        const uint8_t item = p[c + 2];
        const uint32_t word = load_le<uint32_t>(p + c + 4);
        const uint32_t size = word & kMaxDataSize;
        const uint32_t format_length = word >> 24;
        const uint64_t next = c + kStructureHeaderSize + size;
        // A structure running past the event's stated or actual end stops the walk, leaving the
        // rest as stored.
        if (next > limit) return;
        MutableBytes data = event.subspan(c + kStructureHeaderSize, size);
        if (size != 0) {
            // A nonzero format length marks a composite bank whatever its identity, so that test
            // comes before the trailer and schema lookups.
            if (format_length > 0) {
                convert_composite_bank(data, format_length);
            } else if (group == kTrailerGroup && item == kTrailerItem) {
                convert_trailer_bank(data);
            } else if (dictionary != nullptr) {
                if (const Schema* schema = dictionary->find(group, item)) {
                    convert_schema_bank(data, *schema);
                }
            }
        }
        c = next;
    }
}

}  // namespace

void normalize_be_payload(MutableBytes payload, const RecordHeader& header,
                          const Dict* dictionary) {
    // The index must be swapped first: its words are the event lengths read little-endian below.
    const uint64_t n = std::min<uint64_t>(payload.size(), header.index_length) & ~uint64_t{3};
    swap_each<uint32_t>(payload.data(), n / 4);

    const uint64_t data_start = header.data_start();
    if (data_start >= payload.size() || header.event_count == 0) return;
    uint64_t p = data_start;
    for (uint64_t j = 0; j < header.event_count; ++j) {
        // Every later entry lies past the payload too and none of them moves p, so nothing is
        // left to convert; returning also spares a loop over billions of claimed events.
        if (4 * j + 4 > payload.size()) return;
        const uint32_t length = load_le<uint32_t>(payload.data() + 4 * j);
        if (p + length > payload.size()) return;
        // An event shorter than its header is not converted, but its length still advances `p`.
        if (length >= kEventHeaderSize) convert_event(payload.subspan(p, length), dictionary);
        p += length;
    }
}

}  // namespace brevla

// Laying out one list of events in any record layout.
#include "support/layouts.hpp"

#include <algorithm>

namespace brevla::testing {

// Reads each structure's size back from the event's own little-endian bytes, not from the Block,
// so declared sizes and padding are taken as written. Banks come out in the event's block order.
EventBanks event_banks(const Event& event) {
    EventBanks out{event.tag, {}};
    const Buffer bytes = event.bytes(Endian::Little);
    // Structures start after the event's 16-byte header.
    size_t at = 16;
    for (const Block& block : event.blocks) {
        // The size is the low three bytes of the structure header's second word. Example: bytes
        // 0x0C, 0x00, 0x00 give 12, and the next structure starts 8 + 12 bytes later.
        const uint32_t size = (bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16);
        out.banks.push_back({block.group, block.item, block.type, block.format_length,
                             Buffer(bytes.begin() + at + 8, bytes.begin() + at + 8 + size)});
        at += 8 + size;
    }
    return out;
}

Record layout_record(const std::vector<Event>& events, uint8_t code,
                     const std::vector<ColumnSplit>& splits, uint64_t record_tag) {
    // Codes 0-4 need no columnar layout: the events go into a standard record that compresses them
    // itself.
    if (code <= 4) {
        Record r(events, code);
        r.record_tag = record_tag;
        return r;
    }
    std::vector<EventBanks> banks;
    for (const Event& e : events)
        banks.push_back(event_banks(e));
    const bool by_bank = code == 5 || code == 6 || code == 9 || code == 11 || code == 13;
    ColumnarTables tables =
        by_bank ? by_bank_tables(banks, code) : per_column_tables(banks, code, splits);
    // The tag is also set inside the stored bytes, because a record with `stored` is written as
    // those bytes and not from its own header fields.
    tables.edit_header = [record_tag](RawRecordHeader& h) { h.record_tag = record_tag; };
    Record r;
    r.stored = tables.record();
    r.record_tag = record_tag;
    return r;
}

}  // namespace brevla::testing

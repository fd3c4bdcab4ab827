// Parsing event and structure headers and walking the structures of a standard event.
#include "event/event.hpp"

#include <algorithm>

namespace brevla {

std::optional<EventHeader> EventHeader::parse(Bytes event) {
    if (event.size() < kEventHeaderSize) return std::nullopt;
    // Reads four u32 words at offsets 0, 4, 8 and 12; the magic is not compared with kEventMagic
    // here.
    return EventHeader{read_u32(event, 0), read_u32(event, 4), read_u32(event, 8),
                       read_u32(event, 12)};
}

std::optional<StructureHeader> StructureHeader::parse(Bytes bytes) {
    if (bytes.size() < kStructureHeaderSize) return std::nullopt;
    // The size word packs data_size in its low 24 bits and format_length in its top 8. For
    // example, 0x05000010 gives 16 data bytes and a 5-byte format text.
    const uint32_t size_word = read_u32(bytes, 4);
    return StructureHeader{read_u16(bytes, 0), bytes[2], bytes[3], size_word & kMaxDataSize,
                           static_cast<uint8_t>(size_word >> 24)};
}

uint32_t event_tag(Bytes event) {
    return event.size() < kEventHeaderSize ? 0 : read_u32(event, 8);
}

// Returns the first match in stored order, bank or composite; a walk ended by malformed bytes
// cannot reach the structures after the fault.
std::optional<Structure> find_structure(Bytes event, uint16_t group, uint8_t item) {
    for (const Structure& s : StructureIter(event)) {
        if (s.group == group && s.item == item) return s;
    }
    return std::nullopt;
}

}  // namespace brevla

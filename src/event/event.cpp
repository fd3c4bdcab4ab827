// Parsing event and structure headers and walking the structures of a standard event.
#include "event/event.hpp"

#include <algorithm>

namespace brevla {

std::optional<EventHeader> EventHeader::parse(Bytes event) {
    if (event.size() < kEventHeaderSize) return std::nullopt;
    return EventHeader{read_u32(event, 0), read_u32(event, 4), read_u32(event, 8),
                       read_u32(event, 12)};
}

std::optional<StructureHeader> StructureHeader::parse(Bytes bytes) {
    if (bytes.size() < kStructureHeaderSize) return std::nullopt;
    const uint32_t size_word = read_u32(bytes, 4);
    return StructureHeader{read_u16(bytes, 0), bytes[2], bytes[3], size_word & kMaxDataSize,
                           static_cast<uint8_t>(size_word >> 24)};
}

uint32_t event_tag(Bytes event) {
    return event.size() < kEventHeaderSize ? 0 : read_u32(event, 8);
}

StructureIter::StructureIter(Bytes event) : walk_(StandardWalk(event)) {}

StructureIter::StructureIter(const ByBankRecord& record, uint32_t event)
    : walk_(ByBankWalk(record, event)) {}

std::optional<Structure> StructureIter::next() {
    return std::visit([](auto& walk) { return walk.next(); }, walk_);
}

StructureIter::StandardWalk::StandardWalk(Bytes event) : bytes_(event) {
    if (event.size() < kEventHeaderSize) return;
    const size_t limit = std::min<size_t>(event.size(), read_u32(event, 4));
    // An event_length below the header leaves nothing to walk.
    if (limit > kEventHeaderSize) {
        cursor_ = kEventHeaderSize;
        limit_ = limit;
    }
}

std::optional<Structure> StructureIter::ByBankWalk::next() {
    const ByBankRecord& record = *record_;
    for (; bank_ < record.bank_count(); ++bank_) {
        if (!record.has_bank(event_, bank_)) continue;
        const uint32_t b = bank_++;
        const BankDescriptor& d = record.descriptors()[b];
        const auto offsets = record.offsets(b);
        const uint32_t begin = offsets[event_];
        const uint32_t size = offsets[event_ + 1] - begin;
        Structure s{d.group, d.item, d.type, d.format_length, size, Bytes()};
        if (size == 0) return s;
        const auto stream = record.bank_stream(b);
        // A stream that cannot be decoded, or is too short for the slice, ends the walk.
        if (!stream || begin > stream->size() || size > stream->size() - begin) {
            bank_ = record.bank_count();
            return std::nullopt;
        }
        s.data = stream->subspan(begin, size);
        return s;
    }
    return std::nullopt;
}

std::optional<Structure> StructureIter::StandardWalk::next() {
    // limit_ never exceeds the byte count, so staying inside it keeps every read in bounds.
    if (limit_ - cursor_ < kStructureHeaderSize) {
        cursor_ = limit_;
        return std::nullopt;
    }
    const auto header = StructureHeader::parse(bytes_.subspan(cursor_));
    const size_t data_at = cursor_ + kStructureHeaderSize;
    if (header->data_size > limit_ - data_at) {
        cursor_ = limit_;
        return std::nullopt;
    }
    cursor_ = data_at + header->data_size;
    return Structure{header->group,     header->item,
                     header->type,      header->format_length,
                     header->data_size, bytes_.subspan(data_at, header->data_size)};
}

std::optional<Structure> find_structure(Bytes event, uint16_t group, uint8_t item) {
    for (const Structure& s : StructureIter(event)) {
        if (s.group == group && s.item == item) return s;
    }
    return std::nullopt;
}

}  // namespace brevla

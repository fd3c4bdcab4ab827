// Laying out the meta, configuration and index events.
#include "write/meta.hpp"

#include <fmt/format.h>

#include "error/utf8.hpp"
#include "event/event.hpp"

namespace brevla {

namespace {

// An event header with tag 0 and room for `payload` bytes behind it; the length is set by
// `close_event`.
ByteBuffer open_event(size_t payload) {
    // The header is four 32-bit words: the event magic, a length of 0 that close_event overwrites,
    // tag 0 and a zero word. That makes 16 bytes before any structure.
    ByteBuffer event;
    event.reserve(kEventHeaderSize + payload);
    append_u32(event, kEventMagic);
    append_u32(event, 0);
    append_u32(event, 0);
    append_u32(event, 0);
    return event;
}

void close_event(ByteBuffer& event) {
    // The stored length covers the whole event, header included, so close_event must come after
    // the last structure is pushed.
    write_u32_at(event, 4, static_cast<uint32_t>(event.size()));
}

// Each structure gets an 8-byte header (u16 group, item, type, and the data length as u32)
// followed by its data.
void push_structure(ByteBuffer& event, uint16_t group, uint8_t item, uint8_t type, Bytes data) {
    append_u16(event, group);
    event.push_back(item);
    event.push_back(type);
    append_u32(event, static_cast<uint32_t>(data.size()));
    append_bytes(event, data);
}

Bytes text_bytes(std::string_view text) {
    // This is a view over the text's own characters, not a copy, so it is valid only while the
    // text is.
    return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

ByteBuffer build_meta_event(uint8_t item, std::string_view text) {
    // The buffer reserves exactly one structure header plus the text, so it never grows.
    ByteBuffer event = open_event(kStructureHeaderSize + text.size());
    push_structure(event, kSchemaGroup, item, kBankStructureType, text_bytes(text));
    close_event(event);
    return event;
}

void build_config_event::push_string_struct(ByteBuffer& event, uint8_t item,
                                            std::string_view text) {
    push_structure(event, kConfigGroup, item, kConfigStructureType, text_bytes(text));
}

Status check_config_entry(std::string_view key, std::string_view value) {
    // The key is checked first, then the value. Each is checked for size, then for NUL, then for
    // UTF-8, and the first failure is returned, naming the text that failed.
    for (const auto& [what, text] : {std::pair{"key", key}, std::pair{"value", value}}) {
        if (text.size() > kMaxDataSize) {
            return fail(err::InvalidArgument{
                fmt::format("a configuration {} of {} bytes is above the {} bytes a stored text "
                            "holds",
                            what, text.size(), kMaxDataSize)});
        }
        if (text.find('\0') != std::string_view::npos) {
            return fail(err::InvalidArgument{fmt::format(
                "a configuration {} cannot hold a NUL character: readers end the text there",
                what)});
        }
        if (!is_valid_utf8(text)) {
            return fail(err::InvalidArgument{fmt::format(
                "a configuration {} must be valid UTF-8: readers take nothing else", what)});
        }
    }
    return {};
}

std::vector<ByteBuffer> dictionary_events(
    const Dict& dictionary, const TagRegistry& tags,
    const std::vector<std::pair<std::string, std::string>>& configuration) {
    std::vector<ByteBuffer> events;
    for (const Schema& schema : dictionary)
        events.push_back(build_meta_event(kTextSchemaItem, schema.to_text()));
    if (!tags.empty()) events.push_back(build_meta_event(kTagRegistryItem, tags.to_text()));
    for (const auto& [key, value] : configuration) {
        // This reserves room for both structures; the key comes before the value in the event.
        ByteBuffer event = open_event(2 * kStructureHeaderSize + key.size() + value.size());
        build_config_event::push_string_struct(event, kConfigKeyItem, key);
        build_config_event::push_string_struct(event, kConfigValueItem, value);
        close_event(event);
        events.push_back(std::move(event));
    }
    return events;
}

ByteBuffer build_index_event(const std::vector<IndexEntry>& entries) {
    const size_t n = entries.size();
    ByteBuffer data;
    // Each entry takes 32 bytes: 8 for the offset, 4 for the length, 4 for the event count, 8 for
    // the tag and 8 for the user register.
    data.reserve(32 * n);
    // The data is column-major: every entry's offset, then every length, and so on. With 2 entries
    // the data is 64 bytes and the event is 16 + 8 + 64 = 88 bytes.
    for (const IndexEntry& e : entries)
        append_le(data, static_cast<int64_t>(e.offset));
    for (const IndexEntry& e : entries)
        append_le(data, static_cast<int32_t>(static_cast<uint32_t>(e.length)));
    for (const IndexEntry& e : entries)
        append_le(data, static_cast<int32_t>(e.event_count));
    for (const IndexEntry& e : entries)
        append_le(data, e.record_tag);
    for (const IndexEntry& e : entries)
        append_le(data, e.user_register);
    ByteBuffer event = open_event(kStructureHeaderSize + data.size());
    push_structure(event, kTrailerGroup, kTrailerItem, kBankStructureType, data);
    close_event(event);
    return event;
}

}  // namespace brevla

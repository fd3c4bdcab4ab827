// The events of the dictionary record: schema and tag texts, configuration pairs, and the trailer's
// index event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "schema/dict.hpp"
#include "tag/registry.hpp"

namespace brevla {

// One event holding one meta bank: group 120, `item` (`kTextSchemaItem` or `kTagRegistryItem`),
// type 11, the text's bytes as its data.
ByteBuffer build_meta_event(uint8_t item, std::string_view text);

namespace build_config_event {
// Appends to an event under construction one group-32555, type-6 bank holding `text`.
void push_string_struct(ByteBuffer& event, uint8_t item, std::string_view text);
}  // namespace build_config_event

// `InvalidArgument` unless a configuration pair can be stored and read back as given: each text
// fits a structure (below 2^24 bytes), is valid UTF-8 and holds no NUL, where readers end a
// stored text.
Status check_config_entry(std::string_view key, std::string_view value);

// The dictionary record's events: one per schema in id order, one with the tag names when there
// are any, one per configuration pair in order.
std::vector<ByteBuffer> dictionary_events(
    const Dict& dictionary, const TagRegistry& tags,
    const std::vector<std::pair<std::string, std::string>>& configuration);

// One row of the trailer's index: where a data record lies and what it holds.
struct IndexEntry {
    uint64_t offset;
    uint64_t length;
    uint64_t record_tag;
    uint64_t user_register;
    uint32_t event_count;
};

// The trailer's one event: bank "file::index" (32111, 1) with one column-major row per entry.
ByteBuffer build_index_event(const std::vector<IndexEntry>& entries);

}  // namespace brevla

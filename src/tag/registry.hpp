// The tag registry: which name stands for which bit of the 32-bit per-event tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/name_map.hpp"
#include "error/error.hpp"

namespace brevla {

struct TagEntry {
    std::string name;
    uint32_t bit;

    bool operator==(const TagEntry&) const = default;
};

// Names are unique and keep the order of their first insertion; bits are stored as given.
class TagRegistry {
  public:
    // Sets the bit of `name`, appending it if new; `InvalidTagName` for a refused name.
    Status insert(std::string_view name, uint32_t bit);

    // Why `name` cannot be a tag name, or none if it can.
    static std::optional<std::string_view> name_refusal(std::string_view name);

    std::optional<uint32_t> bit(std::string_view name) const;

    std::span<const TagEntry> entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    // One "name=bit\n" line per entry, in order.
    std::string to_text() const;
    // Reads the line form; malformed lines and refused names are dropped, never reported.
    static TagRegistry parse_text(std::string_view text);

    bool operator==(const TagRegistry& other) const { return entries_ == other.entries_; }

  private:
    std::vector<TagEntry> entries_;
    // Position of each name in `entries_`, so that a registry of n names is read in O(n).
    NameMap<size_t> positions_;
};

}  // namespace brevla

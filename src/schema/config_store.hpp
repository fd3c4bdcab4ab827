// The configuration store: ordered, unique (key, value) strings carried by the dictionary record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "containers/name_map.hpp"

namespace brevla {

class ConfigStore {
  public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces the value of an existing key in place, else appends.
    void set(std::string key, std::string value) {
        if (const auto it = positions_.find(key); it != positions_.end()) {
            entries_[it->second].second = std::move(value);
            return;
        }
        positions_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
    }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
    // Position of each key in `entries_`, so that a store of n entries is read in O(n).
    NameMap<size_t> positions_;
};

}  // namespace brevla

// The configuration store: ordered, unique (key, value) strings carried by the dictionary record.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brevla {

class ConfigStore {
  public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces the value of an existing key in place, else appends.
    void set(std::string key, std::string value) {
        for (Entry& e : entries_) {
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

}  // namespace brevla

// Parsed dictionaries shared between the files of one chain: the files of a run carry the same
// dictionary record, byte for byte, so each distinct one is parsed, held and merged once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "containers/name_map.hpp"
#include "read/metadata_records.hpp"

namespace brevla {

struct SharedMetadata {
    std::shared_ptr<const Dict> dictionary;
    std::shared_ptr<const TagRegistry> tags;
    std::shared_ptr<const ConfigStore> configuration;

    static SharedMetadata from(FileMetadata meta);
};

class MetadataCache {
  public:
    // The metadata of the dictionary record whose bytes are `raw`, parsed by `parse` unless a
    // record with the same bytes was seen before. Safe to call from several threads.
    template <typename Parse>
    SharedMetadata get(std::span<const uint8_t> raw, Parse&& parse) {
        const std::string_view key(reinterpret_cast<const char*>(raw.data()), raw.size());
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        }
        SharedMetadata parsed = SharedMetadata::from(parse());
        std::lock_guard lock(mutex_);
        return entries_.try_emplace(std::string(key), std::move(parsed)).first->second;
    }

  private:
    std::mutex mutex_;
    NameMap<SharedMetadata> entries_;
};

}  // namespace brevla

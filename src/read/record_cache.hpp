// `RecordCache`: the one decoded record a chain keeps for repeated random access.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "read/record_load.hpp"

namespace brevla {

// Shared by a chain and every chain filtered from it. The mutex is held only to compare and to
// replace the entry, never while a record is read or decoded.
class RecordCache {
  public:
    // The cached record if it is record `record` of file `file`.
    std::optional<SharedRecord> find(size_t file, size_t record) const {
        std::lock_guard lock(mutex_);
        if (!entry_ || entry_->file != file || entry_->record != record) return std::nullopt;
        return entry_->value;
    }

    // Makes `value` the only entry; the previous record is freed with its last holder.
    void store(size_t file, size_t record, SharedRecord value) {
        std::optional<Entry> previous;
        std::lock_guard lock(mutex_);
        previous = std::exchange(entry_, Entry{file, record, std::move(value)});
    }

  private:
    struct Entry {
        size_t file;
        size_t record;
        SharedRecord value;
    };

    mutable std::mutex mutex_;
    std::optional<Entry> entry_;
};

}  // namespace brevla

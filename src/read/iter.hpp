// Whole events of a chain one at a time, in chain order, after the chain's filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "read/filter.hpp"
#include "read/inner.hpp"
#include "read/owned.hpp"
#include "read/record_load.hpp"

namespace brevla {

class Chain;

// The walk through one file: one decoded record at a time, with buffers reused between records.
class EventIter {
  public:
    // `filter` is the chain's, resolved here against this file's dictionary.
    EventIter(std::shared_ptr<const FileInner> file, const std::optional<Filter>& filter);

    // The next kept event of the file; none once the file is exhausted. Errors are located with
    // the record's offset and the file's path.
    Result<std::optional<OwnedEvent>> next(const std::optional<std::vector<uint64_t>>& tag_set);

  private:
    // Moves to the next record to read; false at the end of the file.
    Result<bool> load_next_record(const std::optional<std::vector<uint64_t>>& tag_set);

    std::shared_ptr<const FileInner> file_;
    std::optional<Filter> filter_;
    size_t next_record_ = 0;
    std::optional<SharedRecord> record_;
    // The current standard record, held writable so that its buffers can be taken back once no
    // event shares them.
    std::shared_ptr<StandardRecord> standard_;
    uint32_t next_event_ = 0;
    uint32_t event_count_ = 0;
    RecordScratch scratch_;
};

// One per call of `Chain::events`; it shares the chain's files and does not borrow the chain.
class ChainEventIter {
  public:
    explicit ChainEventIter(const Chain& chain);

    // The next event, none when iteration is over, or one error; after the end or an error every
    // further call gives none.
    Result<std::optional<OwnedEvent>> next();

  private:
    std::vector<std::shared_ptr<const FileInner>> files_;
    std::optional<Filter> filter_;
    std::optional<std::vector<uint64_t>> record_tag_set_;
    size_t next_file_ = 0;
    std::optional<EventIter> current_;
    bool finished_ = false;
};

}  // namespace brevla

// `OwnedEvent`: one event that keeps its decoded record alive and gives its bytes in standard form.
#pragma once

#include <cstdint>
#include <memory>

#include "bytes/bytes.hpp"
#include "containers/once_cell.hpp"
#include "error/error.hpp"
#include "read/record_load.hpp"
#include "schema/dict.hpp"

namespace brevla {

// Independent of the iterator that yielded it: it may outlive it and move between threads.
class OwnedEvent {
  public:
    enum class Kind : uint32_t { Standard = 0, ByBank = 1, PerColumn = 2 };

    // Event `index` of `record`, whose header carries `record_tag` and which comes from a file
    // whose dictionary is `dictionary`.
    OwnedEvent(SharedRecord record, uint32_t index, uint64_t record_tag,
               std::shared_ptr<const Dict> dictionary);

    Kind kind() const { return static_cast<Kind>(record_.index()); }
    uint32_t index() const { return index_; }
    // The tag, read without rebuilding a columnar event: `EH_TAG` of a standard event (0 when it
    // is shorter than its header), the record's per-event tag otherwise.
    uint32_t tag() const;
    // The tag of the record the event came from, which copies carry to their own records.
    uint64_t record_tag() const { return record_tag_; }
    const Dict& dictionary() const { return *dictionary_; }

    // The event in standard form: a standard event's own bytes, or a columnar event's, rebuilt
    // with every event of its record on the first call for any of them and kept with the record. A
    // columnar event whose streams cannot be decoded, or do not hold its banks, is an error rather
    // than bytes standing in for lost data.
    Result<Bytes> bytes() const;

  private:
    SharedRecord record_;
    uint32_t index_;
    uint64_t record_tag_;
    std::shared_ptr<const Dict> dictionary_;
    mutable OnceCell<RawBuffer> rebuilt_;
};

}  // namespace brevla

// `Filter`: which events of a chain a read keeps, by required banks, record tags and event tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes/bytes.hpp"
#include "read/record_load.hpp"
#include "schema/dict.hpp"
#include "wire/by_bank.hpp"
#include "wire/per_column.hpp"

namespace brevla {

struct BankId {
    uint16_t group;
    uint8_t item;
    bool operator==(const BankId&) const = default;
};

struct Filter {
    std::vector<std::string> require;
    std::vector<BankId> require_ids;  // the `require` names the dictionary in use knows
    std::vector<uint64_t> record_tag;
    std::vector<uint32_t> event_tag;
    // Bit masks the tag must share a bit with, each of them; a filter of a filter adds its own.
    std::vector<uint32_t> event_tag_any;
    bool never_matches = false;  // a `require` name is unknown: nothing passes

    bool active() const {
        return !require.empty() || !record_tag.empty() || !event_tag.empty() ||
               !event_tag_any.empty();
    }

    // Rebuilds `require_ids` and `never_matches` from `require` against `dictionary`.
    void resolve(const Dict& dictionary);

    // The per-event test on a standard event's bytes.
    bool check(Bytes event) const;

    // The test on event `event` of a by-bank or per-column record, answered from its directory:
    // per-event tags, sorted bank descriptors and the presence bitmap.
    bool check_columnar(const ColumnarRecord& record, uint32_t event) const;
    // The test on event `event` of a decoded record of any layout.
    bool check_record_event(const RecordView& record, uint32_t event) const;

    // The same test for any event source: `tag` is the event's tag, `has_bank(BankId)` answers
    // presence. Tag tests run before any bank is looked at.
    template <typename HasBank>
    bool check_event(uint32_t tag, HasBank&& has_bank) const {
        if (never_matches) return false;
        if (!event_tag.empty() && !contains(event_tag, tag)) return false;
        for (const uint32_t mask : event_tag_any) {
            if ((tag & mask) == 0) return false;
        }
        for (const BankId& id : require_ids) {
            if (!has_bank(id)) return false;
        }
        return true;
    }

  private:
    static bool contains(const std::vector<uint32_t>& values, uint32_t v) {
        for (uint32_t x : values) {
            if (x == v) return true;
        }
        return false;
    }
};

// The half-open interval [start, stop) of global event numbers.
struct EventRange {
    uint64_t start = 0;
    uint64_t stop = 0;

    bool contains(uint64_t event) const { return event >= start && event < stop; }
    // Whether any of the `count` events from `first` on lies in the range.
    bool overlaps(uint64_t first, uint64_t count) const {
        if (count == 0 || first >= stop) return false;
        return start <= first || start - first < count;
    }
};

class Chain;

// One record of a chain to read: the file's position in the chain and the record's in the file.
struct RecordTask {
    size_t file;
    size_t record;
    bool operator==(const RecordTask&) const = default;
};

// The records a parallel read visits, in chain order; with a record-tag set, records whose header
// tag is not in it are dropped after reading only their 56-byte header.
std::vector<RecordTask> build_tasks(const Chain& chain);

// A task's record, loaded for a range read, and its events [begin, end) in the range.
struct RecordInRange {
    LoadedRecord record;
    uint32_t begin;
    uint32_t end;
};

// Loads the record of `task` when one of its events lies in `range` (every event does without a
// range); none, without reading anything, otherwise. A record holding fewer events than the
// file's index gives it is refused. Errors are not located.
Result<std::optional<RecordInRange>> load_record_in_range(const Chain& chain, RecordTask task,
                                                          const std::optional<EventRange>& range,
                                                          RecordScratch& scratch);

// The chain's filter when it restricts anything, else null.
const Filter* active_filter(const Chain& chain);

}  // namespace brevla

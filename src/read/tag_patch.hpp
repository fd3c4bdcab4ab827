// In-place event tag patching: overwriting `EH_TAG` of chosen events of uncompressed standard
// records directly in their files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "file/read_at.hpp"

namespace brevla {

class Chain;

// A global event number of a chain and the tag to give it.
struct TagUpdate {
    uint64_t entry;
    uint32_t tag;
};

// One pending write: the event's index within the record at `record_offset` of file `file`.
struct TagPatch {
    uint64_t file;
    uint64_t record_offset;
    uint32_t event;
    uint32_t tag;
};

// What a patch needs to know of one uncompressed record on disk.
struct RecordLayout {
    // 0, then the running sums of the index array's entries (saturating at 2^32 - 1): one entry
    // more than the index has.
    std::vector<uint32_t> starts;
    // The first event's offset from the record's start: header, index array, user header and its
    // padding.
    uint64_t data_start;
    // The record's byte order, in which its index is read and its tags are written.
    bool big_endian = false;
    // The record's length from its header: no event it indexes may run past it.
    uint64_t record_length = 0;
};

// Reads the header and index array of the record at `record_offset`. A record that is not stored
// with `Compression::None` is `InPlaceTagUnsupported`; read failures are `Io`, other errors are
// located at the record.
Result<RecordLayout> read_record_layout(const ReadAt& file, uint64_t record_offset);

// The start of event `event` relative to its record; an index past the record's index entries, or
// an event that runs past the record's end, is `CorruptRecord` with offset 0.
Result<uint64_t> event_start_in_record(const RecordLayout& layout, uint32_t event);

// Overwrites `EH_TAG` of each update's event in its file, in order (an entry given twice ends with
// the later tag), in the byte order of its record. Every check (entry range, opening for writing,
// record layout, event index within its record, an event long enough for its header, the "EVNT"
// magic) runs before the first write, so a failing check leaves every file
// unchanged; only a failing write can leave earlier patches written. The chain's cached records
// keep the old tags.
Status patch_event_tags(const Chain& chain, std::span<const TagUpdate> updates);

}  // namespace brevla

// What a read of a chain needs from files whose bytes are fetched from elsewhere: the ranges to
// fetch before the read runs, found from the record index and the bytes held so far.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "file/fetched_file.hpp"
#include "read/columns.hpp"
#include "read/filter.hpp"

namespace brevla {

class Chain;

// The records a read touches: those of the events in `range` (all without one), or of `entries`.
struct RecordSpan {
    std::optional<EventRange> range;
    std::span<const uint64_t> entries;
};

// How ranges are joined into requests: ranges less than `gap` bytes apart become one, up to
// `max_length` bytes.
struct Coalescing {
    uint64_t gap = 32 * 1024;
    uint64_t max_length = 10 * 1024 * 1024;
};

// The ranges one fetched file of the chain needs; local files need none.
struct FileFetch {
    size_t file;
    std::vector<ByteRange> ranges;
};

// The ranges of the chain's fetched files that a read of `selection` (whole events without one)
// over `span` needs and they do not hold yet, joined by `coalescing`. An empty selection needs
// the records' headers alone (what the chain tells of its records' codes). A standard or by-bank
// record is needed whole; a per-column record first as far as its directory (while its length is
// unknown, as far as the file's first record's directory with room to spare, or its section head
// alone, which gives it), then the stored streams of the selected columns: two rounds, the
// second fetching no byte the read does not use. Earlier records' headers are
// needed too, since a record is read only after the index's numbering of every record before it is
// checked. A read fetches what this names until it names nothing; whatever the plan misses, the
// read reports as missing.
Result<std::vector<FileFetch>> plan_fetch(const Chain& chain, const Selection* selection,
                                          const RecordSpan& span, const Coalescing& coalescing);

}  // namespace brevla

// Per kept event: its `EH_TAG`, read from event headers or record directories, and its global
// event number.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "read/filter.hpp"

namespace brevla {

class Chain;

// The tag of every event of `chain` in `range` (all events without one) that its filter keeps,
// aligned with what `read_columns` returns for the same range. Columnar records give their tags
// from the directory, so no bank is decompressed. `threads` as for `read_columns`; errors are
// returned as produced, without the record's offset or the file's path.
Result<std::vector<uint32_t>> event_tags(const Chain& chain, const std::optional<EventRange>& range,
                                         uint64_t threads);

// The global number of every event of `chain` in `range` that its filter keeps, aligned with
// `event_tags` and `read_columns`: where a filtered chain's events are in the whole chain.
Result<std::vector<uint64_t>> event_entries(const Chain& chain,
                                            const std::optional<EventRange>& range,
                                            uint64_t threads);

}  // namespace brevla

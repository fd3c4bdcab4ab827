// Composite bank columns: one array per positional field of a composite bank over a chain's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "read/columns.hpp"
#include "read/filter.hpp"

namespace brevla {

class Chain;

struct CompositeColumns {
    // One more entry than events considered; event i's rows are [row_offsets[i], row_offsets[i+1]).
    std::vector<int64_t> row_offsets;
    // One per field of the first composite found, typed by that field; none when no event has it.
    std::vector<ColumnData> columns;
};

// A composite bank by name, looked up in each event's dictionary, or by (group, item), for the
// composites that files written elsewhere carry without a dictionary entry.
using CompositeBank = std::variant<std::string_view, BankId>;

// The composite bank `bank` of the events the chain yields (after its filter), at positions
// [start, stop) of that sequence. Later composites whose format differs are converted field by
// field to the first one's column types. Runs on the calling thread, event by event.
Result<CompositeColumns> composite_columns(const Chain& chain, CompositeBank bank,
                                           std::optional<uint64_t> start,
                                           std::optional<uint64_t> stop);

}  // namespace brevla

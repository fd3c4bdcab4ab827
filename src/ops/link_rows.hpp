// The rows of one bank linked to the rows of another through an index column, event by event:
// the index arrays that nest one bank's rows under the other's, in both directions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla::ops {

// The linking bank's index column: each row names a row of the target bank in the same event,
// counted from that event's first target row. `bank` and `column` name it in messages.
struct IndexColumn {
    std::string bank;
    std::string column;
    DataType type;  // an integer type
    Bytes values;   // one value per row, every event's rows back to back
};

// Which directions to build; a direction not asked for stays empty.
struct LinkParts {
    bool forward = true;
    bool reverse = true;
};

// Index arrays over the two banks' rows, each held as int64 values in a `RawBuffer` (the
// extension hands them to NumPy as they are).
struct LinkedRows {
    // Per target row (target rows + 1 offsets), the linking rows that name it, in row order.
    RawBuffer forward_offsets;
    RawBuffer forward_rows;
    // Per linking row (rows + 1 offsets), the target row it names: one, or none when its index is
    // negative or past its event's target rows.
    RawBuffer reverse_offsets;
    RawBuffer reverse_rows;
    // Rows that name no target row.
    uint64_t unlinked = 0;
};

// Links the rows of a bank (`offsets`: events + 1 row offsets from 0, `index` one value per row)
// to the rows of a target bank over the same events (`target_offsets`). Every pass is linear in
// rows and events, over blocks of events on `threads` (0: the process-wide pool, 1: the calling
// thread, N: a pool of N). `InvalidArgument` when the offsets do not cover the same events, start
// at 0 and never decrease, or the index does not hold one value per row; `TypeMismatch` for an
// index of floating-point values.
Result<LinkedRows> link_rows(std::span<const int64_t> offsets, const IndexColumn& index,
                             std::span<const int64_t> target_offsets, LinkParts parts,
                             uint64_t threads);

}  // namespace brevla::ops

// A batch of events given as columns, checked whole against the declared schemas before its first
// event is written, then assembled event by event into the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "ops/declarations.hpp"
#include "read/iter.hpp"
#include "write/writer.hpp"

namespace brevla::ops {

// One column of a batch as given: its name, its element type (none when the values are not an
// array of a column type), and its values, every event's rows back to back.
struct ColumnInput {
    std::string name;
    std::optional<DataType> type;
    Bytes values;
};

// One bank of a batch: row offsets per event (events + 1 of them) and the columns given; columns
// left out are written as zeros.
struct BankInput {
    std::string name;
    std::span<const int64_t> offsets;
    std::vector<ColumnInput> columns;
};

// How the events of a batch are made.
struct BatchOptions {
    // One tag per event, replacing the copied source tag in decorate mode; 0 otherwise.
    std::optional<std::span<const uint32_t>> tags;
    // Leave a bank out of the events where it has no rows, as files written elsewhere do.
    bool skip_empty = false;
};

// Every check that needs no source event: banks declared, offsets, event counts, columns and
// their types and value counts, one bank per (group, item) and none of a decorate source's,
// tags, and every bank and event within the sizes a file can store. The first fault, in the
// order banks and columns are given, is the error. The checked batch views the input, a column
// given twice by its last values, and holds the options' tags and `skip_empty`.
Result<CheckedBatch> check_batch(const Declarations& declarations, std::span<const BankInput> banks,
                                 const BatchOptions& options);

// Appends the batch's events, given to the writer as columns. In decorate mode each event is laid
// out whole instead, the next `source` event's banks first, in a record of the source event's
// record tag, and tagged with the source event's tag unless the batch has tags. An error stops the
// batch where it happened.
Status append_batch(Writer& writer, const CheckedBatch& checked, ChainEventIter* source);

}  // namespace brevla::ops

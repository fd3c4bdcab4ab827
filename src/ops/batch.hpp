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

struct CheckedBank {
    const Schema* schema;
    std::span<const int64_t> offsets;
    std::vector<std::pair<uint16_t, Bytes>> columns;  // schema column index, values
};

struct CheckedBatch {
    uint64_t events = 0;
    std::vector<CheckedBank> banks;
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
// order banks and columns are given, is the error; the checked batch views the input.
Result<CheckedBatch> check_batch(const Declarations& declarations, std::span<const BankInput> banks,
                                 const BatchOptions& options);

// Appends the batch's events: in decorate mode each starts with the next `source` event's banks.
// An error stops the batch where it happened.
Status append_batch(Writer& writer, const CheckedBatch& batch, const BatchOptions& options,
                    ChainEventIter* source);

}  // namespace brevla::ops

// Test fixtures: the same events laid out as a standard, a by-bank or a per-column record.
#pragma once

#include <cstdint>
#include <vector>

#include "support/columnar_bytes.hpp"
#include "support/file_bytes.hpp"

namespace brevla::testing {

// The banks of `event` as a columnar record stores them: little-endian data bytes per bank.
EventBanks event_banks(const Event& event);

// A record of `events` compressed with record code `code`, whose layout the code names: codes 0-4
// give a standard record, 5, 6, 9, 11 and 13 a by-bank record, 7, 8, 10, 12 and 14 a per-column
// record that stores the banks of `splits` one stream per column.
Record layout_record(const std::vector<Event>& events, uint8_t code,
                     const std::vector<ColumnSplit>& splits = {}, uint64_t record_tag = 0);

}  // namespace brevla::testing

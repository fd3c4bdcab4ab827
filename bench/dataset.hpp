// The realistic dataset the read and write benchmarks share: CLAS12-like particle, calorimeter and
// track banks with physical-looking values, generated event by event, and their timing helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/dict.hpp"
#include "support/columnar_bytes.hpp"
#include "support/file_bytes.hpp"
#include "write/writer.hpp"

namespace brevla::bench {

// The schema texts of the dataset's banks, in order: REC::Particle (12 columns), REC::Calorimeter
// (25), REC::Track (14).
std::vector<std::string> dataset_schemas();
// Splits of every bank into its columns, for per-column fixtures.
std::vector<testing::ColumnSplit> dataset_splits();

// Event `e`: each bank with 0 to its maximum rows, absent when it has none; column-major data.
// The same `e` always gives the same event.
testing::EventBanks make_event(uint64_t e);
// The same event as a standard-form fixture event.
testing::Event standard_event(const testing::EventBanks& banks);
// Its size in standard form.
uint64_t event_size(const testing::EventBanks& event);

// Every event in standard form, back to back.
struct Events {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> lengths;
};
// Events 0 to count - 1 in standard form.
Events make_events(uint64_t count);
// Hands every event to `writer` as it is, in order.
Status append_events(Writer& writer, const Events& events);
// The dictionary of the dataset's banks.
Dict dataset_dict();

// The two banks of the shared sample files, `bench::hits` (200,2) and `bench::tracks` (200,3), six
// columns each, with the samples' values: events of about 256 bytes, which LZ4 compresses about
// twofold, the size and the ratio of the standard files that exist.
std::vector<std::string> sample_schemas();
Dict sample_dict();
// Appends event `e` of those banks to `out` in standard form; tracks is absent when it has no rows.
void append_sample_event(uint64_t e, std::vector<uint8_t>& out);

// Monotonic wall time, and the calling thread's CPU time (kernel time included): on a shared
// machine, time spent descheduled is not the measured code's.
double wall_now();
double thread_now();
// CPU time of every thread of the process.
double process_now();
double median(std::vector<double> v);

}  // namespace brevla::bench

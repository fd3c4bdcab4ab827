// Filtering columnar records on their directory alone against decompressing them whole, for a
// by-bank and a per-column record of 10,000 events with 10 banks (LZ4 high compression).
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "support/columnar_bytes.hpp"
#include "wire/by_bank.hpp"
#include "wire/per_column.hpp"

namespace {

using namespace brevla;
using testing::Buffer;
using testing::EventBanks;

constexpr uint32_t kEvents = 10000;
constexpr int kRepetitions = 15;
constexpr uint8_t kByBankLz4Hc = 6;
constexpr uint8_t kPerColumnLz4Hc = 7;

// CPU time of this thread: the machine is shared, and time spent descheduled is not ours.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `prepare` runs untimed before each timed `run`.
double median_seconds(const std::function<void()>& prepare, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < kRepetitions; ++i) {
        prepare();
        const double start = thread_seconds();
        run();
        times.push_back(thread_seconds() - start);
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// One bank as reconstruction writes it: its column widths, mean rows per event and how often
// an event carries it.
struct BankShape {
    uint16_t group;
    uint8_t item;
    std::vector<uint32_t> widths;
    double mean_rows;
    double presence;
};

// Ten banks of a CLAS12-like reconstructed event; the forward tagger is the rare one filters ask
// for.
const std::vector<BankShape> kShapes{
    {300, 31, {4, 4, 4, 4, 4, 4, 4, 4, 1, 4, 4, 2}, 6, 1.0},                // particles
    {300, 32, {2, 2, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2}, 10, 0.95},  // calorimeter hits
    {300, 33, {2, 2, 1, 1, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4}, 5, 0.9},          // scintillator hits
    {300, 34, {2, 2, 1, 1, 4, 4, 4, 4, 4, 4, 4, 2}, 2, 0.7},                // cherenkov hits
    {300, 36, {2, 2, 1, 1, 2, 4, 4, 4, 4, 4, 1, 4}, 3, 0.9},                // tracks
    {300, 37, {2, 2, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4}, 30, 0.95},              // trajectories
    {300, 40, {4, 4, 4, 4, 4, 8, 4, 4, 4, 4, 4, 2}, 1, 1.0},                // event header
    {300, 41, {2, 2, 1, 4, 4, 4, 4, 4, 4, 4, 4}, 1, 0.1},                   // forward tagger
    {320, 11, {4, 4, 8, 8, 8, 1, 1, 4, 4}, 1, 1.0},                         // run config
    {400, 1, {4, 4, 4, 4, 4, 4, 4, 4, 4}, 3, 0.5},                          // generated particles
};
constexpr size_t kRareBank = 7;

// Column-major rows: small integers in narrow columns, physics-like floats in 4-byte ones and
// slowly rising counters in 8-byte ones.
Buffer bank_rows(const BankShape& shape, uint32_t rows, uint32_t event, std::mt19937& rng) {
    std::normal_distribution<float> value(0.0F, 2.5F);
    std::uniform_int_distribution<int> small(0, 40);
    Buffer out;
    for (const uint32_t width : shape.widths) {
        for (uint32_t r = 0; r < rows; ++r) {
            uint64_t v = 0;
            if (width == 4) {
                const float f = std::round(value(rng) * 1000.0F) / 1000.0F;
                std::memcpy(&v, &f, 4);
            } else if (width == 8) {
                v = 1700000000000ULL + uint64_t{event} * 4000 + r;
            } else {
                v = static_cast<uint64_t>(small(rng));
            }
            for (uint32_t b = 0; b < width; ++b)
                out.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
    }
    return out;
}

std::vector<EventBanks> make_events() {
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<EventBanks> events(kEvents);
    for (uint32_t e = 0; e < kEvents; ++e) {
        events[e].tag = unit(rng) < 0.2 ? 0x4 : 0x1;
        for (const BankShape& shape : kShapes) {
            if (unit(rng) >= shape.presence) continue;
            std::poisson_distribution<uint32_t> rows(shape.mean_rows);
            const uint32_t n = std::max<uint32_t>(1, rows(rng));
            events[e].banks.push_back(
                {shape.group, shape.item, testing::kBankType, 0, bank_rows(shape, n, e, rng)});
        }
    }
    return events;
}

// Events carrying the rare bank, plus events with tag bit 2: the filter a skim asks first.
template <typename Record>
uint64_t filter(const Record& record) {
    const auto rare = record.find_bank(kShapes[kRareBank].group, kShapes[kRareBank].item);
    uint64_t hits = 0;
    for (uint32_t e = 0; e < record.event_count(); ++e) {
        if (rare && record.has_bank(e, *rare)) ++hits;
        if (record.event_tag(e) & 0x4) ++hits;
    }
    return hits;
}

volatile uint64_t g_sink = 0;

template <typename Record>
void decode_all(const Record& record);

template <>
void decode_all(const ByBankRecord& r) {
    for (uint32_t b = 0; b < r.bank_count(); ++b) {
        auto stream = r.bank_stream(b);
        if (!stream) std::abort();
        g_sink = g_sink + stream->size();
    }
}

template <>
void decode_all(const PerColumnRecord& r) {
    for (uint32_t b = 0; b < r.bank_count(); ++b) {
        for (uint32_t j = 0; j < r.stream_table()[b + 1] - r.stream_table()[b]; ++j) {
            auto stream = r.column_stream(b, j);
            if (!stream) std::abort();
            g_sink = g_sink + stream->size();
        }
    }
}

template <typename Record>
Record parse_or_die(const Buffer& bytes, Buffer* owned) {
    auto r = owned != nullptr ? Record::parse_owned(std::move(*owned)) : Record::parse(bytes);
    if (!r) std::abort();
    return std::move(*r);
}

// Times both tasks on records parsed in place (the caller's buffer taken over) and on records
// that copy their section.
template <typename Record>
void measure(const char* layout, const Buffer& bytes) {
    for (const bool in_place : {true, false}) {
        Buffer owned;
        const auto prepare = [&] {
            if (in_place) owned = bytes;
        };
        Buffer* source = in_place ? &owned : nullptr;
        const double directory = median_seconds(
            prepare, [&] { g_sink = g_sink + filter(parse_or_die<Record>(bytes, source)); });
        const double whole =
            median_seconds(prepare, [&] { decode_all(parse_or_die<Record>(bytes, source)); });
        std::printf(
            "%-10s %-9s  directory+filters %9.1f us   decompress all %9.1f us   ratio "
            "%6.1fx\n",
            layout, in_place ? "in place" : "copied", directory * 1e6, whole * 1e6,
            whole / directory);
    }
}

}  // namespace

int main() {
    const std::vector<EventBanks> events = make_events();
    std::vector<testing::ColumnSplit> splits;
    for (const BankShape& shape : kShapes)
        splits.push_back({shape.group, shape.item, shape.widths});
    const Buffer by_bank = testing::by_bank_tables(events, kByBankLz4Hc).record();
    const Buffer per_column = testing::per_column_tables(events, kPerColumnLz4Hc, splits).record();

    std::printf("columnar_bench: %u events, %zu banks, LZ4 HC; median thread CPU time of %d runs\n",
                kEvents, kShapes.size(), kRepetitions);
    std::printf("records: by-bank %.1f KiB, per-column %.1f KiB\n",
                static_cast<double>(by_bank.size()) / 1024.0,
                static_cast<double>(per_column.size()) / 1024.0);
    std::printf(
        "directory+filters = parse + events with the rare bank + events with a tag bit\n"
        "decompress all    = parse + decode every stream of the record\n\n");
    measure<ByBankRecord>("by-bank", by_bank);
    measure<PerColumnRecord>("per-column", per_column);
    return 0;
}

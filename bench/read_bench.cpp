// Reading a realistic file laid out in the standard LZ4 layout and in the per-column LZ4 HC layout:
// columnar reads on one thread and on the process-wide pool, and whole-event iteration, each
// printed beside its floor, the bare LZ4 decompression on one thread of exactly the compressed
// bytes that read needs.
//
// Usage: read_bench [events] (default 240000, about 330 MB of events). The files are written to the
// system's temporary directory and removed at the end; they stay in the page cache, so the disk is
// not measured.
#include <lz4.h>
#include <time.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read/chain.hpp"
#include "support/columnar_bytes.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record_header.hpp"

namespace {

using namespace brevla;
using testing::Buffer;

constexpr int kRepetitions = 7;
constexpr uint8_t kStandardLz4 = 1;
constexpr uint8_t kPerColumnLz4Hc = 7;
// The writer's record budgets for these two settings.
constexpr uint64_t kStandardRecordBytes = 8 << 20;
constexpr uint64_t kPerColumnRecordBytes = 32 << 20;

// A small, fast generator, seeded per event so that both layouts get the same events.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double gauss() {
        return std::sqrt(-2.0 * std::log(1.0 - unit())) * std::cos(6.283185307 * unit());
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// How a column's values are drawn: from a list, uniformly, from a normal or an exponential law.
enum class Law { Choice, Uniform, Normal, Exponential, RowIndex };

struct ColumnSpec {
    const char* name;
    char type;  // B S I F
    Law law;
    double a;
    double b;
    std::vector<int> choices = {};
};

struct BankSpec {
    const char* name;
    uint16_t group;
    uint8_t item;
    int max_rows;
    std::vector<ColumnSpec> columns;
};

const std::vector<BankSpec> kBanks = {
    {"REC::Particle",
     300,
     1,
     20,
     {{"pid", 'I', Law::Choice, 0, 0, {11, -11, 211, -211, 211, 321, 2212, 2112, 22, 22, 0, 45}},
      {"px", 'F', Law::Normal, 0, 0.45},
      {"py", 'F', Law::Normal, 0, 0.45},
      {"pz", 'F', Law::Exponential, 1.8, 0},
      {"vx", 'F', Law::Normal, 0, 0.02},
      {"vy", 'F', Law::Normal, 0, 0.02},
      {"vz", 'F', Law::Normal, -3, 2.5},
      {"vt", 'F', Law::Normal, 124.25, 0.6},
      {"charge", 'B', Law::Choice, 0, 0, {-1, 0, 1, 1}},
      {"beta", 'F', Law::Uniform, 0.25, 1.0},
      {"chi2pid", 'F', Law::Normal, 0, 2},
      {"status", 'S', Law::Choice, 0, 0, {2000, 2100, 2110, 4000, 4100, 1000}}}},
    {"REC::Calorimeter",
     300,
     2,
     20,
     {{"index", 'S', Law::RowIndex, 0, 0},
      {"pindex", 'S', Law::Uniform, 0, 12},
      {"detector", 'B', Law::Choice, 0, 0, {7}},
      {"sector", 'B', Law::Uniform, 1, 7},
      {"layer", 'B', Law::Choice, 0, 0, {1, 4, 7}},
      {"energy", 'F', Law::Exponential, 0.25, 0},
      {"time", 'F', Law::Normal, 150, 25},
      {"path", 'F', Law::Normal, 720, 15},
      {"chi2", 'F', Law::Exponential, 1.5, 0},
      {"x", 'F', Law::Normal, 0, 180},
      {"y", 'F', Law::Normal, 0, 180},
      {"z", 'F', Law::Normal, 700, 40},
      {"hx", 'F', Law::Normal, 0, 180},
      {"hy", 'F', Law::Normal, 0, 180},
      {"hz", 'F', Law::Normal, 700, 40},
      {"lu", 'F', Law::Uniform, 0, 420},
      {"lv", 'F', Law::Uniform, 0, 420},
      {"lw", 'F', Law::Uniform, 0, 420},
      {"du", 'F', Law::Uniform, 4, 40},
      {"dv", 'F', Law::Uniform, 4, 40},
      {"dw", 'F', Law::Uniform, 4, 40},
      {"m2u", 'F', Law::Exponential, 20, 0},
      {"m2v", 'F', Law::Exponential, 20, 0},
      {"m2w", 'F', Law::Exponential, 20, 0},
      {"status", 'S', Law::Choice, 0, 0, {0, 0, 1, 16}}}},
    {"REC::Track",
     300,
     3,
     6,
     {{"index", 'S', Law::RowIndex, 0, 0},
      {"pindex", 'S', Law::Uniform, 0, 12},
      {"detector", 'B', Law::Choice, 0, 0, {6}},
      {"sector", 'B', Law::Uniform, 1, 7},
      {"status", 'S', Law::Choice, 0, 0, {-1, 1, 100, 101}},
      {"q", 'B', Law::Choice, 0, 0, {-1, 1}},
      {"chi2", 'F', Law::Exponential, 30, 0},
      {"NDF", 'S', Law::Uniform, 10, 40},
      {"px_nomm", 'F', Law::Normal, 0, 0.45},
      {"py_nomm", 'F', Law::Normal, 0, 0.45},
      {"pz_nomm", 'F', Law::Exponential, 1.8, 0},
      {"vx_nomm", 'F', Law::Normal, 0, 0.02},
      {"vy_nomm", 'F', Law::Normal, 0, 0.02},
      {"vz_nomm", 'F', Law::Normal, -3, 2.5}}},
};

uint32_t width_of(char type) {
    return type == 'B' ? 1 : type == 'S' ? 2 : 4;
}

std::string schema_text(const BankSpec& bank) {
    std::string text = std::string("{") + bank.name + "/" + std::to_string(bank.group) + "/" +
                       std::to_string(bank.item) + "}{";
    for (size_t c = 0; c < bank.columns.size(); ++c) {
        if (c > 0) text += ",";
        text += std::string(bank.columns[c].name) + "/" + bank.columns[c].type;
    }
    return text + "}";
}

void put(Buffer& out, const ColumnSpec& column, double value) {
    uint8_t bytes[4];
    if (column.type == 'F') {
        // Reconstructed quantities carry the few significant digits their detectors resolve, not
        // a random mantissa.
        const float f = static_cast<float>(std::round(value * 1e3) / 1e3);
        std::memcpy(bytes, &f, 4);
    } else {
        const auto v = static_cast<int32_t>(std::lround(value));
        std::memcpy(bytes, &v, 4);
    }
    out.insert(out.end(), bytes, bytes + width_of(column.type));
}

// Event `e`: each bank with 0 to its maximum rows, absent when it has none; column-major data.
testing::EventBanks make_event(uint64_t e) {
    Random rng{e * 0x2545F4914F6CDD1DULL + 7};
    testing::EventBanks event{rng.below(10) == 0 ? 1u : 0u, {}};
    for (const BankSpec& bank : kBanks) {
        const int rows = rng.below(bank.max_rows + 1);
        if (rows == 0) continue;
        Buffer data;
        for (const ColumnSpec& column : bank.columns) {
            for (int r = 0; r < rows; ++r) {
                double v = 0;
                switch (column.law) {
                    case Law::Choice:
                        v = column.choices[static_cast<size_t>(
                            rng.below(static_cast<int>(column.choices.size())))];
                        break;
                    case Law::Uniform:
                        v = column.a + (column.b - column.a) * rng.unit();
                        if (column.type != 'F') v = std::floor(v);
                        break;
                    case Law::Normal:
                        v = column.a + column.b * rng.gauss();
                        break;
                    case Law::Exponential:
                        v = -column.a * std::log(1.0 - rng.unit());
                        break;
                    case Law::RowIndex:
                        v = r;
                        break;
                }
                put(data, column, v);
            }
        }
        event.banks.push_back({bank.group, bank.item, testing::kBankType, 0, std::move(data)});
    }
    return event;
}

testing::Event standard_event(const testing::EventBanks& banks) {
    testing::Event event;
    event.tag = banks.tag;
    for (const testing::BankBytes& bank : banks.banks) {
        testing::Block block(bank.group, bank.item);
        block.data.emplace_back(bank.data);
        event.blocks.push_back(std::move(block));
    }
    return event;
}

// Compressed bytes and the length they decode to.
struct Packed {
    Buffer bytes;
    uint32_t length;
};

// What a read decompresses in one record of each file.
struct Floors {
    std::vector<Packed> standard;       // every record's payload
    std::vector<Packed> directories;    // every per-column record's directory
    std::vector<Packed> two_columns;    // px and py of REC::Particle
    std::vector<Packed> particle_bank;  // every column of REC::Particle
    std::vector<Packed> every_stream;   // everything a rebuilt event needs
};

struct Files {
    Buffer standard;
    Buffer per_column;
    uint64_t event_bytes = 0;
    Floors floors;
};

uint64_t event_size(const testing::EventBanks& event) {
    uint64_t n = 16;
    for (const auto& bank : event.banks)
        n += 8 + bank.data.size();
    return n;
}

Files make_files(uint64_t events) {
    Files files;
    std::vector<std::string> schemas;
    std::vector<testing::ColumnSplit> splits;
    for (const BankSpec& bank : kBanks) {
        schemas.push_back(schema_text(bank));
        std::vector<uint32_t> widths;
        for (const ColumnSpec& column : bank.columns)
            widths.push_back(width_of(column.type));
        splits.push_back({bank.group, bank.item, widths});
    }
    testing::File standard;
    testing::File per_column;
    standard.dictionary = per_column.dictionary = testing::dictionary_record(schemas);

    std::vector<testing::Event> pending_standard;
    std::vector<testing::EventBanks> pending_columns;
    uint64_t standard_bytes = 0;
    uint64_t column_bytes = 0;
    const auto cut_standard = [&] {
        testing::Record record(std::move(pending_standard), kStandardLz4);
        Buffer bytes = record.bytes();
        const auto header = RecordHeader::parse(bytes);
        if (!header) std::abort();
        const uint64_t stored = header->compressed_length - header->compressed_padding;
        files.floors.standard.push_back(
            {Buffer(bytes.begin() + 56, bytes.begin() + 56 + static_cast<ptrdiff_t>(stored)),
             static_cast<uint32_t>(header->uncompressed_length())});
        testing::Record kept;
        kept.stored = std::move(bytes);
        standard.records.push_back(std::move(kept));
        pending_standard.clear();
        standard_bytes = 0;
    };
    const auto cut_columns = [&] {
        const testing::ColumnarTables tables =
            testing::per_column_tables(pending_columns, kPerColumnLz4Hc, splits);
        const Buffer directory = tables.directory();
        files.floors.directories.push_back(
            {tables.packed_directory(), static_cast<uint32_t>(directory.size())});
        // Streams in bank order: REC::Particle's 12 columns come first, px and py are 1 and 2.
        for (size_t s = 0; s < tables.packed.size(); ++s) {
            const Packed packed{tables.packed[s], tables.stream_lengths[s]};
            if (s == 1 || s == 2) files.floors.two_columns.push_back(packed);
            if (s < kBanks[0].columns.size()) files.floors.particle_bank.push_back(packed);
            files.floors.every_stream.push_back(packed);
        }
        testing::Record kept;
        kept.stored = tables.record();
        per_column.records.push_back(std::move(kept));
        pending_columns.clear();
        column_bytes = 0;
    };
    for (uint64_t e = 0; e < events; ++e) {
        testing::EventBanks event = make_event(e);
        const uint64_t size = event_size(event);
        files.event_bytes += size;
        if (!pending_standard.empty() && standard_bytes + size > kStandardRecordBytes) {
            cut_standard();
        }
        if (!pending_columns.empty() && column_bytes + size > kPerColumnRecordBytes) {
            cut_columns();
        }
        standard_bytes += size + 4;
        column_bytes += size;
        pending_standard.push_back(standard_event(event));
        pending_columns.push_back(std::move(event));
    }
    cut_standard();
    cut_columns();
    files.standard = standard.bytes();
    files.per_column = per_column.bytes();
    return files;
}

volatile uint64_t g_sink = 0;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of the calling thread, kernel time included: on a shared machine, time spent
// descheduled is not the reader's.
double thread_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// The bare LZ4 call over `parts`, one block after another into one reused buffer.
std::function<void()> floor_of(std::vector<const std::vector<Packed>*> parts) {
    uint32_t largest = 0;
    for (const auto* part : parts) {
        for (const Packed& p : *part)
            largest = std::max(largest, p.length);
    }
    auto out = std::make_shared<Buffer>(largest);
    return [parts, out] {
        for (const auto* part : parts) {
            for (const Packed& p : *part) {
                const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.bytes.data()),
                                                  reinterpret_cast<char*>(out->data()),
                                                  static_cast<int>(p.bytes.size()),
                                                  static_cast<int>(out->size()));
                if (n != static_cast<int>(p.length)) std::abort();
                g_sink = g_sink + static_cast<uint64_t>(n);
            }
        }
    };
}

Chain open_or_die(const std::filesystem::path& path) {
    auto chain = Chain::from_paths(std::vector<std::filesystem::path>{path});
    if (!chain) {
        std::fprintf(stderr, "read_bench: %s\n", chain.error().message().c_str());
        std::exit(1);
    }
    return std::move(*chain);
}

// A read of a chain with `threads` workers.
using Read = std::function<void(const Chain&, uint64_t threads)>;

Read columns(const Selection& selection) {
    return [selection](const Chain& chain, uint64_t threads) {
        auto result = chain.read_columns(selection, std::nullopt, threads);
        if (!result) {
            std::fprintf(stderr, "read_bench: %s\n", result.error().message().c_str());
            std::exit(1);
        }
        g_sink = g_sink + static_cast<uint64_t>((*result)[0].row_offsets.back());
    };
}

// Every event, in standard form.
uint64_t iterate(const Chain& chain) {
    ChainEventIter iter = chain.events();
    uint64_t count = 0;
    for (;;) {
        auto event = iter.next();
        if (!event) std::exit(1);
        if (!*event) break;
        auto bytes = (*event)->bytes();
        if (!bytes) std::exit(1);
        g_sink = g_sink + bytes->size();
        ++count;
    }
    return count;
}

struct Timing {
    double floor;     // thread CPU time
    double one;       // thread CPU time, threads = 1
    double one_wall;  // wall time, threads = 1
    double pool;      // wall time, threads = 0
};

// The floor, the read on one thread and the read on the process-wide pool, taken in turn so that
// drifts of a shared machine touch all three alike. Each read opens its chain afresh, as a first
// read of a file would.
Timing measure(const std::filesystem::path& path, const std::function<void()>& floor,
               const Read& read, bool pool) {
    std::vector<double> floors, ones, one_walls, pools;
    for (int i = 0; i < kRepetitions; ++i) {
        double start = thread_now();
        floor();
        floors.push_back(thread_now() - start);
        {
            const Chain chain = open_or_die(path);
            start = thread_now();
            const double wall = wall_now();
            read(chain, 1);
            ones.push_back(thread_now() - start);
            one_walls.push_back(wall_now() - wall);
        }
        if (pool) {
            const Chain chain = open_or_die(path);
            start = wall_now();
            read(chain, 0);
            pools.push_back(wall_now() - start);
        }
    }
    return {median(floors), median(ones), median(one_walls), pool ? median(pools) : 0.0};
}

void row(const char* layout, const char* read, const Timing& t) {
    std::printf("%-18s %-24s %9.1f %9.1f %7.2fx", layout, read, t.one * 1e3, t.floor * 1e3,
                t.one / t.floor);
    if (t.pool > 0) {
        std::printf(" %9.1f %8.2fx", t.pool * 1e3, t.one_wall / t.pool);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 240000;
    std::printf("read_bench: laying out %llu events...\n", static_cast<unsigned long long>(events));
    const Files files = make_files(events);
    const testing::ScratchDir dir;
    const std::filesystem::path standard = dir.write("standard_lz4.hipo", files.standard);
    const std::filesystem::path per_column = dir.write("percolumn_lz4hc.hipo", files.per_column);
    std::printf(
        "events %.1f MB; standard LZ4 file %.1f MB in %zu records; per-column LZ4 HC file %.1f "
        "MB in %zu records\n",
        static_cast<double>(files.event_bytes) / 1e6,
        static_cast<double>(files.standard.size()) / 1e6, files.floors.standard.size(),
        static_cast<double>(files.per_column.size()) / 1e6, files.floors.directories.size());
    std::printf(
        "medians of %d runs taken in turn; ms = thread CPU time on one thread (threads=1); floor = "
        "bare LZ4_decompress_safe, one thread, of the compressed bytes the read needs (per-column: "
        "its directories and streams); pool = wall time with threads=0, and its speed-up over "
        "threads=1 in wall time\n\n",
        kRepetitions);
    std::printf("%-18s %-24s %9s %9s %8s %9s %9s\n", "layout", "read", "ms", "floor ms", "ratio",
                "pool ms", "speed-up");

    const Selection two = {{"REC::Particle", {"px", "py"}}};
    const Selection bank = {{"REC::Particle", {}}};
    const auto floor_standard = floor_of({&files.floors.standard});
    const Timing std_two = measure(standard, floor_standard, columns(two), true);
    row("standard lz4", "REC::Particle px,py", std_two);
    row("standard lz4", "REC::Particle, 12 cols",
        measure(standard, floor_standard, columns(bank), true));
    const Timing pc_two =
        measure(per_column, floor_of({&files.floors.directories, &files.floors.two_columns}),
                columns(two), true);
    row("per-column lz4hc", "REC::Particle px,py", pc_two);
    row("per-column lz4hc", "REC::Particle, 12 cols",
        measure(per_column, floor_of({&files.floors.directories, &files.floors.particle_bank}),
                columns(bank), true));

    uint64_t count = 0;
    const Read walk = [&](const Chain& chain, uint64_t) { count = iterate(chain); };
    const Timing std_events = measure(standard, floor_standard, walk, false);
    row("standard lz4", "events, bytes", std_events);
    const Timing pc_events = measure(
        per_column, floor_of({&files.floors.directories, &files.floors.every_stream}), walk, false);
    row("per-column lz4hc", "events, rebuilt bytes", pc_events);
    std::printf("\nevents/s: standard %.0f, per-column %.0f (thread CPU time)\n",
                static_cast<double>(count) / std_events.one,
                static_cast<double>(count) / pc_events.one);
    std::printf("per-column against standard, px,py on one thread: %.2fx faster\n",
                std_two.one / pc_two.one);
    return 0;
}

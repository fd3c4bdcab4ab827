// Reading a realistic file laid out in the standard LZ4 layout and in the per-column LZ4 HC layout:
// columnar reads on one thread and on the process-wide pool, and whole-event iteration, each
// printed beside its floor, the bare LZ4 decompression on one thread of exactly the compressed
// bytes that read needs.
//
// Usage: read_bench [events] (default 240000, about 330 MB of events). The files are written to the
// system's temporary directory and removed at the end; they stay in the page cache, so the disk is
// not measured.
#include <lz4.h>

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

constexpr int kRepetitions = 5;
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

// `prepare` runs untimed before each timed `run`.
double median_seconds(
    const std::function<void()>& run, const std::function<void()>& prepare = [] {}) {
    std::vector<double> times;
    for (int i = 0; i < kRepetitions; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

volatile uint64_t g_sink = 0;

// The bare LZ4 call over `packed`, one block after another into one reused buffer.
double floor_seconds(std::initializer_list<const std::vector<Packed>*> parts) {
    uint32_t largest = 0;
    for (const auto* part : parts) {
        for (const Packed& p : *part)
            largest = std::max(largest, p.length);
    }
    Buffer out(largest);
    return median_seconds([&] {
        for (const auto* part : parts) {
            for (const Packed& p : *part) {
                const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.bytes.data()),
                                                  reinterpret_cast<char*>(out.data()),
                                                  static_cast<int>(p.bytes.size()),
                                                  static_cast<int>(out.size()));
                if (n != static_cast<int>(p.length)) std::abort();
                g_sink = g_sink + static_cast<uint64_t>(n);
            }
        }
    });
}

Chain open_or_die(const std::filesystem::path& path) {
    auto chain = Chain::from_paths(std::vector<std::filesystem::path>{path});
    if (!chain) {
        std::fprintf(stderr, "read_bench: %s\n", chain.error().message().c_str());
        std::exit(1);
    }
    return std::move(*chain);
}

// Each run reads a freshly opened chain, as a first read of a file would.
double read_seconds(const std::filesystem::path& path, const Selection& selection,
                    uint64_t threads) {
    std::optional<Chain> chain;
    return median_seconds(
        [&] {
            auto result = chain->read_columns(selection, std::nullopt, threads);
            if (!result) {
                std::fprintf(stderr, "read_bench: %s\n", result.error().message().c_str());
                std::exit(1);
            }
            g_sink = g_sink + static_cast<uint64_t>((*result)[0].row_offsets.back());
        },
        [&] { chain.emplace(open_or_die(path)); });
}

double events_seconds(const std::filesystem::path& path, uint64_t& count) {
    std::optional<Chain> chain;
    return median_seconds(
        [&] {
            ChainEventIter iter = chain->events();
            count = 0;
            for (;;) {
                auto event = iter.next();
                if (!event) std::exit(1);
                if (!*event) break;
                auto bytes = (*event)->bytes();
                if (!bytes) std::exit(1);
                g_sink = g_sink + bytes->size();
                ++count;
            }
        },
        [&] { chain.emplace(open_or_die(path)); });
}

void row(const char* layout, const char* read, const char* threads, double seconds, double floor) {
    std::printf("%-22s %-28s %-8s %9.1f %9.1f %7.2fx\n", layout, read, threads, seconds * 1e3,
                floor * 1e3, seconds / floor);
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
        "median wall time of %d runs; floor = bare LZ4_decompress_safe, one thread, of the "
        "compressed bytes the read needs (per-column: its directories and streams)\n\n",
        kRepetitions);
    std::printf("%-22s %-28s %-8s %9s %9s %8s\n", "layout", "read", "threads", "ms", "floor ms",
                "ratio");

    const Selection two = {{"REC::Particle", {"px", "py"}}};
    const Selection bank = {{"REC::Particle", {}}};
    const double floor_standard = floor_seconds({&files.floors.standard});
    const double floor_two = floor_seconds({&files.floors.directories, &files.floors.two_columns});
    const double floor_bank =
        floor_seconds({&files.floors.directories, &files.floors.particle_bank});
    const double floor_all = floor_seconds({&files.floors.directories, &files.floors.every_stream});

    const double std_two_1 = read_seconds(standard, two, 1);
    const double std_two_0 = read_seconds(standard, two, 0);
    const double std_bank_1 = read_seconds(standard, bank, 1);
    const double std_bank_0 = read_seconds(standard, bank, 0);
    row("standard lz4", "REC::Particle px,py", "1", std_two_1, floor_standard);
    row("standard lz4", "REC::Particle px,py", "0", std_two_0, floor_standard);
    row("standard lz4", "REC::Particle (12 cols)", "1", std_bank_1, floor_standard);
    row("standard lz4", "REC::Particle (12 cols)", "0", std_bank_0, floor_standard);

    const double pc_two_1 = read_seconds(per_column, two, 1);
    const double pc_two_0 = read_seconds(per_column, two, 0);
    const double pc_bank_1 = read_seconds(per_column, bank, 1);
    const double pc_bank_0 = read_seconds(per_column, bank, 0);
    row("per-column lz4hc", "REC::Particle px,py", "1", pc_two_1, floor_two);
    row("per-column lz4hc", "REC::Particle px,py", "0", pc_two_0, floor_two);
    row("per-column lz4hc", "REC::Particle (12 cols)", "1", pc_bank_1, floor_bank);
    row("per-column lz4hc", "REC::Particle (12 cols)", "0", pc_bank_0, floor_bank);

    uint64_t count = 0;
    const double std_events = events_seconds(standard, count);
    row("standard lz4", "events + bytes", "1", std_events, floor_standard);
    std::printf("%-22s %-28s %-8s %9.0f events/s\n", "", "", "",
                static_cast<double>(count) / std_events);
    const double pc_events = events_seconds(per_column, count);
    row("per-column lz4hc", "events + rebuilt bytes", "1", pc_events, floor_all);
    std::printf("%-22s %-28s %-8s %9.0f events/s\n", "", "", "",
                static_cast<double>(count) / pc_events);

    std::printf(
        "\nthreads=0 against threads=1: standard px,py %.2fx, standard bank %.2fx, "
        "per-column px,py %.2fx, per-column bank %.2fx\n",
        std_two_1 / std_two_0, std_bank_1 / std_bank_0, pc_two_1 / pc_two_0, pc_bank_1 / pc_bank_0);
    std::printf("per-column against standard, px,py on one thread: %.2fx faster\n",
                std_two_1 / pc_two_1);
    return 0;
}

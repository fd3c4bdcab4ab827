// Reading two realistic files: the CLAS12-like dataset laid out in the standard LZ4 layout and in
// the per-column LZ4 HC layout, and the two banks of the shared samples (events of about 256 bytes)
// written by our writer in the standard LZ4 layout that every existing CLAS12 file uses. Columnar
// reads on one thread and on the process-wide pool, and whole-event iteration, each printed beside
// its floor: the bare LZ4 decompression of exactly the compressed bytes that read needs, on one
// thread, and the same decompressions shared by two bare threads for the pool's speed-up.
//
// Usage: read_bench [events] [sample events] [rows] (defaults 240000, about 330 MB of events, and
// 1000000, about 256 MB; rows: only the rows whose file and read contain this text, for a profile).
// The files are written to the system's temporary directory and removed at the end; they stay in
// the page cache, so the disk is not measured.
#include <lz4.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dataset.hpp"
#include "read/chain.hpp"
#include "support/columnar_bytes.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record_header.hpp"
#include "write/writer.hpp"

namespace {

using namespace brevla;
using testing::Buffer;

constexpr int kRepetitions = 7;
constexpr uint8_t kStandardLz4 = 1;
constexpr uint8_t kPerColumnLz4Hc = 7;
// The writer's record budgets for these two settings.
constexpr uint64_t kStandardRecordBytes = 8 << 20;
constexpr uint64_t kPerColumnRecordBytes = 32 << 20;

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

Files make_files(uint64_t events) {
    Files files;
    const std::vector<std::string> schemas = bench::dataset_schemas();
    const std::vector<testing::ColumnSplit> splits = bench::dataset_splits();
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
            if (s < splits[0].widths.size()) files.floors.particle_bank.push_back(packed);
            files.floors.every_stream.push_back(packed);
        }
        testing::Record kept;
        kept.stored = tables.record();
        per_column.records.push_back(std::move(kept));
        pending_columns.clear();
        column_bytes = 0;
    };
    for (uint64_t e = 0; e < events; ++e) {
        testing::EventBanks event = bench::make_event(e);
        const uint64_t size = bench::event_size(event);
        files.event_bytes += size;
        if (!pending_standard.empty() && standard_bytes + size > kStandardRecordBytes) {
            cut_standard();
        }
        if (!pending_columns.empty() && column_bytes + size > kPerColumnRecordBytes) {
            cut_columns();
        }
        standard_bytes += size + 4;
        column_bytes += size;
        pending_standard.push_back(bench::standard_event(event));
        pending_columns.push_back(std::move(event));
    }
    cut_standard();
    cut_columns();
    files.standard = standard.bytes();
    files.per_column = per_column.bytes();
    return files;
}

std::atomic<uint64_t> g_sink{0};

// The bare LZ4 call over `parts`, one block after another into one reused buffer; with `workers`
// of 2, the blocks dealt alternately to two threads, each with its own buffer.
std::function<void()> floor_of(std::vector<const std::vector<Packed>*> parts, int workers = 1) {
    std::vector<const Packed*> blocks;
    uint32_t largest = 0;
    for (const auto* part : parts) {
        for (const Packed& p : *part) {
            blocks.push_back(&p);
            largest = std::max(largest, p.length);
        }
    }
    const auto run = [blocks, largest](size_t first, size_t step) {
        Buffer out(largest);
        uint64_t sum = 0;
        for (size_t b = first; b < blocks.size(); b += step) {
            const Packed& p = *blocks[b];
            const int n = LZ4_decompress_safe(
                reinterpret_cast<const char*>(p.bytes.data()), reinterpret_cast<char*>(out.data()),
                static_cast<int>(p.bytes.size()), static_cast<int>(out.size()));
            if (n != static_cast<int>(p.length)) std::abort();
            sum += static_cast<uint64_t>(n);
        }
        g_sink += sum;
    };
    if (workers == 1) return [run] { run(0, 1); };
    return [run] {
        std::thread other(run, 1, 2);
        run(0, 2);
        other.join();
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

// Thread CPU time of reading every record of the file at `path` into one reused buffer: the
// kernel's copy out of the page cache, which a read of records too small to map pays before it
// decompresses and the floor does not. Median of the runs.
double pread_time(const std::filesystem::path& path) {
    const Chain chain = open_or_die(path);
    const FileInner& inner = *chain.files()[0];
    uint64_t largest = 0;
    for (const IndexedRecord& record : inner.index.records)
        largest = std::max(largest, record.length);
    Buffer bytes(largest);
    std::vector<double> times;
    for (int i = 0; i < kRepetitions; ++i) {
        const double start = bench::thread_now();
        for (const IndexedRecord& record : inner.index.records) {
            if (!inner.reader->read_exact_at(bytes.data(), record.length, record.offset)) {
                std::exit(1);
            }
        }
        times.push_back(bench::thread_now() - start);
    }
    return bench::median(times);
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
        g_sink += static_cast<uint64_t>((*result)[0].row_offsets.back());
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
        g_sink += bytes->size();
        ++count;
    }
    return count;
}

struct Timing {
    double floor;       // thread CPU time
    double one;         // thread CPU time, threads = 1
    double one_wall;    // wall time, threads = 1
    double pool;        // wall time, threads = 0
    double floor_wall;  // wall time of the floor on one thread
    double floor_two;   // wall time of the floor shared by two bare threads
    double pool_cpu;    // CPU time of every thread, threads = 0
};

// The floors, the read on one thread and the read on the process-wide pool, taken in turn so that
// drifts of a shared machine touch all of them alike. Each read opens its chain afresh, as a first
// read of a file would.
Timing measure(const std::filesystem::path& path, const std::function<void()>& floor,
               const std::function<void()>& floor_two, const Read& read, bool pool) {
    std::vector<double> floors, floor_walls, floor_twos, ones, one_walls, pools, pool_cpus;
    for (int i = 0; i < kRepetitions; ++i) {
        double start = bench::thread_now();
        double wall = bench::wall_now();
        floor();
        floors.push_back(bench::thread_now() - start);
        floor_walls.push_back(bench::wall_now() - wall);
        {
            const Chain chain = open_or_die(path);
            start = bench::thread_now();
            wall = bench::wall_now();
            read(chain, 1);
            ones.push_back(bench::thread_now() - start);
            one_walls.push_back(bench::wall_now() - wall);
        }
        if (pool) {
            wall = bench::wall_now();
            floor_two();
            floor_twos.push_back(bench::wall_now() - wall);
            const Chain chain = open_or_die(path);
            start = bench::wall_now();
            const double cpu = bench::process_now();
            read(chain, 0);
            pools.push_back(bench::wall_now() - start);
            pool_cpus.push_back(bench::process_now() - cpu);
        }
    }
    return {bench::median(floors),
            bench::median(ones),
            bench::median(one_walls),
            pool ? bench::median(pools) : 0.0,
            bench::median(floor_walls),
            pool ? bench::median(floor_twos) : 0.0,
            pool ? bench::median(pool_cpus) : 0.0};
}

const char* g_rows = nullptr;

// Whether the row is measured: every row, or those the command line names.
bool wanted(const char* layout, const char* read) {
    return g_rows == nullptr ||
           (std::string(layout) + " " + read).find(g_rows) != std::string::npos;
}

void row(const char* layout, const char* read, const Timing& t) {
    std::printf("%-20s %-24s %9.1f %9.1f %7.2fx", layout, read, t.one * 1e3, t.floor * 1e3,
                t.one / t.floor);
    if (t.pool > 0) {
        std::printf(" %9.1f %8.2fx %8.2fx %8.2fx", t.pool * 1e3, t.one_wall / t.pool,
                    t.floor_wall / t.floor_two, t.pool_cpu / t.one);
    }
    std::printf("\n");
}

// The samples' two banks, `events` of them, written by our writer in the standard LZ4 layout (8 MB
// records), and what a read of it decompresses: every record's stored payload.
struct SampleFile {
    std::filesystem::path path;
    uint64_t event_bytes = 0;
    uint64_t file_bytes = 0;
    std::vector<Packed> records;
};

SampleFile write_samples(const testing::ScratchDir& dir, uint64_t events) {
    SampleFile file;
    file.path = dir.path() / "samples_lz4.hipo";
    WriterBuilder builder;
    builder.destination = file.path;
    builder.compression = {Layout::Standard, Codec::Lz4, kDefaultZstdLevel};
    builder.schemas(bench::sample_dict());
    auto writer = std::move(builder).build();
    if (!writer) std::exit(1);
    std::vector<uint8_t> event;
    for (uint64_t e = 0; e < events; ++e) {
        event.clear();
        bench::append_sample_event(e, event);
        file.event_bytes += event.size();
        if (!writer->append_raw(event)) std::exit(1);
    }
    const auto summary = Writer::finish(std::move(*writer));
    if (!summary) std::exit(1);
    file.file_bytes = summary->bytes;
    const Chain chain = open_or_die(file.path);
    const FileInner& inner = *chain.files()[0];
    for (const IndexedRecord& record : inner.index.records) {
        Buffer bytes(record.length);
        if (!inner.reader->read_exact_at(bytes.data(), bytes.size(), record.offset)) std::exit(1);
        const auto header = RecordHeader::parse(bytes);
        if (!header) std::exit(1);
        const uint64_t stored = header->compressed_length - header->compressed_padding;
        file.records.push_back(
            {Buffer(bytes.begin() + 56, bytes.begin() + 56 + static_cast<ptrdiff_t>(stored)),
             static_cast<uint32_t>(header->uncompressed_length())});
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 240000;
    const uint64_t sample_events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    if (argc > 3) g_rows = argv[3];
    std::printf("read_bench: laying out %llu events...\n", static_cast<unsigned long long>(events));
    const Files files = make_files(events);
    const testing::ScratchDir dir;
    const std::filesystem::path standard = dir.write("standard_lz4.hipo", files.standard);
    const std::filesystem::path per_column = dir.write("percolumn_lz4hc.hipo", files.per_column);
    std::printf("read_bench: writing %llu events of the samples' banks...\n",
                static_cast<unsigned long long>(sample_events));
    const SampleFile samples = write_samples(dir, sample_events);
    uint64_t sample_stored = 0;
    for (const Packed& p : samples.records)
        sample_stored += p.bytes.size();
    std::printf(
        "CLAS12-like: events %.1f MB; standard LZ4 file %.1f MB in %zu records; per-column LZ4 HC "
        "file %.1f MB in %zu records\n",
        static_cast<double>(files.event_bytes) / 1e6,
        static_cast<double>(files.standard.size()) / 1e6, files.floors.standard.size(),
        static_cast<double>(files.per_column.size()) / 1e6, files.floors.directories.size());
    std::printf(
        "samples: %llu events of %.0f bytes, %.1f MB; standard LZ4 file %.1f MB in %zu records, "
        "LZ4 ratio %.2f\n",
        static_cast<unsigned long long>(sample_events),
        static_cast<double>(samples.event_bytes) / static_cast<double>(sample_events),
        static_cast<double>(samples.event_bytes) / 1e6,
        static_cast<double>(samples.file_bytes) / 1e6, samples.records.size(),
        static_cast<double>(samples.event_bytes) / static_cast<double>(sample_stored));
    std::printf(
        "medians of %d runs taken in turn; ms = thread CPU time on one thread (threads=1); floor = "
        "bare LZ4_decompress_safe, one thread, of the compressed bytes the read needs (per-column: "
        "its directories and streams); pool = wall time with threads=0, and its speed-up over "
        "threads=1 in wall time; floor x2 = the speed-up of the same decompressions on two bare "
        "threads; pool cpu = CPU time of all threads with threads=0 against threads=1's (what the "
        "pool spends beyond one thread's work; 2 cores can give at most 2 / that)\n\n",
        kRepetitions);
    std::printf("%-20s %-24s %9s %9s %8s %9s %9s %9s %9s\n", "file", "read", "ms", "floor ms",
                "ratio", "pool ms", "speed-up", "floor x2", "pool cpu");

    const Selection one = {{"REC::Particle", {"px"}}};
    const Selection two = {{"REC::Particle", {"px", "py"}}};
    const Selection bank = {{"REC::Particle", {}}};
    // Measures and prints a row the command line wants.
    const auto measured = [](const char* layout, const char* read,
                             const std::function<Timing()>& timing) -> std::optional<Timing> {
        if (!wanted(layout, read)) return std::nullopt;
        const Timing t = timing();
        row(layout, read, t);
        return t;
    };
    const auto floor_standard = floor_of({&files.floors.standard});
    const auto floor_standard_two = floor_of({&files.floors.standard}, 2);
    const auto standard_read = [&](const Selection& selection) {
        return [&, selection] {
            return measure(standard, floor_standard, floor_standard_two, columns(selection), true);
        };
    };
    const auto std_one = measured("clas12 standard lz4", "REC::Particle px", standard_read(one));
    const auto std_two = measured("clas12 standard lz4", "REC::Particle px,py", standard_read(two));
    measured("clas12 standard lz4", "REC::Particle, 12 cols", standard_read(bank));
    const std::vector<const std::vector<Packed>*> pc_two_parts = {&files.floors.directories,
                                                                  &files.floors.two_columns};
    const auto pc_two = measured("clas12 percol lz4hc", "REC::Particle px,py", [&] {
        return measure(per_column, floor_of(pc_two_parts), floor_of(pc_two_parts, 2), columns(two),
                       true);
    });
    const std::vector<const std::vector<Packed>*> pc_bank_parts = {&files.floors.directories,
                                                                   &files.floors.particle_bank};
    measured("clas12 percol lz4hc", "REC::Particle, 12 cols", [&] {
        return measure(per_column, floor_of(pc_bank_parts), floor_of(pc_bank_parts, 2),
                       columns(bank), true);
    });

    const auto floor_samples = floor_of({&samples.records});
    const auto floor_samples_two = floor_of({&samples.records}, 2);
    const auto samples_one = measured("samples standard lz4", "bench::hits energy", [&] {
        return measure(samples.path, floor_samples, floor_samples_two,
                       columns({{"bench::hits", {"energy"}}}), true);
    });
    measured("samples standard lz4", "bench::hits, 6 cols", [&] {
        return measure(samples.path, floor_samples, floor_samples_two,
                       columns({{"bench::hits", {}}}), true);
    });

    uint64_t count = 0;
    const Read walk = [&](const Chain& chain, uint64_t) { count = iterate(chain); };
    const auto std_events = measured("clas12 standard lz4", "events, bytes", [&] {
        return measure(standard, floor_standard, floor_standard_two, walk, false);
    });
    const std::vector<const std::vector<Packed>*> pc_all_parts = {&files.floors.directories,
                                                                  &files.floors.every_stream};
    const auto pc_events = measured("clas12 percol lz4hc", "events, rebuilt bytes", [&] {
        return measure(per_column, floor_of(pc_all_parts), floor_of(pc_all_parts, 2), walk, false);
    });
    if (std_events && pc_events) {
        std::printf("\nevents/s: standard %.0f, per-column %.0f (thread CPU time)\n",
                    static_cast<double>(count) / std_events->one,
                    static_cast<double>(count) / pc_events->one);
    }
    // What reading a standard file's records by copy would add to the floor of its records, which
    // a read saves by mapping them.
    for (const auto& [name, path, floor] :
         {std::tuple{"clas12 standard lz4", standard, std_one},
          std::tuple{"samples standard lz4", samples.path, samples_one}}) {
        if (!floor) continue;
        const double pread = pread_time(path);
        std::printf(
            "%s: pread of every record %.1f ms, %.2fx its LZ4 floor (a mapped read's saving)\n",
            name, pread * 1e3, pread / floor->floor);
    }
    if (std_two && pc_two) {
        std::printf("per-column against standard, px,py on one thread: %.2fx faster\n",
                    std_two->one / pc_two->one);
    }
    return 0;
}

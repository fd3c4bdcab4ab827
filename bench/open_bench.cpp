// Opening many small files: Chain::from_paths on the shared pool against one thread, with and
// without trailers, and the bytes each open reads against the metadata it needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read/chain.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brevla;

constexpr int kFiles = 500;
constexpr int kRecords = 8;
constexpr int kEventsPerRecord = 25;
// Seven runs per timing; after sorting, the best is the first and the median is ms[3].
constexpr int kRepetitions = 7;

// A small file: three schemas, `records` LZ4 records of 25 events with two banks each.
testing::File small_file(int seed, bool trailer, int records = kRecords) {
    testing::File f;
    f.trailer = trailer;
    f.dictionary =
        testing::dictionary_record({"{bench::event/200/1}{run/I,evnum/L,weight/F}",
                                    "{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D}",
                                    "{bench::tracks/200/3}{pid/I,px/F,py/F,pz/F,chi2/D}"},
                                   "signal=0\n", {{"generator", "open_bench"}});
    for (int r = 0; r < records; ++r) {
        testing::Record record({}, 1);
        for (int i = 0; i < kEventsPerRecord; ++i) {
            // Event numbers are seed * 1000 plus a running count across the file's records, so up
            // to 1000 events per file numbers stay distinct between seeds. For example, seed 2,
            // record 3, event 4 gives 2079.
            const int e = seed * 1000 + r * kEventsPerRecord + i;
            // Hits get 1 to 13 rows. For example, e = 2079 gives 2079 % 13 = 12, so 13 rows.
            const int rows = 1 + e % 13;
            std::vector<int32_t> id(rows, e);
            std::vector<int8_t> sector(rows, static_cast<int8_t>(e));
            std::vector<int16_t> layer(rows, static_cast<int16_t>(r));
            std::vector<float> energy(rows, 0.25f * static_cast<float>(e));
            std::vector<double> time(rows, 0.5 * e);
            // Each event carries bank 200/1 with one row (run 4242, evnum e, weight 1) and bank
            // 200/2 with `rows` rows. The declared bench::tracks schema gets no bank.
            record.events.push_back(
                testing::Event{{testing::bank(200, 1,
                                              {std::vector<int32_t>{4242}, std::vector<int64_t>{e},
                                               std::vector<float>{1.0f}}),
                                testing::bank(200, 2, {id, sector, layer, energy, time})}});
        }
        f.records.push_back(std::move(record));
    }
    return f;
}

struct Timing {
    double best_ms;
    double median_ms;
};

// Times `open()`, which returns what it opened: that is let go after the clock stops, so that
// closing the files (serial, in the destructor) is not counted as opening them.
template <typename Open>
Timing time_opens(Open&& open) {
    std::vector<double> ms;
    for (int i = 0; i < kRepetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        [[maybe_unused]] const auto opened = open();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    // With 7 runs, ms.size() / 2 = 3 picks the middle value.
    return {ms.front(), ms[ms.size() / 2]};
}

Timing time_chain(const std::vector<fs::path>& paths, bool one_thread, int records = kRecords) {
    auto open = [&] {
        auto chain = Chain::from_paths(paths);
        // The chain must hold every event of every file; for example, 500 files × 8 records × 25
        // events = 100000. On a mismatch or error the program exits, so a failed open is never
        // reported as a time.
        if (!chain || chain->event_count() != paths.size() * records * kEventsPerRecord) {
            std::fprintf(stderr, "open failed: %s\n",
                         chain ? "wrong event count" : chain.error().message().c_str());
            std::exit(1);
        }
        return chain;
    };
    if (!one_thread) return time_opens(open);
    Timing t{};
    // The loop runs inside a one-slot arena, so the chain's open work started from within it runs
    // on this thread alone.
    tbb::task_arena(1).execute([&] { t = time_opens(open); });
    return t;
}

// The floor of opening: the system calls it makes for each file (stat, open, two fstat, five
// small reads, close), and nothing else, on one thread or split over two.
Timing time_bare_calls(const std::vector<fs::path>& paths, int threads) {
    auto calls = [&](size_t from, size_t to) {
        char buffer[1024];
        for (size_t i = from; i < to; ++i) {
            struct stat st;
            if (::stat(paths[i].c_str(), &st) != 0) std::exit(1);
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) std::exit(1);
            ::fstat(fd, &st);
            ::fstat(fd, &st);
            for (int k = 0; k < 5; ++k) {
                // Reads of 56, 156, 256, 356 and 456 bytes at offsets 0, 700, 1400, 2100 and 2800.
                // The largest fits the 1024-byte buffer.
                if (::pread(fd, buffer, 56 + 100 * k, 700 * k) < 0) std::exit(1);
            }
            ::close(fd);
        }
    };
    return time_opens([&] {
        std::vector<std::thread> workers;
        // Each thread gets a block of paths.size() / threads files, and the last thread also takes
        // the remainder. For example, 500 files on 2 threads split as 0–250 and 250–500.
        const size_t per = paths.size() / static_cast<size_t>(threads);
        for (int t = 0; t < threads; ++t) {
            const size_t from = per * static_cast<size_t>(t);
            workers.emplace_back(calls, from, t + 1 == threads ? paths.size() : from + per);
        }
        for (std::thread& w : workers)
            w.join();
        // Workers are joined inside the timed call, so thread start and join are counted. The
        // count is returned only because time_opens needs something to hold.
        return workers.size();
    });
}

struct ReadVolume {
    size_t reads;
    uint64_t bytes;
    uint64_t needed;  // file header + dictionary record + trailer, or + 56 per record scanned
    uint64_t file_size;
};

// Opens the file image through a reader that records each read. This counts what opening alone
// fetches, without touching the disk.
ReadVolume read_volume(const testing::File& f) {
    const testing::FileImage img = f.image();
    auto file = std::make_shared<testing::MemoryFile>(img.bytes);
    auto inner = FileInner::open_reader("bench.hipo", file, file->size());
    if (!inner) {
        std::fprintf(stderr, "open failed: %s\n", inner.error().message().c_str());
        std::exit(1);
    }
    // The dictionary record spans from its offset to the start of the data records.
    const uint64_t dictionary = img.data_start - img.dictionary_offset;
    // With a trailer, the index costs the bytes from the trailer to the end of the file. Without
    // one, a scan reads a 56-byte header per record, so 8 records cost 448 bytes.
    const uint64_t rest = img.trailer_position != 0 ? img.bytes.size() - img.trailer_position
                                                    : 56 * img.record_offsets.size();
    // The leading 56 is the file header. reads is the number of read calls, and bytes is their
    // total length.
    return {file->reads().size(), file->bytes_read(), 56 + dictionary + rest, img.bytes.size()};
}

// A file whose dictionary record holds `n` tag names and `n` configuration entries.
testing::Buffer crowded_file(int n) {
    std::string tags;
    std::vector<std::pair<std::string, std::string>> config;
    for (int i = 0; i < n; ++i) {
        // Tag lines take the form "tagI=I%32"; for example, i = 40 gives "tag40=8".
        tags += "tag" + std::to_string(i) + "=" + std::to_string(i % 32) + "\n";
        config.emplace_back("key" + std::to_string(i), std::to_string(i));
    }
    // Only the dictionary record is replaced; the 8 records come from small_file unchanged.
    testing::File f = small_file(0, true);
    f.dictionary = testing::dictionary_record({"{bench::event/200/1}{run/I}"}, tags, config);
    return f.bytes();
}

// Opening time per dictionary entry as the dictionary grows: flat when opening is linear.
void crowded_dictionaries(const testing::ScratchDir& scratch) {
    std::printf(
        "\nOpening one file whose dictionary holds N tag names and N configuration "
        "entries (1 thread, best of %d)\n\n",
        kRepetitions);
    std::printf("%8s | %10s | %10s | %16s\n", "N", "file KB", "best ms", "ns per entry");
    std::printf("---------+------------+------------+-----------------\n");
    // Each size is four times the last. A flat ns-per-entry column across them shows open time
    // growing linearly.
    for (const int n : {10000, 40000, 160000}) {
        const testing::Buffer bytes = crowded_file(n);
        const std::vector<fs::path> path{scratch.write("crowded.hipo", bytes)};
        const Timing t = time_opens([&] {
            auto chain = Chain::from_paths(path);
            // Exits unless every tag name survives the open, so a partial parse is never timed.
            if (!chain || chain->tags().size() != static_cast<size_t>(n)) std::exit(1);
            return chain;
        });
        // Each of the n steps adds one tag and one configuration entry, hence 2n entries. For
        // example, n = 10000 and a best of 5 ms gives 1e6 × 5 / 20000 = 250 ns.
        std::printf("%8d | %10.1f | %10.2f | %16.1f\n", n, bytes.size() / 1e3, t.best_ms,
                    1e6 * t.best_ms / (2.0 * n));
    }
}

// Opening cost per file as the chain grows past the descriptors a process may hold open: flat
// when nothing per file grows with the count.
void growing_chains(const testing::ScratchDir& scratch) {
    std::printf(
        "\nChain::from_paths as the chain grows (files of 1 record; best of %d, then median)\n\n",
        kRepetitions);
    std::printf("%8s | %-12s | %10s | %10s | %12s\n", "files", "pool", "best ms", "median ms",
                "us per file");
    std::printf("---------+--------------+------------+------------+-------------\n");
    std::vector<fs::path> paths;
    for (const size_t n : {500, 5000, 20000}) {
        // Paths accumulate across sizes, so each step only writes the new files. The 20000-file
        // chain reuses the first 5000.
        while (paths.size() < n) {
            paths.push_back(
                scratch.write("grow" + std::to_string(paths.size()) + ".hipo",
                              small_file(static_cast<int>(paths.size()), true, 1).bytes()));
        }
        for (const bool one_thread : {false, true}) {
            const Timing t = time_chain(paths, one_thread, 1);
            std::printf("%8zu | %-12s | %10.2f | %10.2f | %12.1f\n", n,
                        one_thread ? "1 thread" : "default pool", t.best_ms, t.median_ms,
                        1000.0 * t.best_ms / static_cast<double>(n));
        }
    }
}

}  // namespace

int main() {
    const testing::ScratchDir scratch;

    struct Variant {
        const char* name;
        bool trailer;
        std::vector<fs::path> paths;
    };
    // "trailer" files carry an index record at the end. "scan" files have none, so opening must
    // walk the record headers.
    Variant variants[] = {{"trailer", true, {}}, {"scan", false, {}}};
    for (Variant& v : variants) {
        for (int i = 0; i < kFiles; ++i) {
            v.paths.push_back(scratch.write(std::string(v.name) + std::to_string(i) + ".hipo",
                                            small_file(i, v.trailer).bytes()));
        }
    }

    std::printf(
        "Chain::from_paths over %d files (%d records x %d events each), %d runs, warm "
        "page cache, default pool of %d threads\n\n",
        kFiles, kRecords, kEventsPerRecord, kRepetitions, tbb::this_task_arena::max_concurrency());
    std::printf("%-8s | %-12s | %10s | %10s | %12s\n", "index", "pool", "best ms", "median ms",
                "us per file");
    std::printf("---------+--------------+------------+------------+-------------\n");
    for (const Variant& v : variants) {
        for (const bool one_thread : {false, true}) {
            const Timing t = time_chain(v.paths, one_thread);
            std::printf("%-8s | %-12s | %10.2f | %10.2f | %12.1f\n", v.name,
                        one_thread ? "1 thread" : "default pool", t.best_ms, t.median_ms,
                        1000.0 * t.best_ms / kFiles);
        }
    }
    // The floor runs on the trailer files only, first split over two threads, then on one.
    for (const int threads : {2, 1}) {
        const Timing t = time_bare_calls(variants[0].paths, threads);
        std::printf("%-8s | %-12s | %10.2f | %10.2f | %12.1f\n", "floor",
                    threads == 1 ? "1 thread" : "2 threads", t.best_ms, t.median_ms,
                    1000.0 * t.best_ms / kFiles);
    }
    std::printf("(floor: the system calls opening makes per file, bare, on the trailer files)\n");

    std::printf("\nBytes read by opening one file (counting reader)\n\n");
    std::printf("%-8s | %9s | %5s | %10s | %28s\n", "index", "file size", "reads", "bytes read",
                "header + dictionary + index");
    std::printf("---------+-----------+-------+------------+-----------------------------\n");
    for (const Variant& v : variants) {
        // The read volume depends only on layout, so one file per variant (seed 0) is measured.
        const ReadVolume r = read_volume(small_file(0, v.trailer));
        std::printf("%-8s | %9llu | %5zu | %10llu | %28llu\n", v.name,
                    static_cast<unsigned long long>(r.file_size), r.reads,
                    static_cast<unsigned long long>(r.bytes),
                    static_cast<unsigned long long>(r.needed));
    }
    std::printf(
        "\n(index bytes: the trailer record, or 56 bytes per record when scanning; "
        "dictionary and trailer headers are read once more before their records)\n");
    // The growth and dictionary tables run last and reuse the same scratch directory.
    growing_chains(scratch);
    crowded_dictionaries(scratch);
    return 0;
}

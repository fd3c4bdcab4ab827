// Writing the realistic dataset of the read benchmark with every codec and layout: MB/s of event
// data and file size, with records built on the calling thread and on the pool, beside the bare
// codec compressing the same event data, record by record, on one thread.
//
// Usage: write_bench [events] [codec] (default 160000, about 230 MB of events; every codec)
//        write_bench --rewrite FILE  (the core writer alone on FILE's events, lz4percolumn)
//        write_bench --bare FILE lz4|lz4hc  (MB/s of the bare library compressing FILE's events in
//                                            pieces of the record budget, one thread)
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset.hpp"
#include "read/chain.hpp"
#include "support/memory_file.hpp"
#include "write/writer.hpp"

namespace {

using namespace brevla;

void die(const char* what, const HipoError& error) {
    std::fprintf(stderr, "write_bench: %s: %s\n", what, error.message().c_str());
    std::exit(1);
}

// Seconds (wall, and CPU time of the calling thread) to write every event, and the file's size;
// the file is removed afterwards.
struct Written {
    // Wall time covers building the writer through finishing the file; builder setup and removing
    // the file fall outside it.
    double wall;
    double cpu;
    uint64_t bytes;
};

Written write(const bench::Events& events, const Dict& dict, const std::filesystem::path& path,
              Compression compression, uint32_t threads) {
    WriterBuilder builder;
    builder.destination = path;
    builder.compression = compression;
    builder.compression_threads = threads;
    builder.schemas(dict);
    const double wall = bench::wall_now();
    // thread_now counts only the calling thread's CPU time, so for pool runs the work done on
    // other threads is missing from cpu; main reads cpu only for the one-thread runs.
    const double cpu = bench::thread_now();
    auto writer = std::move(builder).build();
    if (!writer) die("build", writer.error());
    if (auto s = bench::append_events(*writer, events); !s) die("append", s.error());
    auto summary = Writer::finish(std::move(*writer));
    if (!summary) die("finish", summary.error());
    const Written written{bench::wall_now() - wall, bench::thread_now() - cpu, summary->bytes};
    // Removing the file lets every run reuse the same path, and the recorded size comes from the
    // finish summary rather than from the file on disk.
    std::filesystem::remove(path);
    return written;
}

// The bare library compressing the event data in pieces of `budget` bytes, one block each.
double bare_seconds(const bench::Events& events, Codec codec, uint64_t budget) {
    // One output buffer is reused for every piece and resized to that codec's worst-case bound, so
    // no piece allocates a fresh buffer.
    std::vector<uint8_t> out;
    const double start = bench::thread_now();
    for (size_t at = 0; at < events.bytes.size(); at += budget) {
        // The final piece holds whatever remains: for 10 bytes and a budget of 4, the pieces are
        // 4, 4 and 2.
        const size_t n = std::min<size_t>(budget, events.bytes.size() - at);
        const auto* in = events.bytes.data() + at;
        size_t produced = 0;
        switch (codec) {
            case Codec::None:
                out.assign(in, in + n);
                produced = n;
                break;
            case Codec::Lz4:
            case Codec::Lz4Hc: {
                // LZ4_compressBound gives the worst-case compressed size, so compression never
                // runs short of room in the destination.
                out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
                const auto* src = reinterpret_cast<const char*>(in);
                auto* dst = reinterpret_cast<char*>(out.data());
                produced = static_cast<size_t>(
                    codec == Codec::Lz4 ? LZ4_compress_default(src, dst, static_cast<int>(n),
                                                               static_cast<int>(out.size()))
                                        : LZ4_compress_HC(src, dst, static_cast<int>(n),
                                                          static_cast<int>(out.size()), 9));
                break;
            }
            case Codec::Gzip: {
                // compressBound sizes the buffer; compress2 at level 6 then overwrites length with
                // the size it actually produced.
                uLongf length = compressBound(static_cast<uLong>(n));
                out.resize(length);
                if (compress2(out.data(), &length, in, static_cast<uLong>(n), 6) != Z_OK) {
                    std::abort();
                }
                produced = length;
                break;
            }
            case Codec::Zstd:
                out.resize(ZSTD_compressBound(n));
                produced = ZSTD_compress(out.data(), out.size(), in, n, kDefaultZstdLevel);
                break;
        }
        // Empty output from a non-empty piece aborts the process, so a silent failure is never
        // reported as a fast run.
        if (produced == 0 && n != 0) std::abort();
    }
    // The result is CPU time of the calling thread, matching the one-thread column it is compared
    // with.
    return bench::thread_now() - start;
}

// Every event of `file` in standard form, back to back, and its dictionary.
bench::Events read_events(const char* file, Dict& dictionary) {
    auto chain = Chain::from_paths(std::vector<std::filesystem::path>{file});
    if (!chain) die("open", chain.error());
    bench::Events events;
    ChainEventIter iter = chain->events();
    for (;;) {
        auto event = iter.next();
        if (!event) die("read", event.error());
        if (!*event) break;
        auto bytes = (*event)->bytes();
        if (!bytes) die("read", bytes.error());
        // Events are stored back to back in one buffer, and each event's length is kept so the
        // boundaries can be found again.
        events.bytes.insert(events.bytes.end(), bytes->begin(), bytes->end());
        events.lengths.push_back(static_cast<uint32_t>(bytes->size()));
    }
    // The dictionary is taken from the chain once every event has been read.
    dictionary = chain->dictionary();
    return events;
}

int bare(const char* file, const std::string& codec) {
    Dict dictionary;
    const bench::Events events = read_events(file, dictionary);
    // The codec name "lz4hc" selects per-column LZ4 HC; any other name selects standard LZ4.
    const Compression compression{codec == "lz4hc" ? Layout::PerColumn : Layout::Standard,
                                  codec == "lz4hc" ? Codec::Lz4Hc : Codec::Lz4, kDefaultZstdLevel};
    // This builder is never built; it serves only to obtain the record budget that the chosen
    // compression implies.
    WriterBuilder budget;
    budget.compression = compression;
    std::vector<double> runs;
    for (int rep = 0; rep < 3; ++rep)
        runs.push_back(bare_seconds(events, compression.codec, budget.record_budget()));
    // Prints MB/s of event data, taken from the median of three runs.
    std::printf("%.1f\n", static_cast<double>(events.bytes.size()) / 1e6 / bench::median(runs));
    return 0;
}

int rewrite(const char* file) {
    Dict dictionary;
    const bench::Events events = read_events(file, dictionary);
    const testing::ScratchDir dir;
    // A thread count of 0 builds records on the pool.
    const Written w = write(events, dictionary, dir.path() / "rewrite.hipo",
                            Compression{Layout::PerColumn, Codec::Lz4Hc, kDefaultZstdLevel}, 0);
    std::printf("core writer alone, lz4percolumn, pool: %.1f MB/s of %.1f MB of events\n",
                static_cast<double>(events.bytes.size()) / 1e6 / w.wall,
                static_cast<double>(events.bytes.size()) / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The --rewrite option needs a file and --bare needs a file and a codec; with fewer arguments,
    // the first argument is taken as the event count.
    if (argc > 2 && std::string(argv[1]) == "--rewrite") return rewrite(argv[2]);
    if (argc > 3 && std::string(argv[1]) == "--bare") return bare(argv[2], argv[3]);
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 160000;
    const bench::Events events = bench::make_events(count);
    const Dict dict = bench::dataset_dict();
    const double mb = static_cast<double>(events.bytes.size()) / 1e6;
    std::printf(
        "write_bench: %llu events, %.1f MB of event data; MB/s of event data. one thread: CPU "
        "time of the writing thread, records built on it; pool: wall time, records built on the "
        "process-wide pool while events arrive; bare: the library alone compressing the same "
        "data in pieces of the record budget, one thread\n\n",
        static_cast<unsigned long long>(count), mb);
    std::printf("%-8s %-10s %10s %10s %9s %10s %9s %9s\n", "codec", "layout", "1 thread", "pool",
                "speed-up", "bare", "1t/bare", "size MB");
    const testing::ScratchDir dir;
    // A second argument limits the table to the codec whose name matches it; with no second
    // argument, every codec is measured.
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Codec codec : {Codec::None, Codec::Lz4, Codec::Lz4Hc, Codec::Gzip, Codec::Zstd}) {
        if (!only.empty() && codec_name(codec) != only) continue;
        double bare = 0;
        for (const Layout layout : {Layout::Standard, Layout::ByBank, Layout::PerColumn}) {
            const Compression compression{layout, codec, kDefaultZstdLevel};
            WriterBuilder budget;
            budget.compression = compression;
            // The bare timing runs once per codec, with the record budget of the first layout, and
            // is reused for the other two layouts.
            if (bare == 0) bare = bare_seconds(events, codec, budget.record_budget());
            // Runs taken in turn, each to a new file, medians kept; a slow setting runs once.
            std::vector<Written> ones;
            std::vector<Written> pools;
            for (int rep = 0; rep < 3; ++rep) {
                const auto path = dir.path() / fmt::format("out_{}.hipo", rep);
                ones.push_back(write(events, dict, path, compression, 1));
                pools.push_back(write(events, dict, path, compression, 0));
                // When a one-thread run takes more than 4 wall seconds, no further repetitions are
                // run, so each vector may hold just one entry.
                if (ones.back().wall > 4) break;
            }
            // The lambda sorts a copy of the runs by the given member and returns the element at
            // index size/2: the median of three runs, or the only run when there is one.
            const auto middle = [](std::vector<Written> runs, double Written::*by) {
                std::ranges::sort(runs, {}, by);
                return runs[runs.size() / 2];
            };
            // One-thread throughput uses the median CPU time, while the speed-up compares the
            // medians of wall time, so the two medians may come from different runs.
            const Written one = middle(ones, &Written::cpu);
            const double one_wall = middle(ones, &Written::wall).wall;
            const Written pool = middle(pools, &Written::wall);
            // For example, with 230 MB, a CPU median of 4.6 s, a pool wall median of 1.15 s, a
            // one-thread wall median of 4.6 s and a bare time of 2.3 s, the row shows 50.0, 200.0,
            // 4.00x, 100.0 and 0.50.
            std::printf("%-8s %-10s %10.1f %10.1f %8.2fx %10.1f %8.2f %9.1f\n",
                        std::string(codec_name(codec)).c_str(),
                        std::string(layout_name(layout)).c_str(), mb / one.cpu, mb / pool.wall,
                        one_wall / pool.wall, mb / bare, bare / one.cpu,
                        static_cast<double>(pool.bytes) / 1e6);
            // The size check comes after the row is printed, so a row is still shown before the
            // mismatch ends the run.
            if (one.bytes != pool.bytes) {
                std::fprintf(stderr, "write_bench: the pool wrote a file of another size\n");
                return 1;
            }
        }
    }
    return 0;
}

// The skim of a realistic file, standard LZ4 to per-column LZ4 HC and back, with records
// compressed on the pool and on the calling thread. Beside each skim, its baseline in the same
// run: reading the input's events alone plus writing the same events from memory alone, both on
// the calling thread; a ratio near 1 means the copy adds nothing to what reading and writing cost.
//
// Usage: skim_bench [events]    (default 160000, about 230 MB of events)
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "compress/compression_name.hpp"
#include "dataset.hpp"
#include "ops/skim.hpp"
#include "read/chain.hpp"
#include "read/iter.hpp"
#include "support/memory_file.hpp"
#include "write/writer.hpp"

namespace {

using namespace brevla;
namespace fs = std::filesystem;

// Prints the failing step and the error's message to stderr, then ends the process with status 1,
// so no failed run ever yields a timing.
void die(const char* what, const HipoError& error) {
    std::fprintf(stderr, "skim_bench: %s: %s\n", what, error.message().c_str());
    std::exit(1);
}

// Opens a chain over this one file and moves the opened chain out of the result; a failure to open
// ends the process through die.
Chain open(const fs::path& path) {
    auto chain = Chain::from_paths(std::vector{path});
    if (!chain) die("open", chain.error());
    return std::move(*chain);
}

// Callers pass 1 as the thread count for records compressed on the calling thread and 0 for the
// pool, matching the "1 thread" and "pool" columns that main prints.
WriterBuilder builder(const fs::path& path, std::string_view compression, uint32_t threads) {
    WriterBuilder b;
    b.destination = path;
    b.compression = *parse_compression(compression);
    b.compression_threads = threads;
    b.schemas(bench::dataset_dict());
    return b;
}

// Wall seconds of `work`.
template <typename Work>
double timed(Work&& work) {
    // Wall time spans only the call to work, so anything done before timed is called is not
    // counted.
    const double start = bench::wall_now();
    work();
    return bench::wall_now() - start;
}

// Every event of the file, in standard form, and nothing else.
double read_alone(const fs::path& input) {
    // The chain is opened before the timer starts, so only iterating over the events is measured.
    const Chain chain = open(input);
    return timed([&] {
        ChainEventIter iter = chain.events();
        for (;;) {
            auto event = iter.next();
            if (!event) die("read", event.error());
            if (!*event) break;
            // Asking for each event's bytes forces its data to be produced; the bytes are then
            // dropped, and only a failure is checked.
            if (auto bytes = (*event)->bytes(); !bytes) die("read", bytes.error());
        }
    });
}

double write_alone(const bench::Events& events, const fs::path& path,
                   std::string_view compression) {
    // Building the writer, appending every event and finishing the file all happen inside the
    // timer, so opening and closing the output count toward the baseline.
    return timed([&] {
        auto writer = builder(path, compression, 1).build();
        if (!writer) die("build", writer.error());
        if (auto s = bench::append_events(*writer, events); !s) die("append", s.error());
        if (auto s = Writer::finish(std::move(*writer)); !s) die("finish", s.error());
    });
}

struct Skimmed {
    double seconds;
    uint64_t bytes;
};

// As in read_alone, the input is opened outside the timer; the measured span covers the whole
// ops::skim call, including writing the output file.
Skimmed skim(const fs::path& input, const fs::path& output, std::string_view compression,
             uint32_t threads) {
    const Chain chain = open(input);
    uint64_t bytes = 0;
    const double seconds = timed([&] {
        ops::SkimOptions options;
        options.destination = output;
        options.compression = *parse_compression(compression);
        options.compression_threads = threads;
        auto summary = ops::skim(chain, options);
        if (!summary) die("skim", summary.error());
        bytes = summary->bytes;
    });
    return {seconds, bytes};
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull turns an argument that is not a number into 0 events.
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 160000;
    const bench::Events events = bench::make_events(count);
    const double mb = static_cast<double>(events.bytes.size()) / 1e6;
    const testing::ScratchDir dir;
    const fs::path standard = dir.path() / "standard_lz4.hipo";
    // The standard LZ4 file written here is the input of the first case, and the per-column file
    // skimmed from it is the input of the second case.
    write_alone(events, standard, "lz4");
    const fs::path per_column = dir.path() / "per_column.hipo";
    // A per-column output of zero bytes stops the run before anything is printed.
    if (skim(standard, per_column, "lz4percolumn", 0).bytes == 0) return 1;
    std::printf(
        "skim_bench: %llu events, %.1f MB of event data; standard LZ4 file %.1f MB, per-column "
        "LZ4 HC file %.1f MB. MB/s of event data, wall time, medians of 3 runs taken in turn; "
        "baseline = reading the input alone + writing the events from memory alone, one "
        "thread\n\n",
        static_cast<unsigned long long>(count), mb,
        static_cast<double>(fs::file_size(standard)) / 1e6,
        static_cast<double>(fs::file_size(per_column)) / 1e6);
    std::printf("%-30s %9s %9s %9s %10s %9s %9s\n", "skim", "1 thread", "pool", "speed-up",
                "baseline", "1t/base", "out MB");
    struct Case {
        const char* name;
        fs::path input;
        const char* compression;
    };
    for (const Case& c : {Case{"standard lz4 -> lz4percolumn", standard, "lz4percolumn"},
                          Case{"lz4percolumn -> standard lz4", per_column, "lz4"}}) {
        std::vector<double> ones, pools, bases;
        uint64_t out_bytes = 0;
        // Every repetition and both cases write to this one path, each run overwriting the last.
        const fs::path output = dir.path() / "out.hipo";
        for (int rep = 0; rep < 3; ++rep) {
            // The baseline for a case is the time to read that case's input plus the time to write
            // the same events with the case's output compression.
            bases.push_back(read_alone(c.input) + write_alone(events, output, c.compression));
            const Skimmed one = skim(c.input, output, c.compression, 1);
            const Skimmed pool = skim(c.input, output, c.compression, 0);
            // A one-thread skim and a pool skim of the same input must produce files of identical
            // size; any difference ends the benchmark with status 1.
            if (one.bytes != pool.bytes) {
                std::fprintf(stderr, "skim_bench: the pool wrote a file of another size\n");
                return 1;
            }
            ones.push_back(one.seconds);
            pools.push_back(pool.seconds);
            out_bytes = pool.bytes;
        }
        const double one = bench::median(ones);
        const double pool = bench::median(pools);
        const double base = bench::median(bases);
        // For example, with 230 MB of events, a one-thread median of 2.0 s, a pool median of 0.5 s
        // and a baseline of 1.6 s, the row shows 115.0, 460.0, 4.00x, 143.8 and 1.25.
        std::printf("%-30s %9.1f %9.1f %8.2fx %10.1f %9.2f %9.1f\n", c.name, mb / one, mb / pool,
                    one / pool, mb / base, one / base, static_cast<double>(out_bytes) / 1e6);
    }
    return 0;
}

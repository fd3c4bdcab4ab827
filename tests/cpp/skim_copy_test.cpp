// The skim's copy: a filtered chain of mixed layouts written in every layout, read back event for
// event, with and without new tags; its tag names; the same file whether records are compressed
// on the pool or not; the progress count another thread reads while the copy runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/compression_name.hpp"
#include "lib/skim_copy.hpp"
#include "read/chain.hpp"
#include "read/iter.hpp"
#include "support/file_bytes.hpp"
#include "support/layouts.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Buffer;

// Two schemas in group 300: hits (item 2) and tracks (item 3).
const std::vector<std::string> kSchemas = {"{app::hits/300/2}{id/I,x/F#3}",
                                           "{app::tracks/300/3}{e/D,n/S}"};
// For each bank, given as group, item and widths, these are its columns' per-row byte widths: 4
// and 3*4 for hits, 8 and 2 for tracks.
const std::vector<testing::ColumnSplit> kSplits = {{300, 2, {4, 12}}, {300, 3, {8, 2}}};

// Event e has e % 4 hit rows. It has no hits bank when e is a multiple of 5 and a tracks bank when
// e is a multiple of 3. Its tag is e % 2 with 0x40 set, so odd events carry 0x41 and even events
// 0x40.
testing::Event model_event(int e) {
    std::vector<testing::Block> blocks;
    const int hits = e % 4;
    std::vector<int32_t> id;
    std::vector<float> x;
    for (int r = 0; r < hits; ++r) {
        id.push_back(100 * e + r);
        for (int j = 0; j < 3; ++j)
            x.push_back(static_cast<float>(e + 0.5 * r + j));
    }
    if (e % 5 != 0) blocks.push_back(testing::bank(300, 2, {id, x}));
    if (e % 3 == 0) {
        blocks.push_back(testing::bank(
            300, 3,
            {std::vector<double>{e * 0.25}, std::vector<int16_t>{static_cast<int16_t>(-e)}}));
    }
    return testing::Event(std::move(blocks), static_cast<uint32_t>(e % 2) | 0x40u);
}

// Bytes and tags of every event a chain yields.
struct Yield {
    std::vector<Buffer> bytes;
    std::vector<uint32_t> tags;
    bool operator==(const Yield&) const = default;
};

// Walks the chain until next() yields an empty value. An error fails the test and also ends the
// walk, so a broken read cannot loop.
Yield yield_of(const Chain& chain) {
    Yield out;
    ChainEventIter iter = chain.events();
    while (true) {
        auto event = iter.next();
        EXPECT_TRUE(event) << event.error().message();
        if (!event || !*event) break;
        auto bytes = (*event)->bytes();
        EXPECT_TRUE(bytes) << bytes.error().message();
        out.bytes.emplace_back(bytes->begin(), bytes->end());
        out.tags.push_back((*event)->tag());
    }
    return out;
}

Buffer file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Buffer(std::istreambuf_iterator<char>(in), {});
}

class SkimCopy : public ::testing::Test {
  protected:
    // Two files: standard LZ4 and by-bank records, then per-column records; 30 events.
    void SetUp() override {
        // Record layout codes, one list per file. Each record holds 8 events, and e keeps counting
        // across files, so every event differs from the others.
        const std::vector<std::vector<uint8_t>> codes = {{1, 9}, {10, 0}};
        int e = 0;
        std::vector<std::filesystem::path> paths;
        for (size_t f = 0; f < codes.size(); ++f) {
            testing::File file;
            file.dictionary = testing::dictionary_record(kSchemas, "old=3\n");
            for (const uint8_t code : codes[f]) {
                std::vector<testing::Event> events;
                for (int i = 0; i < 8; ++i)
                    events.push_back(model_event(e++));
                file.records.push_back(testing::layout_record(events, code, kSplits));
            }
            paths.push_back(dir_.write(fmt::format("in{}.hipo", f), file.bytes()));
        }
        auto chain = Chain::from_paths(paths);
        ASSERT_TRUE(chain) << chain.error().message();
        Filter odd;
        odd.event_tag = {0x41};
        auto filtered = chain->filtered(odd);
        ASSERT_TRUE(filtered) << filtered.error().message();
        chain_.emplace(std::move(*filtered));
    }

    // The writer takes the chain's dictionary and tags unchanged. The compression name is
    // dereferenced without a check, so only names that parse may be passed.
    WriterBuilder builder(const std::string& name, std::string_view compression) {
        WriterBuilder b;
        b.destination = dir_.path() / name;
        b.compression = *py::parse_compression(compression);
        b.schemas(chain_->dictionary());
        b.tags = chain_->tags();
        return b;
    }

    Chain reopen(const std::string& name) {
        auto chain = Chain::from_paths(std::vector{dir_.path() / name});
        EXPECT_TRUE(chain) << chain.error().message();
        return std::move(*chain);
    }

    testing::ScratchDir dir_;
    std::optional<Chain> chain_;
};

TEST_F(SkimCopy, EveryLayoutReadsBackTheEventsTheChainYields) {
    const Yield expected = yield_of(*chain_);
    ASSERT_EQ(expected.bytes.size(), 16u);
    for (const std::string_view compression :
         {"none", "lz4", "lz4best", "gzip", "zstd3", "lz4perbank", "lz4percolumn",
          "zstd1+percolumn", "gzip+perbank"}) {
        SCOPED_TRACE(compression);
        const std::string name = fmt::format("{}.hipo", compression);
        auto summary = py::skim_events(*chain_, builder(name, compression), std::nullopt);
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(summary->events, 16u);
        // The reported byte count must equal the size of the written file on disk.
        EXPECT_EQ(summary->bytes, std::filesystem::file_size(dir_.path() / name));
        const Chain out = reopen(name);
        EXPECT_EQ(yield_of(out), expected);
        EXPECT_EQ(out.dictionary().size(), kSchemas.size());
        EXPECT_EQ(out.tags(), chain_->tags());
    }
}

TEST_F(SkimCopy, NewTagsReplaceOnlyTheTagWordAndZeroPastTheirEnd) {
    const Yield source = yield_of(*chain_);
    // Four new tags for 16 events: events past the fourth get tag 0. The expected bytes patch only
    // the little-endian tag word at byte 8 of each event.
    const std::vector<uint32_t> tags = {7, 0, 0xffffffffu, 5};
    auto summary = py::skim_events(*chain_, builder("tagged.hipo", "lz4percolumn"),
                                   std::span<const uint32_t>(tags));
    ASSERT_TRUE(summary) << summary.error().message();
    Yield expected = source;
    for (size_t k = 0; k < expected.bytes.size(); ++k) {
        expected.tags[k] = k < tags.size() ? tags[k] : 0;
        store_le(expected.bytes[k].data() + 8, expected.tags[k]);
    }
    EXPECT_EQ(yield_of(reopen("tagged.hipo")), expected);
}

TEST_F(SkimCopy, PoolAndCallingThreadWriteTheSameFile) {
    for (const std::string_view compression : {"lz4percolumn", "zstd3", "gzip+perbank"}) {
        WriterBuilder pool = builder("pool.hipo", compression);
        WriterBuilder one = builder("one.hipo", compression);
        // One compression thread makes the copy compress on the calling thread. The file must be
        // byte-identical to the one made with the pool.
        one.compression_threads = 1;
        ASSERT_TRUE(py::skim_events(*chain_, std::move(pool), std::nullopt));
        ASSERT_TRUE(py::skim_events(*chain_, std::move(one), std::nullopt));
        EXPECT_EQ(file_bytes(dir_.path() / "pool.hipo"), file_bytes(dir_.path() / "one.hipo"))
            << compression;
    }
}

// The count starts from 0 whatever it held, only grows, and ends at the events written; read from
// another thread meanwhile, its last value is the final one.
TEST_F(SkimCopy, ProgressCountsEventsAsTheyAreWritten) {
    // Starts at a nonzero value to show that the copy resets the count to 0 instead of adding to
    // it.
    std::atomic<uint64_t> progress = 12345;
    std::atomic<bool> done = false;
    std::vector<uint64_t> seen;
    std::thread reader([&] {
        bool last = false;
        do {
            // done is read before progress. The final pass, seeing done set after the copy
            // returned, then reads the final count, so seen always ends with it.
            last = done.load();
            const uint64_t now = progress.load(std::memory_order_relaxed);
            if (seen.empty() || seen.back() != now) seen.push_back(now);
        } while (!last);
    });
    auto summary =
        py::skim_events(*chain_, builder("progress.hipo", "gzip"), std::nullopt, &progress);
    done = true;
    reader.join();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(progress.load(), summary->events);
    // The initial 12345 is skipped if it was seen, since the reset to 0 after it would look like a
    // drop.
    EXPECT_TRUE(std::ranges::is_sorted(seen.begin() + (seen.front() == 12345), seen.end()));
    EXPECT_EQ(seen.back(), summary->events);
}

// A copy that stops on an error leaves the count at the events handed over before it.
TEST(SkimProgress, StopsAtTheEventsWrittenBeforeAnError) {
    testing::ScratchDir dir;
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    testing::Event short_event;
    // Ten bytes, shorter than the 16-byte event header, so this event has no tag word.
    short_event.raw = Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    file.records.push_back(testing::Record({model_event(1), model_event(2), short_event}));
    auto chain = Chain::from_paths(std::vector{dir.write("short.hipo", file.bytes())});
    ASSERT_TRUE(chain) << chain.error().message();
    WriterBuilder b;
    b.destination = dir.path() / "out.hipo";
    b.schemas(chain->dictionary());
    const std::vector<uint32_t> tags = {1, 2, 3};
    std::atomic<uint64_t> progress = 0;
    // The third event is short and would take tag 3, so the copy fails on it. The two events
    // before it were already counted.
    ASSERT_FALSE(py::skim_events(*chain, std::move(b), std::span<const uint32_t>(tags), &progress));
    EXPECT_EQ(progress.load(), 2u);
}

// Keeping one bank: its structures are copied byte for byte, the other bank's are gone, the tag
// words are the new ones, and events without the kept bank are still there.
TEST_F(SkimCopy, KeptBanksAloneAreCopied) {
    const Yield source = yield_of(*chain_);
    // The key of the hits bank: 300 * 256 + 2.
    const std::vector<uint32_t> keep = {300 * 256 + 2};
    const std::vector<uint32_t> tags(source.bytes.size(), 0x99);
    WriterBuilder b = builder("kept.hipo", "lz4perbank");
    Dict kept;
    // The output dictionary holds only the hits schema, matching the single kept bank.
    ASSERT_TRUE(kept.try_add(*chain_->dictionary().get("app::hits")));
    b.schemas(kept);
    auto summary = py::skim_events(*chain_, std::move(b), std::span<const uint32_t>(tags), nullptr,
                                   std::span<const uint32_t>(keep));
    ASSERT_TRUE(summary) << summary.error().message();
    const Chain out = reopen("kept.hipo");
    EXPECT_EQ(out.dictionary().size(), 1u);
    const Yield copied = yield_of(out);
    ASSERT_EQ(copied.bytes.size(), source.bytes.size());
    for (size_t k = 0; k < copied.bytes.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(copied.tags[k], 0x99u);
        EXPECT_FALSE(find_structure(copied.bytes[k], 300, 3));
        const auto was = find_structure(source.bytes[k], 300, 2);
        const auto now = find_structure(copied.bytes[k], 300, 2);
        ASSERT_EQ(was.has_value(), now.has_value());
        if (was) {
            // The kept structure's data must match the source byte for byte.
            EXPECT_TRUE(std::ranges::equal(was->data, now->data));
        }
    }
}

TEST_F(SkimCopy, DestinationAmongInputsIsFound) {
    const auto& input = chain_->files()[1]->path;
    EXPECT_EQ(py::destination_among_inputs(*chain_, input), input);
    // A path with a "." component must still match the chain's own path for that file.
    EXPECT_EQ(py::destination_among_inputs(*chain_, input.parent_path() / "." / input.filename()),
              input);
    EXPECT_EQ(py::destination_among_inputs(*chain_, dir_.path() / "new.hipo"), std::nullopt);
}

// An event too short for its header carries no tag word: only tag 0 copies it exactly.
TEST(SkimShortEvent, TakesTagZeroAndRefusesAnyOther) {
    testing::ScratchDir dir;
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    testing::Event short_event;
    short_event.raw = Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    file.records.push_back(testing::Record({model_event(1), short_event}));
    auto chain = Chain::from_paths(std::vector{dir.write("short.hipo", file.bytes())});
    ASSERT_TRUE(chain) << chain.error().message();
    auto skim = [&](std::vector<uint32_t> tags) {
        WriterBuilder b;
        b.destination = dir.path() / "out.hipo";
        b.schemas(chain->dictionary());
        return py::skim_events(*chain, std::move(b), std::span<const uint32_t>(tags));
    };
    // The first event takes tag 3. The short event takes tag 0 and must come out byte for byte as
    // it went in.
    ASSERT_TRUE(skim({3, 0}));
    auto out = Chain::from_paths(std::vector{dir.path() / "out.hipo"});
    ASSERT_TRUE(out);
    const Yield copied = yield_of(*out);
    ASSERT_EQ(copied.bytes.size(), 2u);
    EXPECT_EQ(copied.tags[0], 3u);
    EXPECT_EQ(copied.bytes[1], *short_event.raw);
    // Any nonzero tag for the short event fails the whole copy with a corrupt-record error.
    auto refused = skim({3, 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "corrupt record at offset 0x0: an event shorter than its 16-byte header cannot "
              "carry a tag");
}

}  // namespace
}  // namespace brevla

// Skim: a filtered chain of mixed layouts written in every layout, read back event for event, with
// and without new tags; its tag names; kept banks; the same file whether records are compressed
// on the pool or not; the progress count another thread reads while the copy runs; what is
// refused before anything is made.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "compress/compression_name.hpp"
#include "ops/skim.hpp"
#include "read/chain.hpp"
#include "read/iter.hpp"
#include "support/file_bytes.hpp"
#include "support/layouts.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Buffer;

// There are two schemas in group 300: hits (item 2) with an int id and three floats x, and tracks
// (item 3) with a double e and a short n.
const std::vector<std::string> kSchemas = {"{app::hits/300/2}{id/I,x/F#3}",
                                           "{app::tracks/300/3}{e/D,n/S}"};
// The row widths per column match the schemas above: 4 and 12 bytes for hits, 8 and 2 for tracks.
const std::vector<testing::ColumnSplit> kSplits = {{300, 2, {4, 12}}, {300, 3, {8, 2}}};

// Event e has e mod 4 hit rows, but no hits bank when e is a multiple of 5, and one track row only
// when e is a multiple of 3. Its tag is 0x41 for odd e and 0x40 for even e.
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

Yield yield_of(const Chain& chain) {
    Yield out;
    ChainEventIter iter = chain.events();
    // The loop stops at the end of the chain or at the first error. An error has already been
    // recorded as a test failure.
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
        // Each file gets one record per code with eight events each. That gives four records and
        // 32 events in all, and e runs on across files from 0 to 31.
        const std::vector<std::vector<uint8_t>> codes = {{1, 9}, {10, 0}};
        int e = 0;
        std::vector<std::filesystem::path> paths;
        for (size_t f = 0; f < codes.size(); ++f) {
            testing::File file;
            // The dictionary also carries tag text, which the filtered chain exposes through
            // tags().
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
        // Only tag 0x41 is kept, which means the 16 odd events.
        odd.event_tag = {0x41};
        auto filtered = chain->filtered(odd);
        ASSERT_TRUE(filtered) << filtered.error().message();
        chain_.emplace(std::move(*filtered));
    }

    ops::SkimOptions options(const std::string& name, std::string_view compression) {
        ops::SkimOptions o;
        o.destination = dir_.path() / name;
        // The compression name must parse, since the result is dereferenced unchecked.
        o.compression = *parse_compression(compression);
        return o;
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
    // These names cover the plain codecs and the by-bank and per-column layouts. Each output is
    // written to its own file and must read back as the chain's own events, dictionary and tag
    // names.
    for (const std::string_view compression :
         {"none", "lz4", "lz4best", "gzip", "zstd3", "lz4perbank", "lz4percolumn",
          "zstd1+percolumn", "gzip+perbank"}) {
        SCOPED_TRACE(compression);
        const std::string name = fmt::format("{}.hipo", compression);
        auto summary = ops::skim(*chain_, options(name, compression));
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(summary->events, 16u);
        // The reported byte count must equal the whole output file's size.
        EXPECT_EQ(summary->bytes, std::filesystem::file_size(dir_.path() / name));
        const Chain out = reopen(name);
        EXPECT_EQ(yield_of(out), expected);
        EXPECT_EQ(out.dictionary().size(), kSchemas.size());
        EXPECT_EQ(out.tags(), chain_->tags());
    }
}

TEST_F(SkimCopy, NewTagsReplaceOnlyTheTagWordAndAWrongCountRemovesTheOutput) {
    const Yield source = yield_of(*chain_);
    // Four tags against 16 events must be refused. The message quoted below also says the partial
    // output was removed, which the next check confirms.
    const std::vector<uint32_t> tags = {7, 0, 0xffffffffu, 5};
    ops::SkimOptions o = options("tagged.hipo", "lz4percolumn");
    o.tags = tags;
    o.tag_names = {{"low", 0}, {"top", 31}};
    auto summary = ops::skim(*chain_, o);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "tags has 4 entries but the (filtered) chain yields 16 events; compute tags from "
              "the same chain/filter (e.g. f.event_tags() or f.arrays()). The partial output was "
              "removed.");
    EXPECT_FALSE(std::filesystem::exists(o.destination));

    std::vector<uint32_t> all = tags;
    // The list is padded to 16 with zeros. Event k then expects tag all[k] in the little-endian
    // word at byte 8, with every other byte unchanged.
    all.resize(source.bytes.size(), 0);
    o.tags = all;
    ASSERT_TRUE(ops::skim(*chain_, o));
    Yield expected = source;
    for (size_t k = 0; k < expected.bytes.size(); ++k) {
        expected.tags[k] = all[k];
        store_le(expected.bytes[k].data() + 8, expected.tags[k]);
    }
    const Chain out = reopen("tagged.hipo");
    EXPECT_EQ(yield_of(out), expected);
    // The tag names given in the options replace the input's tag text.
    EXPECT_EQ(out.tags().to_text(), "low=0\ntop=31\n");
}

TEST_F(SkimCopy, PoolAndCallingThreadWriteTheSameFile) {
    for (const std::string_view compression : {"lz4percolumn", "zstd3", "gzip+perbank"}) {
        ops::SkimOptions one = options("one.hipo", compression);
        // One copy compresses on the calling thread alone and the other uses the default pool. The
        // two files must be byte for byte the same.
        one.compression_threads = 1;
        ASSERT_TRUE(ops::skim(*chain_, options("pool.hipo", compression)));
        ASSERT_TRUE(ops::skim(*chain_, one));
        EXPECT_EQ(file_bytes(dir_.path() / "pool.hipo"), file_bytes(dir_.path() / "one.hipo"))
            << compression;
    }
}

// The count starts from 0 whatever it held, only grows, and ends at the events written; read from
// another thread meanwhile, its last value is the final one.
TEST_F(SkimCopy, ProgressCountsEventsAsTheyAreWritten) {
    // The count starts at 12345 to show that skim resets it to 0 rather than adding to what it
    // held.
    std::atomic<uint64_t> progress = 12345;
    std::atomic<bool> done = false;
    std::vector<uint64_t> seen;
    std::thread reader([&] {
        bool last = false;
        do {
            // `done` is read before `progress`. If `done` was already true, skim has returned, so
            // this last pass reads the final count.
            last = done.load();
            const uint64_t now = progress.load(std::memory_order_relaxed);
            if (seen.empty() || seen.back() != now) seen.push_back(now);
        } while (!last);
    });
    ops::SkimOptions o = options("progress.hipo", "gzip");
    o.progress = &progress;
    auto summary = ops::skim(*chain_, o);
    done = true;
    reader.join();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(progress.load(), summary->events);
    // A leading 12345 seen before the reset is skipped, because only the values after it must be
    // in order.
    EXPECT_TRUE(std::ranges::is_sorted(seen.begin() + (seen.front() == 12345), seen.end()));
    EXPECT_EQ(seen.back(), summary->events);
}

// A copy that stops on an error leaves the count at the events handed over before it.
TEST(SkimProgress, StopsAtTheEventsWrittenBeforeAnError) {
    testing::ScratchDir dir;
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    testing::Event short_event;
    // A ten-byte event is shorter than the 16-byte header, so giving it tag 3 below makes the copy
    // fail on the third event.
    short_event.raw = Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    file.records.push_back(testing::Record({model_event(1), model_event(2), short_event}));
    auto chain = Chain::from_paths(std::vector{dir.write("short.hipo", file.bytes())});
    ASSERT_TRUE(chain) << chain.error().message();
    ops::SkimOptions o;
    o.destination = dir.path() / "out.hipo";
    const std::vector<uint32_t> tags = {1, 2, 3};
    o.tags = tags;
    std::atomic<uint64_t> progress = 0;
    o.progress = &progress;
    ASSERT_FALSE(ops::skim(*chain, o));
    // The two events before the failing one are counted.
    EXPECT_EQ(progress.load(), 2u);
}

// Keeping one bank: its structures are copied byte for byte, the other bank's are gone, the tag
// words are the new ones, and events without the kept bank are still there.
TEST_F(SkimCopy, KeptBanksAloneAreCopied) {
    const Yield source = yield_of(*chain_);
    // Every event gets tag 0x99, so the tag word differs from the source, while the kept bank's
    // bytes must not.
    const std::vector<uint32_t> tags(source.bytes.size(), 0x99);
    ops::SkimOptions o = options("kept.hipo", "lz4perbank");
    o.tags = tags;
    o.banks = std::vector<std::string>{"app::hits"};
    auto summary = ops::skim(*chain_, o);
    ASSERT_TRUE(summary) << summary.error().message();
    const Chain out = reopen("kept.hipo");
    EXPECT_EQ(out.dictionary().size(), 1u);
    const Yield copied = yield_of(out);
    ASSERT_EQ(copied.bytes.size(), source.bytes.size());
    for (size_t k = 0; k < copied.bytes.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(copied.tags[k], 0x99u);
        // Events whose source had no hits bank must still come out without one, so presence is
        // compared before the bytes.
        EXPECT_FALSE(find_structure(copied.bytes[k], 300, 3));
        const auto was = find_structure(source.bytes[k], 300, 2);
        const auto now = find_structure(copied.bytes[k], 300, 2);
        ASSERT_EQ(was.has_value(), now.has_value());
        if (was) {
            EXPECT_TRUE(std::ranges::equal(was->data, now->data));
        }
    }
}

// Refused before anything is created, so that a file at the destination stays as it was.
TEST_F(SkimCopy, RefusalsCreateNothing) {
    // The destination is the second input file, given once as it is and once with a "." component,
    // and both must be recognised as the input.
    const auto& input = chain_->files()[1]->path;
    const Buffer before = file_bytes(input);
    for (const auto& dst : {input, input.parent_path() / "." / input.filename()}) {
        ops::SkimOptions o = options("", "lz4");
        o.destination = dst;
        auto refused = ops::skim(*chain_, o);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_NE(refused.error().message().find("is the input file"), std::string::npos);
    }
    EXPECT_EQ(file_bytes(input), before);

    ops::SkimOptions unknown = options("unknown.hipo", "lz4");
    // An unknown bank name is refused as UnknownSchema.
    unknown.banks = std::vector<std::string>{"app::hits", "app::nothing"};
    auto refused = ops::skim(*chain_, unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::UnknownSchema);

    ops::SkimOptions bad_name = options("bad_name.hipo", "lz4");
    // Sixteen tags match the event count, so the tag name containing "=" is the only reason for
    // the refusal.
    const std::vector<uint32_t> tags(16, 1);
    bad_name.tags = tags;
    bad_name.tag_names = {{"a=b", 1}};
    refused = ops::skim(*chain_, bad_name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidTagName);
    // Neither refused copy may leave a file at its destination.
    EXPECT_FALSE(std::filesystem::exists(unknown.destination));
    EXPECT_FALSE(std::filesystem::exists(bad_name.destination));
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
    auto skim = [&](const std::vector<uint32_t>& tags) {
        ops::SkimOptions o;
        o.destination = dir.path() / "out.hipo";
        o.tags = tags;
        return ops::skim(*chain, o);
    };
    // The normal event takes tag 3 and the short one tag 0, which it can keep by being copied
    // exactly as it was.
    ASSERT_TRUE(skim({3, 0}));
    auto out = Chain::from_paths(std::vector{dir.path() / "out.hipo"});
    ASSERT_TRUE(out);
    const Yield copied = yield_of(*out);
    ASSERT_EQ(copied.bytes.size(), 2u);
    EXPECT_EQ(copied.tags[0], 3u);
    EXPECT_EQ(copied.bytes[1], *short_event.raw);
    // Any non-zero tag for the short event is refused, with a corrupt-record message at offset 0.
    auto refused = skim({3, 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "corrupt record at offset 0x0: an event shorter than its 16-byte header cannot "
              "carry a tag");
}

}  // namespace
}  // namespace brevla

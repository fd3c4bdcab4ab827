// Chain assembly: global event numbering, the dictionary merge and its two consistency errors,
// the choice of tag registry and configuration, and the first failing path.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "event/event.hpp"
#include "read/chain.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record.hpp"

namespace brevla {
namespace {

namespace fs = std::filesystem;
using testing::Buffer;
using testing::IndexRow;

// The text gives name/group/item followed by typed columns. file_of fills bank (200, 2) with one
// int and one float per row, which matches kHits.
constexpr const char* kHits = "{hits/200/2}{id/I,energy/F}";
constexpr const char* kTracks = "{tracks/200/3}{pid/I,chi2/D}";

using Config = std::vector<std::pair<std::string, std::string>>;

// A file of `events` events in records of at most 4, event tags numbered from `first_tag`.
testing::File file_of(int events, std::vector<std::string> schemas = {kHits}, std::string tags = {},
                      Config config = {}, uint32_t first_tag = 0) {
    // A new record starts every 4 events: 10 events give records of 4, 4 and 2, and 5 give 4 and
    // 1. Each event holds one hits row with id e, even when the schemas passed omit kHits.
    testing::File f;
    f.dictionary = testing::dictionary_record(schemas, tags, config);
    for (int e = 0; e < events; ++e) {
        if (e % 4 == 0) f.records.emplace_back();
        f.records.back().events.push_back(testing::Event{
            {testing::bank(200, 2, {std::vector<int32_t>{e}, std::vector<float>{1}})},
            first_tag + static_cast<uint32_t>(e)});
    }
    return f;
}

class ChainTest : public ::testing::Test {
  protected:
    fs::path write(const std::string& name, const testing::File& f) {
        return dir_.write(name, f.bytes());
    }
    Result<Chain> chain(const std::vector<fs::path>& paths) { return Chain::from_paths(paths); }

    testing::ScratchDir dir_;
};

// The tags start at 0, 100 and 200 so that a tag reveals which file an event came from. The empty
// middle file is there to test a repeated start.
TEST_F(ChainTest, NumbersEventsAcrossFilesInPathOrder) {
    const std::vector<fs::path> paths = {write("a.hipo", file_of(10, {kHits}, {}, {}, 0)),
                                         write("b.hipo", file_of(0, {kHits}, {}, {}, 100)),
                                         write("c.hipo", file_of(5, {kHits}, {}, {}, 200))};
    auto c = chain(paths);
    ASSERT_TRUE(c) << c.error().message();
    // file_starts has one entry per file plus a final total: running sums 0, 10, 10 (b adds
    // nothing), 15. Records: 3 for a, 0 for b, 2 for c.
    EXPECT_EQ(c->file_starts(), (std::vector<uint64_t>{0, 10, 10, 15}));
    EXPECT_EQ(c->event_count(), 15u);
    EXPECT_EQ(c->record_count(), 3u + 0 + 2);
    ASSERT_EQ(c->files().size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(c->files()[i]->path, paths[i]);

    // Global event 12 is event 2 of c: its tag says so.
    const auto& starts = c->file_starts();
    const uint64_t global = 12;
    // upper_bound finds the first start above 12, which is 15 at index 3, and minus 1 gives file
    // 2. Because upper_bound passes over both 10s, the empty file b at index 1 is never chosen.
    const auto file = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), global) -
                                          starts.begin() - 1);
    ASSERT_EQ(file, 2u);
    const FileInner& inner = *c->files()[file];
    // local = 12 − 10 = 2. Record 0 of c holds events 0–3, so the event sits in it at index 2 and
    // its tag is 200 + 2 = 202.
    const uint64_t local = global - starts[file];
    const IndexedRecord& rec = inner.index.records[0];
    ASSERT_LT(local, rec.first_event + rec.event_count);
    ByteBuffer raw;
    // The raw record bytes are read at the indexed offset and then decoded against that file's own
    // dictionary.
    auto header = read_record_into(*inner.reader, inner.file_size, rec.offset, raw);
    ASSERT_TRUE(header);
    Record record;
    ASSERT_TRUE(record.load_with_header(raw, *header, inner.dictionary.get()));
    EXPECT_EQ(event_tag(record.event(static_cast<uint32_t>(local - rec.first_event))), 202u);
}

TEST_F(ChainTest, EmptyPathListGivesAnEmptyChain) {
    auto c = chain({});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->files().empty());
    // Even with no files, file_starts keeps its leading 0.
    EXPECT_EQ(c->file_starts(), std::vector<uint64_t>{0});
    EXPECT_EQ(c->event_count(), 0u);
    EXPECT_EQ(c->record_count(), 0u);
    EXPECT_TRUE(c->dictionary().empty());
    EXPECT_TRUE(c->tags().empty());
    EXPECT_TRUE(c->configuration().empty());
    auto sizes = c->record_decompressed_sizes();
    ASSERT_TRUE(sizes);
    EXPECT_TRUE(sizes->empty());
}

std::vector<std::string> names(const Dict& d) {
    std::vector<std::string> out;
    for (const Schema& s : d)
        out.push_back(s.name());
    return out;
}

// When two files carry the same schemas, the merged dictionary keeps the first file's order.
TEST_F(ChainTest, MergesDictionariesInOrderOfFirstAppearance) {
    auto same = chain({write("a.hipo", file_of(1, {kHits, kTracks})),
                       write("b.hipo", file_of(1, {kHits, kTracks}))});
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(
        std::vector(same->dictionary().begin(), same->dictionary().end()),
        std::vector(same->files()[0]->dictionary->begin(), same->files()[0]->dictionary->end()));

    // c contributes tracks, d contributes nothing, and e adds extra and hits. tracks is not
    // repeated, which gives tracks, extra, hits. Lookup by id (200, 2) still finds hits.
    auto merged = chain({write("c.hipo", file_of(1, {kTracks})), write("d.hipo", file_of(1, {})),
                         write("e.hipo", file_of(1, {"{extra/7/7}{x/L}", kHits, kTracks}))});
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(names(merged->dictionary()), (std::vector<std::string>{"tracks", "extra", "hits"}));
    EXPECT_EQ(merged->dictionary().find(200, 2)->name(), "hits");
}

// The files of a run carry one dictionary record, byte for byte: it is parsed once and shared,
// and a file with another one still gets its own.
TEST_F(ChainTest, FilesWithTheSameDictionaryRecordShareItsParsedForm) {
    // Files 0, 1 and 3 carry identical dictionary records, so their parsed dictionary, tags and
    // configuration pointers are equal. File 2 differs only in its tag text, so it gets its own
    // tags object.
    const Config config = {{"generator", "test"}};
    auto c = chain({write("a.hipo", file_of(3, {kHits}, "signal=0\n", config)),
                    write("b.hipo", file_of(5, {kHits}, "signal=0\n", config)),
                    write("c.hipo", file_of(2, {kHits}, "signal=1\n", config)),
                    write("d.hipo", file_of(4, {kHits}, "signal=0\n", config))});
    ASSERT_TRUE(c) << c.error().message();
    const auto& files = c->files();
    for (size_t i : {1, 3}) {
        EXPECT_EQ(files[i]->dictionary, files[0]->dictionary);
        EXPECT_EQ(files[i]->tags, files[0]->tags);
        EXPECT_EQ(files[i]->configuration, files[0]->configuration);
    }
    EXPECT_NE(files[2]->tags, files[0]->tags);
    EXPECT_EQ(files[2]->tags->bit("signal"), 1u);
    EXPECT_EQ(files[0]->tags->bit("signal"), 0u);
    EXPECT_EQ(names(c->dictionary()), std::vector<std::string>{"hits"});
}

// Each later file redeclares hits in a way that would decode its columns differently.
TEST_F(ChainTest, SameBankWithAnotherLayoutIsRefused) {
    // In order, the variants add a column, drop one, change a type, add an inner length, rename a
    // column, change the group and change the item. Each keeps the name hits, and each is refused
    // against a.
    const char* variants[] = {
        "{hits/200/2}{id/I,energy/F,extra/S}", "{hits/200/2}{id/I}",
        "{hits/200/2}{id/I,energy/D}",         "{hits/200/2}{id/I,energy/F#2}",
        "{hits/200/2}{id/I,power/F}",          "{hits/201/2}{id/I,energy/F}",
        "{hits/200/4}{id/I,energy/F}",
    };
    const fs::path a = write("a.hipo", file_of(2, {kHits}));
    for (size_t i = 0; i < std::size(variants); ++i) {
        const fs::path b = write(fmt::format("b{}.hipo", i), file_of(2, {variants[i]}));
        auto c = chain({a, b});
        ASSERT_FALSE(c) << variants[i];
        EXPECT_EQ(c.error().message(),
                  "schema parse error: chain file " + b.string() +
                      " declares bank hits with a different layout than an earlier file; reading "
                      "them together would decode columns against the wrong schema");
    }
}

// b reuses id (200, 2) under the name clusters. Its kTracks entry merges without conflict, so the
// message names clusters.
TEST_F(ChainTest, SameIdUnderAnotherNameIsRefused) {
    const fs::path a = write("a.hipo", file_of(2, {kHits}));
    const fs::path b = write("b.hipo", file_of(2, {kTracks, "{clusters/200/2}{x/F}"}));
    auto c = chain({a, b});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "schema parse error: chain file " + b.string() +
                  " declares bank clusters with id (200, 2), which an earlier file already uses "
                  "for hits; banks are located by id, so one would be decoded as the other");

    // Within one file as well.
    const fs::path both = write("both.hipo", file_of(2, {kHits, "{clusters/200/2}{x/F}"}));
    auto single = chain({both});
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(),
              "schema parse error: chain file " + both.string() +
                  " declares bank clusters with id (200, 2), which an earlier file already uses "
                  "for hits; banks are located by id, so one would be decoded as the other");
}

// A file stops at 65535 schemas, so two files are needed to pass the dictionary's limit.
TEST_F(ChainTest, MergedDictionaryBeyond65536SchemasIsRefused) {
    // Ids run group i / 256 and item i % 256, all distinct, up to (255, 254). b0 brings the total
    // to 65536, which is still accepted, so b1 is the schema with no id left.
    std::vector<std::string> many;
    for (int i = 0; i < 65535; ++i)
        many.push_back(fmt::format("{{a{}/{}/{}}}{{x/I}}", i, i / 256, i % 256));
    const fs::path a = write("a.hipo", file_of(0, many));
    const fs::path b = write("b.hipo", file_of(0, {"{b0/300/0}{x/I}", "{b1/300/1}{x/I}"}));
    auto c = chain({a, b});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "schema parse error: dictionary exceeds 65536 schemas: a schema id is a u16, so "
              "there is none left to assign to \"b1\"");
}

// The first non-empty registry and store win; later ones are not merged.
TEST_F(ChainTest, TakesTheFirstNonEmptyRegistryAndConfiguration) {
    // none has no tags and no configuration. tagged and other each have both, and the comparisons
    // check identity.
    const fs::path none = write("none.hipo", file_of(1));
    const fs::path tagged = write("tagged.hipo", file_of(1, {kHits}, "b=2", {{"from", "tagged"}}));
    const fs::path other = write("other.hipo", file_of(1, {kHits}, "a=1", {{"from", "other"}}));

    auto later = chain({none, tagged, other});
    ASSERT_TRUE(later);
    // The chain hands back the chosen file's own objects: the addresses equal files[1]'s, even
    // though other also has tags.
    EXPECT_EQ(&later->tags(), later->files()[1]->tags.get());
    EXPECT_EQ(&later->configuration(), later->files()[1]->configuration.get());
    EXPECT_EQ(later->tags().to_text(), "b=2\n");

    auto first = chain({other, tagged});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tags().to_text(), "a=1\n");
    EXPECT_EQ(first->configuration().entries(), (Config{{"from", "other"}}));

    // When every file's registry and store are empty, the chain refers to the first file's empty
    // objects.
    auto empty = chain({none, none});
    ASSERT_TRUE(empty);
    EXPECT_EQ(&empty->tags(), empty->files()[0]->tags.get());
    EXPECT_EQ(&empty->configuration(), empty->files()[0]->configuration.get());
}

// Registry and configuration are chosen independently of each other.
TEST_F(ChainTest, RegistryAndConfigurationMayComeFromDifferentFiles) {
    auto c = chain({write("tags.hipo", file_of(1, {kHits}, "t=1")),
                    write("config.hipo", file_of(1, {kHits}, {}, {{"k", "v"}}))});
    ASSERT_TRUE(c);
    EXPECT_EQ(&c->tags(), c->files()[0]->tags.get());
    EXPECT_EQ(&c->configuration(), c->files()[1]->configuration.get());
}

// The missing path in the middle fails the chain even though the good path succeeds both before
// and after it. The error is prefixed with the quoted path.
TEST_F(ChainTest, AnUnreadablePathFailsTheWholeChain) {
    const fs::path good = write("good.hipo", file_of(3));
    const fs::path missing = dir_.path() / "missing.hipo";
    auto c = chain({good, missing, good});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("file " + quote_path(missing) + ": io error: "))
        << c.error().message();

    Buffer short_bytes = file_of(3).bytes();
    // Truncating the file to 40 bytes falls below the 56-byte minimum named in the message.
    short_bytes.resize(40);
    const fs::path tiny = dir_.write("tiny.hipo", short_bytes);
    auto small = chain({good, tiny});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(),
              "file " + quote_path(tiny) + ": file is too small: 40 bytes (need at least 56)");
}

// With several failing paths one of their errors is returned, whichever was stored first.
TEST_F(ChainTest, FirstStoredErrorWinsAmongSeveral) {
    // bad1 sits at index 3 and bad2 at the end. Because files may open in parallel, either can
    // store its error first, so either prefix is accepted.
    std::vector<fs::path> paths;
    for (int i = 0; i < 16; ++i)
        paths.push_back(write(fmt::format("ok{}.hipo", i), file_of(1)));
    const fs::path bad1 = dir_.path() / "bad1.hipo";
    const fs::path bad2 = dir_.path() / "bad2.hipo";
    paths.insert(paths.begin() + 3, bad1);
    paths.push_back(bad2);
    auto c = chain(paths);
    ASSERT_FALSE(c);
    const std::string message = c.error().message();
    EXPECT_TRUE(message.starts_with("file " + quote_path(bad1) + ": io error: ") ||
                message.starts_with("file " + quote_path(bad2) + ": io error: "))
        << message;
}

// Many files keep their order whether they open on the shared pool or on one thread.
TEST_F(ChainTest, KeepsPathOrderOnAnyNumberOfThreads) {
    std::vector<fs::path> paths;
    std::vector<uint64_t> starts = {0};
    // File i has i % 7 events, and starts accumulates the expected running sums.
    for (int i = 0; i < 40; ++i) {
        paths.push_back(write(fmt::format("f{}.hipo", i), file_of(i % 7)));
        starts.push_back(starts.back() + i % 7);
    }
    auto parallel = chain(paths);
    // serial starts as an error, so the check below fails unless the lambda actually assigned the
    // chain.
    Result<Chain> serial = fail(err::InvalidUsage{"not run"});
    // An arena of one thread makes the files open serially, which gives a second result to compare
    // with the parallel one.
    tbb::task_arena(1).execute([&] { serial = chain(paths); });
    for (const Result<Chain>* c : {&parallel, &serial}) {
        ASSERT_TRUE(*c) << (*c).error().message();
        EXPECT_EQ((*c)->file_starts(), starts);
        for (size_t i = 0; i < paths.size(); ++i)
            EXPECT_EQ((*c)->files()[i]->path, paths[i]);
    }
}

TEST_F(ChainTest, RecordDecompressedSizesAndCodesComeFromTheHeadersAlone) {
    // Six events make records of 4 and 2. The second record gets a 6-byte user header, 2 bytes of
    // padding, 4 bytes of index slack and code 1, yet its reported size must still equal its
    // payload size.
    testing::File a = file_of(6);
    a.records[1].user_header = Buffer(6, 1);
    a.records[1].user_header_padding = 2;
    a.records[1].index_slack = 4;
    a.records[1].code = 1;
    testing::File b = file_of(3);
    auto c = chain({write("a.hipo", a), write("b.hipo", b)});
    ASSERT_TRUE(c);
    auto sizes = c->record_decompressed_sizes();
    ASSERT_TRUE(sizes) << sizes.error().message();
    EXPECT_EQ(*sizes,
              (std::vector<uint64_t>{a.records[0].payload().size(), a.records[1].payload().size(),
                                     b.records[0].payload().size()}));
    auto headers = c->record_headers();
    ASSERT_TRUE(headers) << headers.error().message();
    std::vector<uint32_t> codes;
    for (const RecordHeader& header : *headers)
        codes.push_back(header.compression_code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{a.records[0].code, 1, b.records[0].code}));
}

TEST_F(ChainTest, FileCompressionCodesAreEachFilesCodesOnceAscending) {
    // Twelve events make three records with codes 1, 0, 1, which reduce to {0, 1} once each,
    // ascending. The empty file gives {}, and b gives {2}.
    testing::File a = file_of(12);
    a.records[0].code = 1;
    a.records[1].code = 0;
    a.records[2].code = 1;
    testing::File b = file_of(3);
    b.records[0].code = 2;
    auto c = chain({write("a.hipo", a), write("empty.hipo", file_of(0)), write("b.hipo", b)});
    ASSERT_TRUE(c) << c.error().message();
    auto used = c->file_compression_codes();
    ASSERT_TRUE(used) << used.error().message();
    EXPECT_EQ(*used, (std::vector<std::vector<uint32_t>>{{0, 1}, {}, {2}}));
}

// A trailer may point where no record header lies; the sizes then report that place. The file
// ends in 100 zero bytes after the trailer, which holds two rows here.
TEST_F(ChainTest, RecordDecompressedSizesLocateHeaderErrors) {
    // into_tail is how far into the 100 zero bytes the extra index row points.
    struct Case {
        int64_t into_tail;
        const char* message;  // {} is the position
    };
    const Case cases[] = {
        {10, "invalid HIPO magic at offset {:#x}: got 0x00000000, expected 0xc0da0100"},
        {60, "corrupt record at offset {:#x}: record header past EOF"},
    };
    for (const Case& k : cases) {
        testing::File f = file_of(3);
        f.tail = Buffer(100, 0);
        uint64_t position = 0;
        // The added index row becomes a second record, which is why record_count is 2. position
        // keeps its offset for the expected message.
        f.patch_index = [&](std::vector<IndexRow>& rows) {
            const int64_t trailer = rows.back().position + rows.back().length;
            const int64_t tail = trailer + 56 + 4 + 16 + 8 + 32 * 2;
            rows.push_back(IndexRow{tail + k.into_tail, 0, 1, 0, 0});
            position = static_cast<uint64_t>(tail + k.into_tail);
        };
        auto c = chain({write("f.hipo", f)});
        ASSERT_TRUE(c) << c.error().message();
        ASSERT_EQ(c->record_count(), 2u);
        auto sizes = c->record_decompressed_sizes();
        ASSERT_FALSE(sizes);
        // At 10 bytes in, 90 bytes remain, which is enough for a 56-byte header, so the magic
        // check fails and names position + 28. At 60 bytes in, only 40 remain, so the header runs
        // past EOF and the message names the row's position itself.
        const uint64_t at = position + (k.into_tail == 10 ? 28 : 0);
        EXPECT_EQ(sizes.error().message(), fmt::format(fmt::runtime(k.message), at));
    }
}

// The sample files give running starts of 1000, 2000, 200 and 4 events. Their merged dictionary
// holds three bench banks, and the configuration is user_config's (file 2) while no file has tags.
TEST(ChainSamples, AllSamplesFormOneChain) {
    const std::string dir = BREVLA_SAMPLES_DIR;
    const std::vector<fs::path> paths = {dir + "/plain_3banks.hipo",
                                         dir + "/bench_2banks_small.hipo",
                                         dir + "/user_config.hipo", dir + "/java_composite.hipo"};
    auto c = Chain::from_paths(paths);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->file_starts(), (std::vector<uint64_t>{0, 1000, 3000, 3200, 3204}));
    EXPECT_EQ(names(c->dictionary()),
              (std::vector<std::string>{"bench::event", "bench::hits", "bench::tracks"}));
    EXPECT_EQ(&c->configuration(), c->files()[2]->configuration.get());
    EXPECT_TRUE(c->tags().empty());
    EXPECT_EQ(c->record_count(), 4u);
    auto sizes = c->record_decompressed_sizes();
    ASSERT_TRUE(sizes) << sizes.error().message();
    EXPECT_EQ(sizes->size(), 4u);
}

}  // namespace
}  // namespace brevla

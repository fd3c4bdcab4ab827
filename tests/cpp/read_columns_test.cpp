// Columnar reads, random access, tags and event iteration over the same events laid out in every
// record layout and codec: each read is checked against values computed from the event model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

#include "file/fetched_file.hpp"
#include "read/chain.hpp"
#include "read/fetch_plan.hpp"
#include "support/file_bytes.hpp"
#include "support/layouts.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Buffer;

// Group number shared by every bank of the dictionary; the model events write items 2 (hits) and 3
// (tracks) of it.
constexpr uint16_t kGroup = 300;
// The third schema is in the dictionary, but no model event holds its bank, so requiring it must
// keep no event.
const std::vector<std::string> kSchemas = {
    "{app::hits/300/2}{id/I,x/F#3,flag/B}",
    "{app::tracks/300/3}{e/D,n/S,mask/L}",
    "{app::unused/300/9}{v/I}",
};
// One split per written bank, hits then tracks, passed to every layout_record call; the unused
// bank has no entry.
const std::vector<testing::ColumnSplit> kSplits = {{kGroup, 2, {4, 12, 1}}, {kGroup, 3, {8, 2, 8}}};

// How many rows each bank has in event e; none: the bank is absent. Event 4 holds hits with
// zero rows.
std::optional<int> hit_rows(int e) {
    // Events 0, 8 and 16 have no hits bank; events 4 and 12 have one with zero rows; any other e
    // has e % 5 + 1 rows, so event 3 has 4 rows and event 7 has 3.
    if (e % 8 == 0) return std::nullopt;
    return e % 8 == 4 ? 0 : e % 5 + 1;
}
std::optional<int> track_rows(int e) {
    // Since 7 is 1 modulo 3, n equals e % 3: events 0, 3, 6, … lack tracks, event 1 has one row
    // and event 5 has two.
    const int n = (e * 7) % 3;
    return n == 0 ? std::nullopt : std::optional<int>(n);
}
uint32_t tag_of(int e) {
    // Low bits are e % 3, and bit 0x10 is set when e % 4 == 1: event 5 gets 2 | 0x10 = 0x12, event
    // 4 gets exactly 1, event 1 gets 0x11.
    return static_cast<uint32_t>(e % 3) | (e % 4 == 1 ? 0x10u : 0u);
}

// The values of each column, by event and row, as the model defines them.
struct Model {
    // Every value depends only on event and row, so any read can be checked without keeping the
    // written events; ids stay distinct while rows are under 100.
    static int32_t id(int e, int r) { return 100 * e + r; }
    // Row r of event e holds three floats, e + 0.25r + j for j = 0, 1, 2; they are flattened row
    // after row.
    static float x(int e, int r, int j) { return static_cast<float>(e + 0.25 * r + j); }
    // Stays within -50..49, so the int8 cast never wraps.
    static int8_t flag(int e, int r) { return static_cast<int8_t>((e + r) % 100 - 50); }
    static double energy(int e, int r) { return e * 0.5 + r; }
    static int16_t n(int e, int r) { return static_cast<int16_t>(3 * e - r); }
    // Event number in the high 32 bits and row in the low ones, so a misplaced row or event shows
    // up in the bytes.
    static int64_t mask(int e, int r) { return (int64_t{e} << 32) | r; }
};

// Builds event e from the model: a hits block whenever hit_rows has a value, even zero rows (an
// empty bank is written), then a tracks block, then the event tag.
testing::Event model_event(int e) {
    std::vector<testing::Block> blocks;
    if (auto rows = hit_rows(e)) {
        std::vector<int32_t> id;
        std::vector<float> x;
        std::vector<int8_t> flag;
        for (int r = 0; r < *rows; ++r) {
            id.push_back(Model::id(e, r));
            for (int j = 0; j < 3; ++j)
                x.push_back(Model::x(e, r, j));
            flag.push_back(Model::flag(e, r));
        }
        blocks.push_back(testing::bank(kGroup, 2, {id, x, flag}));
    }
    if (auto rows = track_rows(e)) {
        std::vector<double> energy;
        std::vector<int16_t> n;
        std::vector<int64_t> mask;
        for (int r = 0; r < *rows; ++r) {
            energy.push_back(Model::energy(e, r));
            n.push_back(Model::n(e, r));
            mask.push_back(Model::mask(e, r));
        }
        blocks.push_back(testing::bank(kGroup, 3, {energy, n, mask}));
    }
    return testing::Event(std::move(blocks), tag_of(e));
}

// Two files: records of 7 and 5 events (and one empty record), then one of 8 events.
constexpr int kEvents = 20;
// Events numbered on across both files: the first holds events 0–11, the second 12–19; the sizes
// sum to kEvents.
const std::vector<std::vector<int>> kRecordSizes = {{7, 0, 5}, {8}};

// Each record takes the next code from the list, cycling across files too: with {10, 1, 6} the
// records get 10, 1 (the empty one), 6, then 10 in the second file. The event counter also runs on
// across files, so event numbers are chain-wide.
std::vector<Buffer> model_files(const std::vector<uint8_t>& codes) {
    std::vector<Buffer> files;
    int e = 0;
    size_t code = 0;
    for (const auto& sizes : kRecordSizes) {
        testing::File file;
        file.dictionary = testing::dictionary_record(kSchemas);
        for (const int size : sizes) {
            std::vector<testing::Event> events;
            for (int i = 0; i < size; ++i)
                events.push_back(model_event(e++));
            file.records.push_back(
                testing::layout_record(events, codes[code++ % codes.size()], kSplits, size));
        }
        files.push_back(file.bytes());
    }
    return files;
}

// The expected result of one bank over `events`, with every column or those named.
BankColumns expected_bank(const std::string& bank, const std::vector<int>& events,
                          const std::vector<std::string>& columns = {}) {
    // Any name other than "app::hits" is treated as the tracks bank.
    const bool hits = bank == "app::hits";
    const std::vector<std::string> all = hits ? std::vector<std::string>{"id", "x", "flag"}
                                              : std::vector<std::string>{"e", "n", "mask"};
    // Row offsets start at 0 and gain one entry per event, so their length is events + 1 even for
    // an empty event list.
    BankColumns out{bank, {0}, {}};
    for (const std::string& name : columns.empty() ? all : columns) {
        // Maps each known column name to its schema type; any other name falls through to Long.
        const DataType type = name == "id"     ? DataType::Int
                              : name == "x"    ? DataType::Float
                              : name == "flag" ? DataType::Byte
                              : name == "e"    ? DataType::Double
                              : name == "n"    ? DataType::Short
                                               : DataType::Long;
        // x carries three values per row, so its inner length is 3; every other column has 1.
        out.columns.push_back({{type, {}}, name, name == "x" ? 3u : 1u});
    }
    // Generic lambda: each Model value's own type sets how many little-endian bytes are appended.
    const auto put = [](RawBuffer& b, auto v) { append_le(b, v); };
    for (const int e : events) {
        // An absent bank and a bank of zero rows both count 0 rows, so the expected columns cannot
        // tell them apart. Events {3, 4} give hits offsets {0, 4, 4}.
        const int rows = (hits ? hit_rows(e) : track_rows(e)).value_or(0);
        out.row_offsets.push_back(out.row_offsets.back() + rows);
        for (MaterializedColumn& c : out.columns) {
            for (int r = 0; r < rows; ++r) {
                RawBuffer& b = c.data.bytes;
                if (c.name == "id") put(b, Model::id(e, r));
                if (c.name == "x") {
                    for (int j = 0; j < 3; ++j)
                        put(b, Model::x(e, r, j));
                }
                if (c.name == "flag") put(b, Model::flag(e, r));
                if (c.name == "e") put(b, Model::energy(e, r));
                if (c.name == "n") put(b, Model::n(e, r));
                if (c.name == "mask") put(b, Model::mask(e, r));
            }
        }
    }
    return out;
}

// Values are compared as raw bytes, so floats must match bit for bit; an ASSERT on the column
// count returns from this helper only, and the test goes on.
void expect_bank(const BankColumns& actual, const BankColumns& expected, const std::string& what) {
    EXPECT_EQ(actual.name, expected.name) << what;
    EXPECT_EQ(actual.row_offsets, expected.row_offsets) << what << " " << expected.name;
    ASSERT_EQ(actual.columns.size(), expected.columns.size()) << what;
    for (size_t k = 0; k < expected.columns.size(); ++k) {
        const auto& a = actual.columns[k];
        const auto& x = expected.columns[k];
        EXPECT_EQ(a.name, x.name) << what;
        EXPECT_EQ(a.inner_len, x.inner_len) << what << " " << x.name;
        EXPECT_EQ(a.type(), x.type()) << what << " " << x.name;
        EXPECT_EQ(a.data.bytes, x.data.bytes) << what << " " << expected.name << "/" << x.name;
    }
}

// Half-open: start to stop - 1, and empty when stop ≤ start.
std::vector<int> range_of(int start, int stop) {
    std::vector<int> events;
    for (int e = start; e < stop; ++e)
        events.push_back(e);
    return events;
}

// An empty column list selects every column, matching what expected_bank builds for an empty list.
const Selection kBoth = {{"app::hits", {}}, {"app::tracks", {}}};

class Layouts : public ::testing::TestWithParam<std::vector<uint8_t>> {
  protected:
    // Writes each model file into the scratch directory as f0.hipo, f1.hipo and opens them as one
    // chain; a failed ASSERT here stops the test before its body runs.
    void SetUp() override {
        std::vector<std::filesystem::path> paths;
        int i = 0;
        for (const Buffer& bytes : model_files(GetParam()))
            paths.push_back(dir_.write(fmt::format("f{}.hipo", i++), bytes));
        auto chain = Chain::from_paths(paths);
        ASSERT_TRUE(chain) << chain.error().message();
        chain_.emplace(std::move(*chain));
    }

    testing::ScratchDir dir_;
    std::optional<Chain> chain_;
};

// Each range must give the same columns with 1, 2 or 0 threads; the ranges cover the whole chain,
// equal and reversed bounds (no events), and a stop far past the end, which reads up to event 19.
TEST_P(Layouts, ReadColumnsOfRangesOnAnyPool) {
    ASSERT_EQ(chain_->event_count(), uint64_t{kEvents});
    struct Case {
        std::optional<EventRange> range;
        std::vector<int> events;
    };
    const Case cases[] = {
        {std::nullopt, range_of(0, kEvents)},
        {EventRange{3, 15}, range_of(3, 15)},
        {EventRange{7, 7}, {}},
        {EventRange{15, 3}, {}},
        {EventRange{18, std::numeric_limits<uint64_t>::max()}, range_of(18, kEvents)},
        {EventRange{0, 1}, {0}},
    };
    for (const Case& c : cases) {
        for (const uint64_t threads : {1, 2, 0}) {
            const std::string what = c.range ? fmt::format("range {}-{} threads {}", c.range->start,
                                                           c.range->stop, threads)
                                             : fmt::format("whole chain, threads {}", threads);
            auto result = chain_->read_columns(kBoth, c.range, threads);
            ASSERT_TRUE(result) << result.error().message();
            ASSERT_EQ(result->size(), 2u);
            expect_bank((*result)[0], expected_bank("app::hits", c.events), what);
            expect_bank((*result)[1], expected_bank("app::tracks", c.events), what);
        }
    }
}

TEST_P(Layouts, ReadColumnsAtEntriesInAnyOrder) {
    struct Case {
        std::vector<uint64_t> entries;
    };
    // Entries keep their given order and duplicates: each entry adds one row-offset step, and 100
    // or kEvents add a step of zero rows.
    const std::vector<uint64_t> cases[] = {
        {13, 2, 2, 19, 100, 0, 7},  // shuffled, repeated, past the end
        {3, 4, 5},                  // one record, in order: the single-record path
        {5, 3, 5},                  // one record, out of order
        {7, 8, 12, 19},             // records of both files, in order
        {kEvents, 0},               // the first event number past the chain
        {},
    };
    for (const auto& entries : cases) {
        std::vector<int> events;
        for (const uint64_t e : entries)
            events.push_back(static_cast<int>(e));
        for (const uint64_t threads : {1, 2}) {
            auto result = chain_->read_columns_at(kBoth, entries, threads);
            ASSERT_TRUE(result) << result.error().message();
            BankColumns hits = expected_bank("app::hits", {});
            BankColumns tracks = expected_bank("app::tracks", {});
            // Entries past the chain are events of 0 rows.
            for (const int e : events) {
                const auto one = [&](const std::string& bank) {
                    return expected_bank(bank,
                                         e < kEvents ? std::vector<int>{e} : std::vector<int>{});
                };
                for (auto* pair : {&hits, &tracks}) {
                    BankColumns single = one(pair->name);
                    // A single-event expectation starts at 0, so its last offset is that event's
                    // row count.
                    pair->row_offsets.push_back(pair->row_offsets.back() +
                                                single.row_offsets.back());
                    for (size_t k = 0; k < pair->columns.size(); ++k) {
                        append_bytes(pair->columns[k].data.bytes, single.columns[k].data.bytes);
                    }
                }
            }
            expect_bank((*result)[0], hits, "entries");
            expect_bank((*result)[1], tracks, "entries");
        }
    }
}

// Tags come one per event in chain order, both over the whole chain and over a range.
TEST_P(Layouts, EventTagsAndFiltersAgreeWithColumns) {
    const auto tags_of = [](const std::vector<int>& events) {
        std::vector<uint32_t> tags;
        for (const int e : events)
            tags.push_back(tag_of(e));
        return tags;
    };
    auto tags = chain_->event_tags(std::nullopt, 0);
    ASSERT_TRUE(tags) << tags.error().message();
    EXPECT_EQ(*tags, tags_of(range_of(0, kEvents)));
    tags = chain_->event_tags(EventRange{5, 13}, 1);
    ASSERT_TRUE(tags) << tags.error().message();
    EXPECT_EQ(*tags, tags_of(range_of(5, 13)));

    struct Case {
        Filter filter;
        bool (*keeps)(int);
    };
    const auto filter = [](auto&& fill) {
        Filter f;
        fill(f);
        return f;
    };
    // Tag filters: event_tag {1} keeps only tags equal to 1 (event 4, not event 1 whose tag is
    // 0x11); event_tag_any {0x10} keeps any tag with that bit. The record-tag case picks the
    // records of 5 and 8 events, events 7–19, which matches each record's size being passed as
    // layout_record's last argument.
    const Case cases[] = {
        {filter([](Filter& f) { f.require = {"app::hits"}; }),
         [](int e) { return hit_rows(e).has_value(); }},
        {filter([](Filter& f) { f.require = {"app::tracks", "app::hits"}; }),
         [](int e) { return hit_rows(e) && track_rows(e); }},
        {filter([](Filter& f) { f.event_tag = {1}; }), [](int e) { return tag_of(e) == 1; }},
        {filter([](Filter& f) { f.event_tag_any = {0x10}; }),
         [](int e) { return (tag_of(e) & 0x10) != 0; }},
        {filter([](Filter& f) { f.require = {"app::unused"}; }), [](int) { return false; }},
        {filter([](Filter& f) { f.record_tag = {5, 8}; }), [](int e) { return e >= 7; }},
    };
    for (const Case& c : cases) {
        auto filtered = chain_->filtered(c.filter);
        ASSERT_TRUE(filtered) << filtered.error().message();
        std::vector<int> kept;
        // Range 2–18 spans both files and the empty record, and every filtered read uses it.
        for (const int e : range_of(2, 18)) {
            if (c.keeps(e)) kept.push_back(e);
        }
        for (const uint64_t threads : {1, 0}) {
            auto result = filtered->read_columns(kBoth, EventRange{2, 18}, threads);
            ASSERT_TRUE(result) << result.error().message();
            expect_bank((*result)[0], expected_bank("app::hits", kept), "filtered");
            expect_bank((*result)[1], expected_bank("app::tracks", kept), "filtered");
            auto filtered_tags = filtered->event_tags(EventRange{2, 18}, threads);
            ASSERT_TRUE(filtered_tags) << filtered_tags.error().message();
            EXPECT_EQ(*filtered_tags, tags_of(kept));
            auto entries = filtered->event_entries(EventRange{2, 18}, threads);
            ASSERT_TRUE(entries) << entries.error().message();
            // Entries are chain-wide event numbers of the kept events, not positions within the
            // filtered sequence.
            EXPECT_EQ(*entries, std::vector<uint64_t>(kept.begin(), kept.end()));
        }
        // A filter does not apply to entries.
        auto at = filtered->read_columns_at(kBoth, std::vector<uint64_t>{8, 9}, 1);
        ASSERT_TRUE(at) << at.error().message();
        expect_bank((*at)[0], expected_bank("app::hits", {8, 9}), "entries of a filtered chain");
    }
}

TEST_P(Layouts, EventsRebuildTheirStandardBytes) {
    // Keeps tags exactly 0 or 2, so an event with bit 0x10 set is dropped even when its low bits
    // are 0 or 2 (event 5, tag 0x12).
    Filter even_tags;
    even_tags.event_tag = {0, 2};
    auto filtered = chain_->filtered(even_tags);
    ASSERT_TRUE(filtered);
    for (const Chain* chain : {&*chain_, &*filtered}) {
        std::vector<int> expected = range_of(0, kEvents);
        if (chain == &*filtered) {
            std::erase_if(expected, [](int e) { return tag_of(e) != 0 && tag_of(e) != 2; });
        }
        ChainEventIter iter = chain->events();
        for (const int e : expected) {
            auto event = iter.next();
            ASSERT_TRUE(event) << event.error().message();
            ASSERT_TRUE(*event) << "iteration ended before event " << e;
            auto bytes = (*event)->bytes();
            ASSERT_TRUE(bytes) << bytes.error().message();
            // In every layout, the rebuilt event must equal the model event's standard
            // little-endian encoding byte for byte.
            EXPECT_EQ(Buffer(bytes->begin(), bytes->end()),
                      model_event(e).bytes(testing::Endian::Little))
                << "event " << e;
            EXPECT_EQ((*event)->tag(), tag_of(e));
            // Asking again gives the very same bytes, built once.
            EXPECT_EQ((*event)->bytes()->data(), bytes->data());
        }
        // After the last event, next() keeps reporting the end; a second call must not error or
        // restart.
        for (int i = 0; i < 2; ++i) {
            auto end = iter.next();
            ASSERT_TRUE(end);
            EXPECT_FALSE(*end);
        }
    }
}

// Eight threads share one chain (and its record cache) and get what one thread gets alone. Each
// read runs on its calling thread, so that the threads meet only in the chain's shared state.
TEST_P(Layouts, ConcurrentReadersOfOneChainAgree) {
    // Flattens a columnar result into byte buffers (little-endian row offsets, then each column's
    // bytes) so that every kind of read compares as the same type.
    const auto columns = [](const Result<ColumnarResult>& r) {
        EXPECT_TRUE(r) << r.error().message();
        std::vector<ByteBuffer> out;
        for (const BankColumns& bank : *r) {
            ByteBuffer offsets;
            for (const int64_t o : bank.row_offsets)
                append_le(offsets, o);
            out.push_back(offsets);
            for (const MaterializedColumn& c : bank.columns)
                out.emplace_back(c.data.bytes.begin(), c.data.bytes.end());
        }
        return out;
    };
    const std::vector<std::function<std::vector<ByteBuffer>()>> reads = {
        [&] { return columns(chain_->read_columns(kBoth, std::nullopt, 1)); },
        [&] { return columns(chain_->read_columns(kBoth, EventRange{4, 17}, 0)); },
        [&] { return columns(chain_->read_columns_at(kBoth, std::vector<uint64_t>{3, 5}, 1)); },
        [&] { return columns(chain_->read_columns_at(kBoth, std::vector<uint64_t>{9, 10}, 1)); },
        [&] { return columns(chain_->read_columns_at(kBoth, std::vector<uint64_t>{19, 2}, 2)); },
        [&] {
            auto tags = chain_->event_tags(std::nullopt, 1);
            EXPECT_TRUE(tags);
            ByteBuffer out;
            for (const uint32_t t : *tags)
                append_le(out, t);
            return std::vector<ByteBuffer>{out};
        },
        [&] {
            std::vector<ByteBuffer> out;
            ChainEventIter iter = chain_->events();
            // The loop ends on an error result as well as at the end of iteration.
            while (auto event = iter.next()) {
                if (!*event) break;
                const Bytes bytes = *(*event)->bytes();
                out.emplace_back(bytes.begin(), bytes.end());
            }
            return out;
        },
    };
    // Reference results are taken on this thread alone, before any worker starts.
    std::vector<std::vector<ByteBuffer>> alone;
    for (const auto& read : reads)
        alone.push_back(read());
    constexpr size_t kThreads = 8;
    std::vector<std::vector<std::vector<ByteBuffer>>> seen(kThreads);
    std::vector<std::thread> threads;
    // Thread t starts at read t, so different reads overlap in time; it repeats all reads five
    // times.
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (size_t i = 0; i < reads.size(); ++i)
                    seen[t].push_back(reads[(i + t) % reads.size()]());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Read n of thread t ran reads[(n + t) % size], since each round performs every read once.
    for (size_t t = 0; t < kThreads; ++t) {
        for (size_t n = 0; n < seen[t].size(); ++n)
            EXPECT_EQ(seen[t][n], alone[(n + t) % reads.size()]) << "thread " << t << " read " << n;
    }
}

// Files whose bytes arrive by ranges read as the same files on disk do, fetching only what each
// read plans: whole records of the standard and by-bank layouts, the selected columns' streams of
// the per-column one.
TEST_P(Layouts, FetchedFilesReadWhatTheirPlansFetch) {
    std::vector<Buffer> files = model_files(GetParam());
    std::vector<std::shared_ptr<FetchedFile>> fetched;
    std::vector<ChainFile> sources;
    // Copies the requested bytes of file f from the in-memory file into its FetchedFile; keep is
    // true only for what the opening fetches.
    const auto fetch = [&](size_t f, ByteRange range, bool keep) {
        const Buffer& bytes = files[f];
        ASSERT_TRUE(
            fetched[f]->add(range.offset, Bytes(bytes.data() + range.offset, range.length), keep));
    };
    for (size_t f = 0; f < files.size(); ++f) {
        fetched.push_back(std::make_shared<FetchedFile>(files[f].size()));
        // The opening fetches the head of the file, which holds the first record's header.
        fetch(f, {0, std::min<uint64_t>(files[f].size(), 400)}, true);
        // An open over missing bytes may even succeed (a dictionary that cannot be read is
        // dropped), so it counts only when nothing was missing.
        Result<std::shared_ptr<const FileInner>> inner = fail(err::Io{0, "not opened"});
        // Opens again after each round of supplying the ranges the last attempt reported missing,
        // for at most eight rounds.
        for (int rounds = 0; rounds < 8; ++rounds) {
            inner = FileInner::open_reader(fmt::format("f{}", f), fetched[f], files[f].size());
            const std::vector<ByteRange> missing = fetched[f]->take_missing();
            if (missing.empty()) break;
            for (const ByteRange& range : missing)
                fetch(f, range, true);
        }
        ASSERT_TRUE(inner) << inner.error().message();
        sources.emplace_back(*inner);
    }
    auto chain = Chain::from_sources(sources);
    ASSERT_TRUE(chain) << chain.error().message();

    const Selection x_only = {{"app::hits", {"x"}}};
    struct Case {
        const Selection* selection;
        std::optional<EventRange> range;
        std::vector<int> events;
    };
    const Case cases[] = {
        {&kBoth, std::nullopt, range_of(0, kEvents)}, {&kBoth, EventRange{3, 15}, range_of(3, 15)},
        {&kBoth, EventRange{8, 20}, range_of(8, 20)}, {&x_only, EventRange{8, 20}, range_of(8, 20)},
        {&x_only, EventRange{19, 20}, {19}},
    };
    uint64_t both_bytes = 0;
    for (const Case& c : cases) {
        uint64_t bytes = 0;
        // Asks for a plan until it comes back empty, fetching each planned range and totalling its
        // bytes; more than five rounds fails the test.
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 5) << "the plan does not settle";
            auto plan = plan_fetch(*chain, c.selection, {c.range, {}}, {0, UINT64_MAX});
            ASSERT_TRUE(plan) << plan.error().message();
            if (plan->empty()) break;
            for (const FileFetch& need : *plan) {
                for (const ByteRange& range : need.ranges) {
                    fetch(need.file, range, false);
                    bytes += range.length;
                }
            }
        }
        auto result = chain->read_columns(*c.selection, c.range, 0);
        ASSERT_TRUE(result) << result.error().message();
        const std::string what =
            c.range ? fmt::format("{}-{}", c.range->start, c.range->stop) : std::string("all");
        expect_bank((*result)[0],
                    expected_bank("app::hits", c.events, c.selection->front().columns), what);
        // After the read, nothing may be reported missing: the plan fetched everything the read
        // touched.
        for (const auto& file : fetched) {
            for (const ByteRange& r : file->take_missing())
                ADD_FAILURE() << what << " missed " << r.offset << "+" << r.length;
        }
        // One column of the per-column layout is fetched without the others' streams.
        if (c.selection == &kBoth && c.range && c.range->start == 8) both_bytes = bytes;
        // Only for the single code 8, x alone over events 8–20 must cost under two thirds of both
        // banks over the same range; both_bytes is set by the earlier kBoth case, so the case
        // order matters.
        if (c.selection == &x_only && c.range->start == 8 &&
            GetParam() == std::vector<uint8_t>{8}) {
            EXPECT_LT(bytes, both_bytes * 2 / 3) << what;
        }
        // Every file is released at the end of each case, before the next case plans.
        for (const auto& file : fetched)
            file->release();
    }
}

// A read on several workers sizes its columns from its first record: here one event of one hit,
// before records that hold ten times as many rows. Every layout, mixed in one file.
TEST(ReadColumns, LaterRecordsFarLargerThanTheFirstReadWhole) {
    // The expected order is event 5, then events 10–49 in four records of ten.
    std::vector<int> order = {5};
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    file.records.push_back(testing::layout_record({model_event(5)}, 1, kSplits, 0));
    // Codes for the four larger records, mixing layouts after a first record written with code 1.
    const uint8_t codes[] = {10, 1, 9, 10};
    for (int r = 0; r < 4; ++r) {
        std::vector<testing::Event> events;
        for (int e = 10 + 10 * r; e < 20 + 10 * r; ++e) {
            events.push_back(model_event(e));
            order.push_back(e);
        }
        file.records.push_back(testing::layout_record(events, codes[r], kSplits, 0));
    }
    testing::ScratchDir dir;
    auto chain = Chain::from_paths(std::vector{dir.write("growing.hipo", file.bytes())});
    ASSERT_TRUE(chain) << chain.error().message();
    for (const uint64_t threads : {2, 0}) {
        auto result = chain->read_columns(kBoth, std::nullopt, threads);
        ASSERT_TRUE(result) << result.error().message();
        const std::string what = fmt::format("threads {}", threads);
        expect_bank((*result)[0], expected_bank("app::hits", order), what);
        expect_bank((*result)[1], expected_bank("app::tracks", order), what);
    }
}

// Names each instance after its codes, as in Codes_10_1_6.
std::string layout_name(const ::testing::TestParamInfo<std::vector<uint8_t>>& info) {
    return fmt::format("Codes_{}", fmt::join(info.param, "_"));
}

// Twelve single-code layouts, plus one list whose three codes cycle over the records.
INSTANTIATE_TEST_SUITE_P(EveryLayout, Layouts,
                         ::testing::Values(std::vector<uint8_t>{0}, std::vector<uint8_t>{1},
                                           std::vector<uint8_t>{3}, std::vector<uint8_t>{4},
                                           std::vector<uint8_t>{13}, std::vector<uint8_t>{9},
                                           std::vector<uint8_t>{11}, std::vector<uint8_t>{14},
                                           std::vector<uint8_t>{10}, std::vector<uint8_t>{7},
                                           std::vector<uint8_t>{8}, std::vector<uint8_t>{12},
                                           std::vector<uint8_t>{10, 1, 6}),
                         layout_name);

}  // namespace
}  // namespace brevla

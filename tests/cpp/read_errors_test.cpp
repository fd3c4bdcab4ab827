// What the readers report for damaged files, in every path (range read, entries in several records
// or in one, tags, events), and what they read from the file: nothing outside the range or the
// record-tag pushdown, only the streams a columnar read needs, nothing again for a cached record.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "error/error.hpp"
#include "read/chain.hpp"
#include "read/composite_columns.hpp"
#include "read/tag_patch.hpp"
#include "support/file_bytes.hpp"
#include "support/layouts.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Buffer;

const std::vector<std::string> kSchemas = {"{app::pair/300/1}{a/I,b/I}", "{app::one/300/2}{v/S}"};
const Selection kPair = {{"app::pair", {}}};

// Event e holds e % 3 rows of app::pair (none: absent) and one row of app::one.
testing::Event event(int e) {
    std::vector<testing::Block> blocks;
    const int rows = e % 3;
    if (rows > 0) {
        std::vector<int32_t> a, b;
        for (int r = 0; r < rows; ++r) {
            a.push_back(10 * e + r);
            b.push_back(-e);
        }
        blocks.push_back(testing::bank(300, 1, {a, b}));
    }
    blocks.push_back(testing::bank(300, 2, {std::vector<int16_t>{static_cast<int16_t>(e)}}));
    return testing::Event(std::move(blocks), static_cast<uint32_t>(e));
}

std::vector<testing::Event> events(int first, int count) {
    std::vector<testing::Event> out;
    for (int e = first; e < first + count; ++e)
        out.push_back(event(e));
    return out;
}

const std::vector<testing::ColumnSplit> kSplits = {{300, 1, {4, 4}}, {300, 2, {2}}};

// Three records of four events each, in the layout of `code`.
testing::File three_records(uint8_t code) {
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    for (int r = 0; r < 3; ++r)
        file.records.push_back(testing::layout_record(events(4 * r, 4), code, kSplits, r));
    return file;
}

// The second record replaced by `record`.
testing::File with_second(uint8_t code, testing::Record record) {
    testing::File file = three_records(code);
    file.records[1] = std::move(record);
    return file;
}

struct BrokenFile {
    const char* name;
    std::function<testing::File()> make;
    // What a range read reports; {path} and {offset} stand for the file and the second record.
    const char* located;
    // What entry reads (and tag reads, when they fail) report: the same damage, not located unless
    // the error names its file and record itself.
    const char* unlocated;
    // Whether the tag column, which reads no bank, sees the damage.
    bool tags_fail;
    // What iterating reports when it fails, or else asking a damaged event for its bytes; empty
    // when every event comes out whole.
    const char* events;
};

// A bank of 10 bytes where rows are 8 bytes wide, in the second event of the record.
testing::Record ragged_record(uint8_t code) {
    std::vector<testing::Event> evs = events(4, 4);
    evs[1] = testing::Event({testing::bank(300, 1, {std::vector<int8_t>(10, 1)}),
                             testing::bank(300, 2, {std::vector<int16_t>{5}})},
                            5);
    return testing::layout_record(evs, code, {}, 1);
}

// The second record in the per-column layout with its app::pair columns split, its directory
// changed by `edit` before it is written.
testing::File per_column_second(const std::function<void(testing::ColumnarTables&)>& edit) {
    std::vector<testing::EventBanks> banks;
    for (const testing::Event& e : events(4, 4))
        banks.push_back(testing::event_banks(e));
    testing::ColumnarTables tables = testing::per_column_tables(banks, 10, kSplits);
    edit(tables);
    testing::Record r;
    r.stored = tables.record();
    return with_second(10, std::move(r));
}

const BrokenFile kBroken[] = {
    {"ragged_bank_standard", [] { return with_second(1, ragged_record(1)); },
     "file {path}: corrupt record at offset {offset:#x}: bank data size is not a multiple of row "
     "size",
     "corrupt record at offset 0x0: bank data size is not a multiple of row size", false, ""},
    {"ragged_bank_by_bank", [] { return with_second(9, ragged_record(9)); },
     "file {path}: corrupt record at offset {offset:#x}: bank data size is not a multiple of row "
     "size",
     "corrupt record at offset 0x0: bank data size is not a multiple of row size", false, ""},
    // Events 5 and 7 hold 24 bytes of app::pair between them, 12 each: the streams still agree
    // with the sizes, but no row boundary does.
    {"ragged_bank_per_column",
     [] {
         return per_column_second([](testing::ColumnarTables& t) {
             t.sizes[0][1] = 12;
             t.sizes[0][3] = 12;
         });
     },
     "file {path}: corrupt record at offset {offset:#x}: bank data size is not a multiple of row "
     "size",
     "corrupt record at offset 0x0: bank data size is not a multiple of row size", false,
     "corrupt record at offset 0x0: bank data size is not a multiple of row size"},
    {"lz4_payload_garbled",
     [] {
         testing::File file = three_records(1);
         Buffer bytes = testing::layout_record(events(4, 4), 1).bytes();
         std::fill(bytes.begin() + 60, bytes.end(), 0xFF);
         file.records[1].stored = bytes;
         return file;
     },
     "file {path}: record at offset {offset:#x}: compression error: lz4 decompress failed (C)",
     "compression error: lz4 decompress failed (C)", true,
     "file {path}: record at offset {offset:#x}: compression error: lz4 decompress failed (C)"},
    // The index disagrees with the record's header, which every path reports in full, path
    // included.
    {"fewer_events_than_indexed",
     [] {
         testing::File file = three_records(0);
         file.patch_index = [](std::vector<testing::IndexRow>& rows) { rows[1].entries = 5; };
         return file;
     },
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 5 events, its header 4",
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 5 events, its header 4",
     true,
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 5 events, its header 4"},
    {"per_column_stream_short",
     [] {
         std::vector<testing::EventBanks> banks;
         for (const testing::Event& e : events(4, 4))
             banks.push_back(testing::event_banks(e));
         testing::ColumnarTables tables = testing::per_column_tables(banks, 10, kSplits);
         // Column b loses its last row to column a: the sizes still add up.
         tables.streams[1].resize(tables.streams[1].size() - 4);
         tables.streams[0].insert(tables.streams[0].end(), 4, 0);
         tables.repack();
         testing::Record r;
         r.stored = tables.record();
         return with_second(10, std::move(r));
     },
     "corrupt record at offset 0x0: record's row counts and column payloads disagree; the "
     "assembled columns cannot be sliced per event",
     "corrupt record at offset 0x0: record's row counts and column payloads disagree; the "
     "assembled columns cannot be sliced per event",
     false,
     "corrupt record at offset 0x0: Lz4PerColumn: column streams do not hold the event's rows"},
};

class Broken : public ::testing::TestWithParam<BrokenFile> {
  protected:
    void SetUp() override {
        const testing::FileImage image = GetParam().make().image();
        offset_ = image.record_offsets[1];
        path_ = dir_.write("broken.hipo", image.bytes);
        auto chain = Chain::from_paths(std::vector{path_});
        ASSERT_TRUE(chain) << chain.error().message();
        chain_.emplace(std::move(*chain));
    }

    std::string text(const char* pattern) const {
        return fmt::format(fmt::runtime(pattern), fmt::arg("path", quote_path(path_)),
                           fmt::arg("offset", offset_));
    }

    testing::ScratchDir dir_;
    std::filesystem::path path_;
    uint64_t offset_ = 0;
    std::optional<Chain> chain_;
};

void PrintTo(const BrokenFile& b, std::ostream* os) {
    *os << b.name;
}

TEST_P(Broken, RangeReadFailsLocatedAtTheRecord) {
    for (const uint64_t threads : {1, 2}) {
        auto result = chain_->read_columns(kPair, std::nullopt, threads);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), text(GetParam().located));
    }
    // The other records are sound: a range that avoids the second one reads.
    auto first = chain_->read_columns(kPair, EventRange{0, 4}, 1);
    EXPECT_TRUE(first) << first.error().message();
}

// Entries in several records and entries in one record (through the cache) report the same
// damage; neither returns it as events without rows. Events 5 and 7 are the damaged ones.
TEST_P(Broken, EntryReadsFailInBothPaths) {
    for (const std::vector<uint64_t>& entries :
         {std::vector<uint64_t>{0, 5, 7, 9}, std::vector<uint64_t>{5, 7},
          std::vector<uint64_t>{7, 5}}) {
        for (const uint64_t threads : {1, 2}) {
            auto result = chain_->read_columns_at(kPair, entries, threads);
            ASSERT_FALSE(result) << entries.size();
            EXPECT_EQ(result.error().message(), text(GetParam().unlocated));
        }
    }
}

TEST_P(Broken, TagsFailOnlyWhereTheDamageIsInWhatTheyRead) {
    auto tags = chain_->event_tags(std::nullopt, 1);
    if (GetParam().tags_fail) {
        ASSERT_FALSE(tags);
        EXPECT_EQ(tags.error().message(), text(GetParam().unlocated));
    } else {
        ASSERT_TRUE(tags) << tags.error().message();
        EXPECT_EQ(tags->size(), 12u);
    }
}

TEST_P(Broken, IteratorReportsTheDamageOnce) {
    ChainEventIter iter = chain_->events();
    std::optional<std::string> error;
    bool iterator_failed = false;
    for (int e = 0; e < 12 && !error; ++e) {
        auto next = iter.next();
        if (!next) {
            error = next.error().message();
            iterator_failed = true;
            break;
        }
        ASSERT_TRUE(*next) << "iteration ended early, at event " << e;
        if (auto bytes = (*next)->bytes(); !bytes) error = bytes.error().message();
    }
    if (std::string_view(GetParam().events).empty()) {
        EXPECT_FALSE(error) << *error;
    } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, text(GetParam().events));
    }
    if (iterator_failed) {
        auto after = iter.next();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

INSTANTIATE_TEST_SUITE_P(, Broken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// A bank the presence bitmap calls absent is absent, whatever bytes its size claims: event 5
// reads without rows, and the events after it keep their own values.
TEST(PerColumnRead, AbsentBankReadsWithoutRowsWhateverItsSize) {
    const testing::FileImage image =
        per_column_second([](testing::ColumnarTables& t) { t.bitmap[1] &= 0xFE; }).image();
    testing::ScratchDir dir;
    const auto path = dir.write("absent.hipo", image.bytes);
    auto chain = Chain::from_paths(std::vector{path});
    ASSERT_TRUE(chain) << chain.error().message();
    for (const uint64_t threads : {1, 2}) {
        auto result = chain->read_columns(kPair, EventRange{4, 8}, threads);
        ASSERT_TRUE(result) << result.error().message();
        const BankColumns& pair = (*result)[0];
        EXPECT_EQ(pair.row_offsets, (std::vector<int64_t>{0, 1, 1, 1, 2}));
        const auto a = pair.columns[0].data.values<int32_t>();
        const auto b = pair.columns[1].data.values<int32_t>();
        EXPECT_EQ(std::vector<int32_t>(a.begin(), a.end()), (std::vector<int32_t>{40, 70}));
        EXPECT_EQ(std::vector<int32_t>(b.begin(), b.end()), (std::vector<int32_t>{-4, -7}));
    }
}

// A trailer row whose event count is not its record's. A row that gives a record no events is
// checked when the file opens, and the file is then indexed from its record headers, numbered
// truly. Any other disagreement numbers every later event wrongly, and the events were numbered
// when the chain was made, so every read of that record or of one after it is refused, naming the
// record and both counts; records before it read as they are.
struct Miscounted {
    const char* name;
    uint8_t code;
    size_t row;
    int32_t entries;
    // Empty: every read sees all twelve events, numbered truly.
    const char* refusal;
};

const Miscounted kMiscounted[] = {
    {"none_standard", 0, 1, 0, ""},
    {"none_last_per_column", 10, 2, 0, ""},
    {"none_first_by_bank", 9, 0, 0, ""},
    {"fewer_standard", 0, 1, 2,
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 2 events, its header 4"},
    {"fewer_first_lz4", 1, 0, 1,
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 1 events, its header 4"},
    {"fewer_by_bank", 9, 1, 3,
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 3 events, its header 4"},
    {"more_per_column", 10, 1, 6,
     "file {path}: record index disagrees with the record at offset {offset:#x}: the index gives "
     "it 6 events, its header 4"},
};

void PrintTo(const Miscounted& m, std::ostream* os) {
    *os << m.name;
}

class MiscountedRow : public ::testing::TestWithParam<Miscounted> {
  protected:
    void SetUp() override {
        testing::File file = three_records(GetParam().code);
        file.patch_index = [row = GetParam().row,
                            entries = GetParam().entries](std::vector<testing::IndexRow>& rows) {
            rows[row].entries = entries;
        };
        const testing::FileImage image = file.image();
        offset_ = image.record_offsets[GetParam().row];
        path_ = dir_.write("miscounted.hipo", image.bytes);
        auto chain = Chain::from_paths(std::vector{path_});
        ASSERT_TRUE(chain) << chain.error().message();
        chain_.emplace(std::move(*chain));
    }

    bool refused() const { return !std::string_view(GetParam().refusal).empty(); }

    std::string refusal() const {
        return fmt::format(fmt::runtime(GetParam().refusal), fmt::arg("path", quote_path(path_)),
                           fmt::arg("offset", offset_));
    }

    // A read must give `events` (each event's number, which is its value of app::one and its
    // tag), or the refusal when `refusable`.
    template <typename T>
    void expect(const char* what, const Result<std::vector<T>>& got,
                const std::vector<uint64_t>& events, bool refusable = true) const {
        if (refusable && refused()) {
            ASSERT_FALSE(got) << what;
            EXPECT_EQ(got.error().message(), refusal()) << what;
            return;
        }
        ASSERT_TRUE(got) << what << ": " << got.error().message();
        EXPECT_EQ(*got, std::vector<T>(events.begin(), events.end())) << what;
    }

    static Result<std::vector<int16_t>> values(Result<ColumnarResult> result) {
        if (!result) return fail(std::move(result).error());
        const auto span = (*result)[0].columns[0].data.values<int16_t>();
        return std::vector<int16_t>(span.begin(), span.end());
    }

    static std::vector<uint64_t> from(uint64_t first, uint64_t stop) {
        std::vector<uint64_t> out;
        for (uint64_t e = first; e < stop; ++e)
            out.push_back(e);
        return out;
    }

    testing::ScratchDir dir_;
    std::filesystem::path path_;
    uint64_t offset_ = 0;
    std::optional<Chain> chain_;
};

TEST_P(MiscountedRow, EveryReadIsNumberedTrulyOrRefused) {
    const Selection one = {{"app::one", {"v"}}};
    const uint64_t count = refused() ? 12 - 4 + GetParam().entries : 12;
    EXPECT_EQ(chain_->event_count(), count);
    // An event of the last record, after the miscounted row.
    const uint64_t last = refused() ? 8 : 11;

    for (const uint64_t threads : {1, 2})
        expect("range", values(chain_->read_columns(one, std::nullopt, threads)), from(0, 12));
    expect("range from the last record",
           values(chain_->read_columns(one, EventRange{last, count}, 1)), from(last, 12));
    expect("entry in the last record",
           values(chain_->read_columns_at(one, std::vector<uint64_t>{last}, 1)), {last});
    expect("entries in two records",
           values(chain_->read_columns_at(one, std::vector<uint64_t>{0, last}, 2)), {0, last});
    expect("tags", chain_->event_tags(std::nullopt, 1), from(0, 12));

    Result<std::vector<uint32_t>> iterated = std::vector<uint32_t>{};
    for (ChainEventIter iter = chain_->events();;) {
        auto next = iter.next();
        if (!next) {
            iterated = fail(std::move(next).error());
            break;
        }
        if (!*next) break;
        iterated->push_back((*next)->tag());
    }
    expect("iteration", iterated, from(0, 12));

    // The composite read walks events from the first; app::one is no composite, so each event
    // it considers gives an offset of 0 rows.
    auto composite = composite_columns(*chain_, "app::one", last, std::nullopt);
    Result<std::vector<uint64_t>> considered = std::vector<uint64_t>{};
    if (!composite) {
        considered = fail(std::move(composite).error());
    } else {
        for (size_t i = 1; i < composite->row_offsets.size(); ++i)
            considered->push_back(last + i - 1);
    }
    expect("composite from the last record", considered, from(last, 12));

    if (GetParam().code == 0) {
        const TagUpdate update{last, 0xABC};
        auto patched = patch_event_tags(*chain_, std::span(&update, 1));
        if (refused()) {
            ASSERT_FALSE(patched);
            EXPECT_EQ(patched.error().message(), refusal());
        } else {
            ASSERT_TRUE(patched) << patched.error().message();
            expect("patched tag", chain_->event_tags(EventRange{last, last + 1}, 1), {0xABC});
        }
    }

    // Records before the miscounted one are numbered by rows that agree with their headers.
    if (GetParam().row > 0) {
        expect("range before the row", values(chain_->read_columns(one, EventRange{0, 4}, 1)),
               from(0, 4), false);
    }
}

INSTANTIATE_TEST_SUITE_P(, MiscountedRow, ::testing::ValuesIn(kMiscounted),
                         [](const auto& info) { return std::string(info.param.name); });

// A chain over one in-memory file whose reads are recorded.
struct CountedChain {
    std::shared_ptr<testing::MemoryFile> file;
    std::optional<Chain> chain;

    explicit CountedChain(const Buffer& bytes)
        : file(std::make_shared<testing::MemoryFile>(bytes)) {
        auto inner = FileInner::open_reader("counted.hipo", file, file->size());
        EXPECT_TRUE(inner) << inner.error().message();
        auto opened = Chain::from_files({*inner});
        EXPECT_TRUE(opened) << opened.error().message();
        chain.emplace(std::move(*opened));
    }

    // The reads made by `run`.
    template <typename Run>
    std::vector<testing::MemoryFile::Read> reads_of(Run&& run) {
        const size_t before = file->reads().size();
        run(*chain);
        const auto all = file->reads();
        return {all.begin() + static_cast<ptrdiff_t>(before), all.end()};
    }
};

bool inside(const testing::MemoryFile::Read& read, uint64_t begin, uint64_t end) {
    return read.offset >= begin && read.offset + read.length <= end;
}

TEST(ReadIo, RecordsOutsideTheRangeOrRejectedByTagAreNotRead) {
    const testing::FileImage image = three_records(1).image();
    CountedChain counted(image.bytes);
    const auto& at = image.record_offsets;
    const auto reads = counted.reads_of([](const Chain& chain) {
        ASSERT_TRUE(chain.read_columns(kPair, EventRange{5, 7}, 2));
        ASSERT_TRUE(chain.event_tags(EventRange{5, 7}, 1));
    });
    ASSERT_FALSE(reads.empty());
    // Besides the record in the range, the first read of the file reads the header of the record
    // before it, once, to check the trailer's numbering of the events.
    const testing::MemoryFile::Read earlier_header{at[0], kHeaderSize};
    EXPECT_EQ(std::ranges::count(reads, earlier_header), 1);
    for (const auto& read : reads) {
        EXPECT_TRUE(inside(read, at[1], at[2]) || read == earlier_header)
            << read.offset << "+" << read.length;
    }

    const auto tagged = counted.reads_of([](const Chain& chain) {
        Filter f;
        f.record_tag = {2};
        auto filtered = chain.filtered(f);
        ASSERT_TRUE(filtered);
        auto result = filtered->read_columns(kPair, std::nullopt, 1);
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)[0].row_offsets.size(), 5u);
    });
    // Every record's header is read to learn its tag; only the third record beyond it.
    for (const auto& read : tagged) {
        EXPECT_TRUE(read.length == kHeaderSize || inside(read, at[2], image.trailer_position))
            << read.offset << "+" << read.length;
    }
}

// A per-column read touches the record's header and directory and the streams of the columns it
// reads, never another stream; the tag column touches no stream at all.
TEST(ReadIo, PerColumnReadsOnlyTheStreamsItNeeds) {
    std::vector<testing::EventBanks> banks;
    for (const testing::Event& e : events(0, 12))
        banks.push_back(testing::event_banks(e));
    const testing::ColumnarTables tables = testing::per_column_tables(banks, 10, kSplits);
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    file.records.emplace_back();
    file.records[0].stored = tables.record();
    const testing::FileImage image = file.image();
    // Streams: a and b of app::pair, then v of app::one, back to back after the directory.
    std::vector<std::pair<uint64_t, uint64_t>> streams;
    uint64_t at = image.record_offsets[0] + 56 + 20 + tables.packed_directory().size();
    for (const Buffer& packed : tables.packed) {
        streams.emplace_back(at, at + packed.size());
        at += packed.size();
    }
    ASSERT_EQ(streams.size(), 3u);
    const auto touches = [](const testing::MemoryFile::Read& read,
                            std::pair<uint64_t, uint64_t> s) {
        return read.offset < s.second && s.first < read.offset + read.length;
    };

    CountedChain counted(image.bytes);
    const auto column_b = counted.reads_of([](const Chain& chain) {
        auto result = chain.read_columns({{"app::pair", {"b"}}}, std::nullopt, 1);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ((*result)[0].columns[0].data.size(), 12u);
    });
    EXPECT_TRUE(std::ranges::any_of(column_b, [&](auto& r) { return touches(r, streams[1]); }));
    for (const auto& read : column_b) {
        EXPECT_FALSE(touches(read, streams[0]) || touches(read, streams[2]))
            << read.offset << "+" << read.length;
    }
    const auto tags = counted.reads_of(
        [](const Chain& chain) { ASSERT_TRUE(chain.event_tags(std::nullopt, 1)); });
    for (const auto& read : tags) {
        for (const auto& stream : streams)
            EXPECT_FALSE(touches(read, stream)) << read.offset << "+" << read.length;
    }
}

// Entries in one record go through the chain's cache: a second call for other events of the same
// record reads nothing, also through a filtered copy, which shares the cache.
TEST(ReadIo, OneRecordEntriesAreServedFromTheCache) {
    for (const uint8_t code : {uint8_t{1}, uint8_t{9}, uint8_t{10}}) {
        CountedChain counted(three_records(code).bytes());
        EXPECT_FALSE(counted
                         .reads_of([](const Chain& chain) {
                             ASSERT_TRUE(chain.read_columns_at(kPair, std::vector<uint64_t>{5}, 1));
                         })
                         .empty());
        const auto again = counted.reads_of([](const Chain& chain) {
            ASSERT_TRUE(chain.read_columns_at(kPair, std::vector<uint64_t>{6, 4}, 1));
            auto filtered = chain.filtered(Filter{});
            ASSERT_TRUE(filtered);
            ASSERT_TRUE(filtered->read_columns_at(kPair, std::vector<uint64_t>{7}, 1));
        });
        EXPECT_TRUE(again.empty()) << "code " << int{code} << ": " << again.size() << " reads";
    }
}

// Records of more than a megabyte each (the second LZ4-compressed, of values that do not compress)
// and their file laid out byte by byte.
testing::File large_records(int records) {
    testing::File file;
    file.dictionary = testing::dictionary_record(kSchemas);
    uint32_t state = 12345;
    for (int r = 0; r < records; ++r) {
        std::vector<testing::Event> evs;
        for (int e = 0; e < 1000; ++e) {
            std::vector<int32_t> a, b;
            for (int row = 0; row < 150 + e % 7; ++row) {
                state = state * 1664525 + 1013904223;
                a.push_back(static_cast<int32_t>(state));
                b.push_back(static_cast<int32_t>(state * 2654435761u) ^ e);
            }
            evs.emplace_back(std::vector{testing::bank(300, 1, {a, b})}, 0);
        }
        file.records.emplace_back(std::move(evs), r == 1 ? 1 : 0);
    }
    return file;
}

void expect_same(const ColumnarResult& x, const ColumnarResult& y) {
    ASSERT_EQ(x[0].row_offsets, y[0].row_offsets);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(x[0].columns[k].data.bytes, y[0].columns[k].data.bytes) << k;
}

// Three records of more than a megabyte each read from a file as from memory. Cut short after it
// was opened, the file fails the reads of the records it lost, located, and still reads the others.
TEST(ReadIo, LargeRecordsReadFromAFileAsFromMemory) {
    const testing::FileImage image = large_records(3).image();
    const uint64_t ends[] = {image.record_offsets[1], image.record_offsets[2],
                             image.trailer_position};
    for (size_t r = 0; r < 3; ++r)
        ASSERT_GE(ends[r] - image.record_offsets[r], 1u << 20);
    testing::ScratchDir dir;
    const auto path = dir.write("large.hipo", image.bytes);
    auto on_disk = Chain::from_paths(std::vector{path});
    ASSERT_TRUE(on_disk) << on_disk.error().message();
    const CountedChain in_memory(image.bytes);
    for (const uint64_t threads : {1, 0}) {
        auto expected = in_memory.chain->read_columns(kPair, std::nullopt, threads);
        auto got = on_disk->read_columns(kPair, std::nullopt, threads);
        ASSERT_TRUE(expected && got);
        EXPECT_EQ((*got)[0].row_offsets.size(), 3001u);
        expect_same(*got, *expected);
        const std::vector<uint64_t> entries = {2999, 3, 1400, 4};
        auto at = on_disk->read_columns_at(kPair, entries, threads);
        auto at_expected = in_memory.chain->read_columns_at(kPair, entries, threads);
        ASSERT_TRUE(at && at_expected);
        expect_same(*at, *at_expected);
    }

    std::filesystem::resize_file(path, image.record_offsets[2] + 1000);
    for (const uint64_t threads : {1, 0}) {
        auto cut = on_disk->read_columns(kPair, std::nullopt, threads);
        ASSERT_FALSE(cut);
        EXPECT_EQ(
            cut.error().message(),
            fmt::format("file {}: record at offset {:#x}: io error: failed to fill whole buffer",
                        quote_path(path), image.record_offsets[2]));
        auto kept = on_disk->read_columns(kPair, EventRange{0, 2000}, threads);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ((*kept)[0].row_offsets.size(), 2001u);
    }
}

// A file cut within the last page of a record while three threads read it, again and again (and
// written back whole between the rounds): a read either gives the file's values or fails, never
// other values without an error (a mapping of the file reads the cut page's end as zeros, with no
// fault to tell). And reading sets no signal handler of the process's.
TEST(ReadIo, AFileCutUnderReadsNeverReadsWrong) {
    const testing::FileImage image = large_records(2).image();
    testing::ScratchDir dir;
    const auto path = dir.write("changing.hipo", image.bytes);
    auto chain = Chain::from_paths(std::vector{path});
    ASSERT_TRUE(chain) << chain.error().message();
    auto expected = CountedChain(image.bytes).chain->read_columns(kPair, std::nullopt, 1);
    ASSERT_TRUE(expected);
    // The cut comes at a random moment up to twice a read's time into the reads (which a
    // sanitizer's build slows many times), so that some reads end first.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(chain->read_columns(kPair, std::nullopt, 1));
    const auto read_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    const auto same = [&](const ColumnarResult& got) {
        return got[0].row_offsets == (*expected)[0].row_offsets &&
               got[0].columns[0].data.bytes == (*expected)[0].columns[0].data.bytes &&
               got[0].columns[1].data.bytes == (*expected)[0].columns[1].data.bytes;
    };
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);

    constexpr int kReaders = 3;
    std::barrier round(kReaders + 1);
    std::atomic<bool> done{false};
    std::atomic<int> right{0}, wrong{0}, failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            while (true) {
                round.arrive_and_wait();
                if (done.load()) return;
                auto got = chain->read_columns(kPair, std::nullopt, 1);
                ++(!got ? failed : same(*got) ? right : wrong);
                round.arrive_and_wait();
            }
        });
    }
    // The cut falls in the last page of either record, the uncompressed or the LZ4 one, at some
    // moment of the reads.
    const uint64_t record_ends[] = {image.record_offsets[1], image.trailer_position};
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint32_t state = 7;
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < stop_at) {
        state = state * 1664525 + 1013904223;
        const uint64_t cut = record_ends[state >> 31] - 1 - state % 4095;
        round.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(state % (2 * read_us + 1)));
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cut)), 0);
        round.arrive_and_wait();
        const uint64_t rest = image.bytes.size() - cut;
        ASSERT_EQ(::pwrite(fd, image.bytes.data() + cut, rest, static_cast<off_t>(cut)),
                  static_cast<ssize_t>(rest));
    }
    done = true;
    round.arrive_and_wait();
    for (std::thread& reader : readers)
        reader.join();
    ::close(fd);
    EXPECT_EQ(wrong.load(), 0) << right.load() << " right, " << failed.load() << " failed";
    EXPECT_GT(right.load(), 0);
    EXPECT_GT(failed.load(), 0);

    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A record of a few hundred bytes whose directory claims 2 GiB of data for one event: rebuilding
// the event decodes the stream first and fails on the claim, before any event is sized from it,
// and a columnar read refuses it too.
TEST(ReadIo, DirectorySizesAreCheckedAgainstTheirStreamsBeforeUse) {
    constexpr uint32_t kClaim = 0x80000000;
    for (const uint8_t code : {uint8_t{9}, uint8_t{10}}) {
        std::vector<testing::EventBanks> banks;
        for (const testing::Event& e : events(0, 3))
            banks.push_back(testing::event_banks(e));
        testing::ColumnarTables tables = code == 9
                                             ? testing::by_bank_tables(banks, code)
                                             : testing::per_column_tables(banks, code, kSplits);
        // app::one (the last bank) of event 1: its one stream claims the same 2 GiB.
        const size_t stream = tables.streams.size() - 1;
        tables.sizes.back()[1] = kClaim;
        tables.stream_lengths[stream] = kClaim + tables.sizes.back()[0] + tables.sizes.back()[2];
        testing::File file;
        file.dictionary = testing::dictionary_record(kSchemas);
        file.records.emplace_back();
        file.records[0].stored = tables.record();
        ASSERT_LT(file.records[0].stored->size(), 1000u);
        const testing::ScratchDir dir;
        auto chain = Chain::from_paths(std::vector{dir.write("claims.hipo", file.bytes())});
        ASSERT_TRUE(chain) << chain.error().message();

        ChainEventIter iter = chain->events();
        ASSERT_TRUE(*iter.next());
        auto claimed = iter.next();
        ASSERT_TRUE(claimed && *claimed);
        auto bytes = (*claimed)->bytes();
        ASSERT_FALSE(bytes) << "code " << int{code};
        EXPECT_EQ(bytes.error().message(),
                  "corrupt record at offset 0x0: decompressed size implausibly large for "
                  "compressed input");
        EXPECT_FALSE(chain->read_columns({{"app::one", {}}}, std::nullopt, 1));
    }
}

}  // namespace
}  // namespace brevla

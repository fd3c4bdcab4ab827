// The core writer: the file it lays out (byte for byte against the fixture builder for the
// standard layout), record cutting by bytes and by events, the trailer and header patch, round
// trips through the readers in every compression, the same bytes with records built in parallel,
// events given as columns making the file their standard forms make, the finish on destruction, a
// writer left unfinished, and a close(2) that fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "read/chain.hpp"
#include "support/event_bytes.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record_header.hpp"
#include "write/writer.hpp"

// The path whose descriptors' close(2) fails here with EIO, after closing them, as NFS reports a
// write the server refused; null for none. Every other close is the system's.
static std::atomic<const std::string*> failing_close_path{nullptr};

extern "C" int close(int fd) {
    bool fail = false;
    if (const std::string* path = failing_close_path.load(); path != nullptr) {
        char link[4096];
        const ssize_t n =
            ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link, sizeof link);
        fail = n > 0 && std::string_view(link, static_cast<size_t>(n)) == *path;
    }
    const long closed = ::syscall(SYS_close, fd);
    if (fail && closed == 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(closed);
}

namespace brevla {
namespace {

using testing::Buffer;

const std::vector<std::string> kSchemas = {"{app::hits/300/2}{id/I,x/F#3,flag/B}",
                                           "{app::tracks/300/3}{e/D,n/S,mask/L}"};

Dict schemas() {
    Dict dict;
    for (const std::string& text : kSchemas)
        EXPECT_TRUE(dict.try_add(*Schema::parse_text(text)));
    return dict;
}

// Event e: e % 4 hits rows (absent when 0) and e % 3 track rows, each bank's values from e.
testing::Event event(int e) {
    std::vector<testing::Block> blocks;
    if (const int rows = e % 4; rows > 0) {
        std::vector<int32_t> id;
        std::vector<float> x;
        std::vector<int8_t> flag;
        for (int r = 0; r < rows; ++r) {
            id.push_back(e * 10 + r);
            for (int j = 0; j < 3; ++j)
                x.push_back(static_cast<float>(e) + 0.5F * static_cast<float>(j));
            flag.push_back(static_cast<int8_t>(r - e));
        }
        blocks.push_back(testing::bank(300, 2, {id, x, flag}));
    }
    // A bank with zero rows in every third event.
    const int tracks = e % 3;
    std::vector<double> energy(tracks, e * 0.25);
    std::vector<int16_t> n(tracks, static_cast<int16_t>(-e));
    std::vector<int64_t> mask(tracks, int64_t{e} << 33);
    blocks.push_back(testing::bank(300, 3, {energy, n, mask}));
    return testing::Event(std::move(blocks), static_cast<uint32_t>(e * 7));
}

Buffer read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Buffer(std::istreambuf_iterator<char>(in), {});
}

WriterBuilder builder(const std::filesystem::path& path, Compression compression) {
    WriterBuilder b;
    b.destination = path;
    b.compression = compression;
    b.schemas(schemas());
    return b;
}

// The record tag of event e where `write` is asked for record tags: runs of 15 events.
uint64_t record_tag_of(int e) {
    return static_cast<uint64_t>(e / 15 * 3);
}

Result<WriteSummary> write(WriterBuilder b, int events, int from = 0, bool record_tags = false) {
    BREVLA_ASSIGN_OR_RETURN(Writer writer, std::move(b).build());
    for (int e = from; e < from + events; ++e) {
        const Buffer bytes = event(e).bytes(testing::Endian::Little);
        if (record_tags) BREVLA_TRY(writer.set_record_tag(record_tag_of(e)));
        BREVLA_TRY(writer.append_raw(bytes));
    }
    return Writer::finish(std::move(writer));
}

// A file of the standard layout and codecs 0 and 1 is what the fixture builder lays out from the
// format's tables, byte for byte: file header, dictionary record, numbered data records, trailer.
TEST(Writer, StandardFileMatchesTheFixtureBuilder) {
    const testing::ScratchDir dir;
    for (const uint32_t code : {0u, 1u}) {
        const auto path = dir.path() / fmt::format("standard_{}.hipo", code);
        WriterBuilder b = builder(path, Compression{Layout::Standard, static_cast<Codec>(code), 3});
        b.max_record_bytes = 400;
        b.compression_threads = 1;
        auto summary = write(std::move(b), 12);
        ASSERT_TRUE(summary) << summary.error().message();

        testing::File expected;
        expected.dictionary = testing::dictionary_record(kSchemas);
        // The same cuts as the writer's: a record holds events while they fit 400 bytes.
        std::vector<testing::Event> pending;
        uint64_t bytes = 0;
        const auto cut = [&] {
            testing::Record r(pending, code);
            r.record_number = static_cast<uint32_t>(expected.records.size() + 1);
            expected.records.push_back(std::move(r));
            pending.clear();
            bytes = 0;
        };
        for (int e = 0; e < 12; ++e) {
            const uint64_t size = event(e).bytes(testing::Endian::Little).size();
            if (!pending.empty() && bytes + size + 4 * pending.size() > 400) cut();
            pending.push_back(event(e));
            bytes += size;
        }
        cut();
        EXPECT_GT(expected.records.size(), 2u);
        EXPECT_EQ(read_file(path), expected.bytes()) << "code " << code;
        EXPECT_EQ(summary->events, 12u);
        EXPECT_EQ(summary->records, expected.records.size());
        EXPECT_EQ(summary->bytes, expected.bytes().size());
    }
}

TEST(Writer, EmptyFileHasHeaderDictionaryAndEmptyTrailer) {
    const testing::ScratchDir dir;
    const auto path = dir.path() / "empty.hipo";
    WriterBuilder b;
    b.destination = path;
    auto writer = std::move(b).build();
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->finalize());
    ASSERT_TRUE(writer->finalize());  // the trailer is written once
    auto summary = Writer::finish(std::move(*writer));
    ASSERT_TRUE(summary);
    const Buffer bytes = read_file(path);
    EXPECT_EQ(summary->events, 0u);
    EXPECT_EQ(summary->records, 0u);
    EXPECT_EQ(summary->bytes, bytes.size());
    // Header, a 56-byte dictionary record, and the trailer: one event with a size-0 index bank.
    ASSERT_EQ(bytes.size(), 56u + 56 + 56 + 4 + 16 + 8);
    EXPECT_EQ(read_u32(bytes, 20), 0x50000506u);
    EXPECT_EQ(read_u64(bytes, 40), 112u);
    EXPECT_EQ(read_u32(bytes, 24), 56u);
    auto chain = Chain::from_paths(std::vector{path});
    ASSERT_TRUE(chain) << chain.error().message();
    EXPECT_EQ(chain->event_count(), 0u);
    EXPECT_TRUE(chain->dictionary().empty());
}

std::vector<uint32_t> record_sizes(const std::filesystem::path& path) {
    auto chain = Chain::from_paths(std::vector{path});
    EXPECT_TRUE(chain) << chain.error().message();
    std::vector<uint32_t> sizes;
    for (const IndexedRecord& r : chain->files()[0]->index.records)
        sizes.push_back(r.event_count);
    return sizes;
}

TEST(Writer, CutsRecordsByBytesAndByEvents) {
    const testing::ScratchDir dir;
    // Events of 40 bytes with a budget of 100: 40 + 40 + 4 fits, 80 + 40 + 8 does not.
    {
        WriterBuilder b;
        b.destination = dir.path() / "bytes.hipo";
        b.max_record_bytes = 100;
        auto writer = std::move(b).build();
        ASSERT_TRUE(writer);
        const Buffer forty = testing::Event({testing::bank(1, 1, {std::vector<int32_t>(4)})})
                                 .bytes(testing::Endian::Little);
        ASSERT_EQ(forty.size(), 40u);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(writer->append_raw(forty));
        // One event over the budget makes a record of its own.
        const Buffer big(5000, 0);
        ASSERT_TRUE(writer->append_raw(big));
        ASSERT_TRUE(writer->append_raw(forty));
        ASSERT_TRUE(Writer::finish(std::move(*writer)));
        EXPECT_EQ(record_sizes(dir.path() / "bytes.hipo"), (std::vector<uint32_t>{2, 1, 1, 1}));
    }
    // The 1,000,001st event starts the second record.
    {
        WriterBuilder b;
        b.destination = dir.path() / "events.hipo";
        b.max_record_bytes = kMaxRecordBytes;
        auto writer = std::move(b).build();
        ASSERT_TRUE(writer);
        const Buffer tiny = testing::Event().bytes(testing::Endian::Little);
        for (int i = 0; i < 1000001; ++i)
            ASSERT_TRUE(writer->append_raw(tiny));
        auto summary = Writer::finish(std::move(*writer));
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->events, 1000001u);
        EXPECT_EQ(record_sizes(dir.path() / "events.hipo"), (std::vector<uint32_t>{1000000, 1}));
    }
}

TEST(Writer, RecordBudgetFollowsTheCompression) {
    const auto budget = [](Layout layout, Codec codec, uint8_t level) {
        WriterBuilder b;
        b.compression = {layout, codec, level};
        return b.record_budget();
    };
    EXPECT_EQ(budget(Layout::PerColumn, Codec::Lz4Hc, 3), 33554432u);
    EXPECT_EQ(budget(Layout::ByBank, Codec::Lz4Hc, 3), 33554432u);
    EXPECT_EQ(budget(Layout::PerColumn, Codec::Lz4, 3), 8388608u);
    EXPECT_EQ(budget(Layout::Standard, Codec::Lz4Hc, 3), 8388608u);
    EXPECT_EQ(budget(Layout::PerColumn, Codec::Zstd, 3), 8388608u);
    WriterBuilder set;
    set.max_record_bytes = 123;
    EXPECT_EQ(set.record_budget(), 123u);
}

// Every codec and layout: what is written reads back as it was, in records of its record tag,
// record numbers run 1, 2, 3, ..., and records built on the pool give the very same file as
// records built one by one.
class EveryCompression : public ::testing::TestWithParam<Compression> {};

TEST_P(EveryCompression, ReadsBackAndParallelBuildingChangesNoByte) {
    const testing::ScratchDir dir;
    std::vector<Buffer> files;
    for (const uint32_t threads : {1u, 0u}) {
        const auto path = dir.path() / fmt::format("out_{}.hipo", threads);
        WriterBuilder b = builder(path, GetParam());
        b.max_record_bytes = 700;
        b.compression_threads = threads;
        b.configuration = {{"run", "5036"}};
        auto summary = write(std::move(b), 40, 0, true);
        ASSERT_TRUE(summary) << summary.error().message();
        files.push_back(read_file(path));

        auto chain = Chain::from_paths(std::vector{path});
        ASSERT_TRUE(chain) << chain.error().message();
        ASSERT_EQ(chain->event_count(), 40u);
        EXPECT_EQ(chain->configuration().entries().size(), 1u);
        const auto& records = chain->files()[0]->index.records;
        EXPECT_GT(records.size(), 3u);
        for (size_t r = 0; r < records.size(); ++r) {
            HeaderBytes raw;
            ASSERT_TRUE(
                chain->files()[0]->reader->read_exact_at(raw.data(), 56, records[r].offset));
            EXPECT_EQ(RecordHeader::parse(raw)->record_number, r + 1);
            EXPECT_EQ(RecordHeader::parse(raw)->compression_code, GetParam().code());
        }
        ChainEventIter iter = chain->events();
        for (int e = 0; e < 40; ++e) {
            auto next = iter.next();
            ASSERT_TRUE(next && *next) << e;
            auto bytes = (*next)->bytes();
            ASSERT_TRUE(bytes) << bytes.error().message();
            EXPECT_EQ(Buffer(bytes->begin(), bytes->end()), event(e).bytes(testing::Endian::Little))
                << "event " << e;
            EXPECT_EQ((*next)->record_tag(), record_tag_of(e)) << "event " << e;
        }
    }
    EXPECT_EQ(files[0], files[1]);
}

std::vector<Compression> every_compression() {
    std::vector<Compression> out;
    for (const Layout layout : {Layout::Standard, Layout::ByBank, Layout::PerColumn}) {
        for (const Codec codec : {Codec::None, Codec::Lz4, Codec::Lz4Hc, Codec::Gzip}) {
            out.push_back({layout, codec, 3});
        }
        out.push_back({layout, Codec::Zstd, 1});
        out.push_back({layout, Codec::Zstd, 6});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(, EveryCompression, ::testing::ValuesIn(every_compression()),
                         [](const auto& info) {
                             return fmt::format("{}_{}_{}", codec_name(info.param.codec),
                                                layout_name(info.param.layout), info.param.level);
                         });

// Batches given as columns, in random shapes: batch sizes that cross record boundaries (cut by
// bytes and by event count), banks left out of batches, empty banks kept or left out, columns
// left out, event tags or none, banks in either order, and record tags that change between
// batches.
struct ShapeBank {
    const Schema* schema;
    std::vector<int64_t> offsets{0};
    std::vector<ByteBuffer> columns;  // empty: left out, zeros
};

struct ShapeBatch {
    uint64_t events = 0;
    std::vector<ShapeBank> banks;
    std::vector<uint32_t> tags;
    bool skip_empty = false;
    std::optional<uint64_t> record_tag;
};

struct Shape {
    uint64_t budget = 0;
    uint32_t max_events = 0;
    std::vector<ShapeBatch> batches;
};

Shape random_shape(uint32_t seed, const Dict& dict) {
    std::mt19937 rng(seed);
    const auto pick = [&](auto... options) {
        const std::vector<uint64_t> all{static_cast<uint64_t>(options)...};
        return all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(rng)];
    };
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    Shape shape;
    shape.budget = pick(300, 700, 2500);
    shape.max_events = static_cast<uint32_t>(pick(kDefaultMaxRecordEvents, 9));
    const uint64_t batches = pick(4, 5, 6, 7);
    for (uint64_t b = 0; b < batches; ++b) {
        ShapeBatch& batch = shape.batches.emplace_back();
        // One large batch at least, so that every file has several records.
        batch.events = b == 1 ? 150 : pick(0, 1, 5, 40, 150);
        batch.skip_empty = chance(0.5);
        if (chance(0.4)) batch.record_tag = pick(0, 1, 2);
        if (chance(0.5)) {
            for (uint64_t e = 0; e < batch.events; ++e)
                batch.tags.push_back(static_cast<uint32_t>(rng()));
        }
        std::vector<std::string> names = {"app::hits", "app::tracks"};
        if (chance(0.5)) std::swap(names[0], names[1]);
        for (const std::string& name : names) {
            if (!chance(0.75)) continue;
            ShapeBank& bank = batch.banks.emplace_back(ShapeBank{dict.get(name), {0}, {}});
            for (uint64_t e = 0; e < batch.events; ++e)
                bank.offsets.push_back(bank.offsets.back() +
                                       static_cast<int64_t>(pick(0, 1, 2, 4)));
            for (const SchemaEntry& column : bank.schema->entries()) {
                ByteBuffer& values = bank.columns.emplace_back();
                if (chance(0.2)) continue;
                values.resize(static_cast<uint64_t>(bank.offsets.back()) * column.width());
                for (uint8_t& v : values)
                    v = static_cast<uint8_t>(rng());
            }
        }
    }
    return shape;
}

// The batch as columns, checked as the writer takes them; every shape made here passes.
CheckedBatch columns_of(const ShapeBatch& batch) {
    ColumnBatch columns{batch.events, {}, batch.tags, batch.skip_empty};
    for (const ShapeBank& bank : batch.banks)
        columns.banks.push_back({bank.schema, bank.offsets,
                                 std::vector<Bytes>(bank.columns.begin(), bank.columns.end())});
    auto checked = check_column_batch(std::move(columns));
    if (!checked) throw std::runtime_error(checked.error().message());
    return std::move(*checked);
}

// The batch's events in standard form, each bank's data column after column.
std::vector<Buffer> events_of(const ShapeBatch& batch) {
    std::vector<Buffer> events;
    for (uint64_t e = 0; e < batch.events; ++e) {
        testing::EventBuilder event;
        event.tag(batch.tags.empty() ? 0 : batch.tags[e]);
        for (const ShapeBank& bank : batch.banks) {
            const auto first = static_cast<uint64_t>(bank.offsets[e]);
            const auto rows = static_cast<uint64_t>(bank.offsets[e + 1]) - first;
            if (rows == 0 && batch.skip_empty) continue;
            Buffer data;
            for (size_t j = 0; j < bank.columns.size(); ++j) {
                const uint64_t width = bank.schema->entry(j).width();
                if (bank.columns[j].empty()) {
                    data.resize(data.size() + rows * width, 0);
                } else {
                    const auto at = bank.columns[j].begin() + static_cast<ptrdiff_t>(first * width);
                    data.insert(data.end(), at, at + static_cast<ptrdiff_t>(rows * width));
                }
            }
            event.bank(bank.schema->group(), bank.schema->item(), std::move(data));
        }
        events.push_back(event.build());
    }
    return events;
}

Result<WriteSummary> write_shape(WriterBuilder b, const Shape& shape, bool as_columns) {
    b.max_record_bytes = shape.budget;
    b.max_record_events = shape.max_events;
    BREVLA_ASSIGN_OR_RETURN(Writer writer, std::move(b).build());
    for (const ShapeBatch& batch : shape.batches) {
        if (batch.record_tag) BREVLA_TRY(writer.set_record_tag(*batch.record_tag));
        if (as_columns) {
            BREVLA_TRY(writer.append_columns(columns_of(batch)));
        } else {
            for (const Buffer& event : events_of(batch))
                BREVLA_TRY(writer.append_raw(event));
        }
    }
    return Writer::finish(std::move(writer));
}

TEST_P(EveryCompression, ColumnsMakeTheFileTheirStandardEventsMake) {
    const testing::ScratchDir dir;
    const Dict dict = schemas();
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const Shape shape = random_shape(seed, dict);
        for (const uint32_t threads : {1u, 0u}) {
            SCOPED_TRACE(fmt::format("seed {} threads {}", seed, threads));
            std::vector<Buffer> files;
            for (const bool as_columns : {false, true}) {
                const auto path = dir.path() / fmt::format("{}.hipo", as_columns);
                WriterBuilder b = builder(path, GetParam());
                b.compression_threads = threads;
                auto summary = write_shape(std::move(b), shape, as_columns);
                ASSERT_TRUE(summary) << summary.error().message();
                EXPECT_GT(summary->records, 2u);
                files.push_back(read_file(path));
            }
            EXPECT_TRUE(files[0] == files[1]);
        }
    }
}

// Whole events and columns in one file: a change from one to the other cuts the record, on one
// thread and on the pool, and every event reads back in order.
TEST(Writer, WholeEventsAndColumnsShareAFile) {
    const testing::ScratchDir dir;
    const Dict dict = schemas();
    ShapeBatch batch = random_shape(5, dict).batches[1];
    // Read back from a columnar record, an event lists its banks by (group, item).
    std::ranges::sort(batch.banks, {}, [](const ShapeBank& b) { return b.schema->key(); });
    std::vector<Buffer> expected;
    for (int e = 0; e < 30; ++e)
        expected.push_back(event(e).bytes(testing::Endian::Little));
    for (Buffer& given : events_of(batch))
        expected.push_back(std::move(given));
    for (int e = 30; e < 60; ++e)
        expected.push_back(event(e).bytes(testing::Endian::Little));
    for (const uint32_t threads : {1u, 0u}) {
        const auto path = dir.path() / fmt::format("mixed_{}.hipo", threads);
        WriterBuilder b = builder(path, Compression{Layout::PerColumn, Codec::Lz4, 3});
        b.max_record_bytes = 700;
        b.compression_threads = threads;
        auto writer = std::move(b).build();
        ASSERT_TRUE(writer) << writer.error().message();
        for (int e = 0; e < 30; ++e)
            ASSERT_TRUE(writer->append_raw(expected[static_cast<size_t>(e)]));
        ASSERT_TRUE(writer->append_columns(columns_of(batch)));
        for (int e = 30; e < 60; ++e)
            ASSERT_TRUE(writer->append_raw(event(e).bytes(testing::Endian::Little)));
        ASSERT_TRUE(Writer::finish(std::move(*writer)));

        auto chain = Chain::from_paths(std::vector{path});
        ASSERT_TRUE(chain) << chain.error().message();
        ASSERT_EQ(chain->event_count(), expected.size());
        ChainEventIter iter = chain->events();
        for (size_t e = 0; e < expected.size(); ++e) {
            auto next = iter.next();
            ASSERT_TRUE(next && *next) << e;
            auto bytes = (*next)->bytes();
            ASSERT_TRUE(bytes) << bytes.error().message();
            EXPECT_EQ(Buffer(bytes->begin(), bytes->end()), expected[e]) << "event " << e;
        }
    }
}

TEST(Writer, RefusedTagNameCreatesNothing) {
    const testing::ScratchDir dir;
    WriterBuilder b;
    b.destination = dir.path() / "never.hipo";
    TagRegistry tags;
    Status refused = tags.insert("bad=name", 1);
    ASSERT_FALSE(refused);
    b.tags = std::unexpected(std::move(refused).error());
    auto writer = std::move(b).build();
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind(), ErrorKind::InvalidTagName);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.hipo"));
}

TEST(Writer, UncreatableDestinationNamesTheFile) {
    WriterBuilder b;
    b.destination = "/nonexistent-dir/out.hipo";
    auto writer = std::move(b).build();
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().message(),
              "file \"/nonexistent-dir/out.hipo\": io error: No such file or directory");
}

// A writer dropped unfinished finishes its file; when that fails it says so on standard error.
TEST(Writer, DroppedWriterFinishesOrSaysWhyNot) {
    const testing::ScratchDir dir;
    const auto path = dir.path() / "dropped.hipo";
    {
        auto writer = builder(path, Compression::None).build();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->append_raw(event(1).bytes(testing::Endian::Little)));
    }
    auto chain = Chain::from_paths(std::vector{path});
    ASSERT_TRUE(chain) << chain.error().message();
    EXPECT_NE(chain->files()[0]->trailer_position, 0u);
    EXPECT_EQ(chain->event_count(), 1u);

    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail writes";
    ::testing::internal::CaptureStderr();
    {
        WriterBuilder b;
        b.destination = "/dev/full";
        auto writer = std::move(b).build();
        ASSERT_TRUE(writer) << writer.error().message();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: brevla::Writer for /dev/full dropped without finish() and the best-effort "
              "finalize failed: io error: No space left on device; the file may be truncated or "
              "missing its index.\n");
}

// A record that cannot be written, built on one thread or on the pool, of whole events or of
// columns, is reported by a later call with the same error, and its events stay pending:
// finishing tries them again, and so does the writer dropped unfinished, which then says so.
TEST(Writer, FailedWritesAreReportedAndKeepTheirEvents) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail writes";
    const Dict dict = schemas();
    const ShapeBatch batch = random_shape(2, dict).batches[1];
    for (const auto& [threads, as_columns] :
         {std::pair{1u, false}, std::pair{0u, false}, std::pair{1u, true}, std::pair{0u, true}}) {
        SCOPED_TRACE(fmt::format("threads {} columns {}", threads, as_columns));
        ::testing::internal::CaptureStderr();
        {
            WriterBuilder b = builder(
                "/dev/full",
                Compression{as_columns ? Layout::PerColumn : Layout::Standard, Codec::Lz4Hc, 3});
            b.max_record_bytes = 20000;
            b.compression_threads = threads;
            auto writer = std::move(b).build();
            ASSERT_TRUE(writer) << writer.error().message();
            std::optional<std::string> failed;
            for (int e = 0; e < 5000 && !failed; ++e) {
                const Status s = as_columns
                                     ? writer->append_columns(columns_of(batch))
                                     : writer->append_raw(event(e).bytes(testing::Endian::Little));
                if (!s) failed = s.error().message();
            }
            ASSERT_TRUE(failed);
            EXPECT_EQ(*failed, "io error: No space left on device");
            const Status finished = writer->finalize();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().message(), "io error: No space left on device");
        }
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("dropped without finish()"),
                  std::string::npos);
    }
}

// A writer left unfinished writes every event appended, built on one thread or on the pool, of
// whole events or of columns, and no trailer: the file opens as one its writer never finished.
TEST(Writer, LeftUnfinishedHoldsEveryEventAppendedAndNoTrailer) {
    const testing::ScratchDir dir;
    const Dict dict = schemas();
    const ShapeBatch batch = random_shape(2, dict).batches[1];
    for (const auto& [threads, as_columns] :
         {std::pair{1u, false}, std::pair{0u, false}, std::pair{1u, true}, std::pair{0u, true}}) {
        SCOPED_TRACE(fmt::format("threads {} columns {}", threads, as_columns));
        const auto path = dir.path() / fmt::format("unfinished-{}-{}.hipo", threads, as_columns);
        WriterBuilder b = builder(
            path, Compression{as_columns ? Layout::PerColumn : Layout::Standard, Codec::Lz4, 0});
        b.max_record_bytes = 20000;
        b.compression_threads = threads;
        auto writer = std::move(b).build();
        ASSERT_TRUE(writer) << writer.error().message();
        uint64_t appended = 0;
        for (int e = 0; e < 300; ++e) {
            if (as_columns) {
                ASSERT_TRUE(writer->append_columns(columns_of(batch)));
                appended += batch.events;
            } else {
                ASSERT_TRUE(writer->append_raw(event(e).bytes(testing::Endian::Little)));
                ++appended;
            }
        }
        auto held = Writer::leave_unfinished(std::move(*writer));
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_EQ(held->events, appended);
        EXPECT_GT(held->records, 1u);
        EXPECT_EQ(held->bytes, std::filesystem::file_size(path));
        auto chain = Chain::from_paths(std::vector{path});
        ASSERT_TRUE(chain) << chain.error().message();
        EXPECT_EQ(chain->files()[0]->trailer_position, 0u);
        EXPECT_EQ(chain->files()[0]->index_source, IndexSource::NoTrailer);
        EXPECT_EQ(chain->event_count(), appended);
    }
}

// close(2) can be the first to report a write refused on a network file system: finishing the
// file, or leaving it unfinished, reports it.
TEST(Writer, ACloseThatFailsIsReported) {
    const testing::ScratchDir dir;
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finish" : "leave unfinished");
        const auto path = dir.path() / fmt::format("closed-{}.hipo", finish);
        auto writer = builder(path, Compression::None).build();
        ASSERT_TRUE(writer) << writer.error().message();
        ASSERT_TRUE(writer->append_raw(event(1).bytes(testing::Endian::Little)));
        const std::string target = std::filesystem::canonical(path).string();
        failing_close_path.store(&target);
        auto summary = finish ? Writer::finish(std::move(*writer))
                              : Writer::leave_unfinished(std::move(*writer));
        failing_close_path.store(nullptr);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), "io error: Input/output error");
    }
}

}  // namespace
}  // namespace brevla

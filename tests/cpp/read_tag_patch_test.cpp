// In-place tag patching: exactly the tag word of the right event changes, updates apply in order
// across files, records that are not plain standard ones are refused, any bad update of a batch
// leaves every file unchanged, and the record layout sums its index with saturation.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "event/event.hpp"
#include "file/local_file.hpp"
#include "read/chain.hpp"
#include "read/tag_patch.hpp"
#include "support/columnar_bytes.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record.hpp"

namespace brevla {
namespace {

namespace fs = std::filesystem;
using testing::Buffer;

constexpr uint32_t kRecordMagic = 0xC0DA0100;

testing::Event event_with_tag(uint32_t tag) {
    return testing::Event{
        {testing::bank(200, 2, {std::vector<int32_t>{static_cast<int32_t>(tag)}})}, tag};
}

// A standard record of `count` events tagged `first_tag`, `first_tag` + 1, ...
testing::Record record_of(int count, uint32_t first_tag, uint32_t code = 0) {
    testing::Record r;
    r.code = code;
    for (int i = 0; i < count; ++i)
        r.events.push_back(event_with_tag(first_tag + static_cast<uint32_t>(i)));
    return r;
}

testing::File file_of(std::vector<testing::Record> records) {
    testing::File f;
    f.records = std::move(records);
    return f;
}

// The file offset of every event header of the uncompressed records of `f`, in event order,
// computed from the fixture's own layout.
std::vector<uint64_t> event_offsets(const testing::File& f, const testing::FileImage& image) {
    std::vector<uint64_t> out;
    for (size_t r = 0; r < f.records.size(); ++r) {
        const testing::Record& rec = f.records[r];
        uint64_t at = image.record_offsets[r] + 56 + 4 * rec.events.size() + rec.index_slack +
                      rec.user_header.size() + rec.user_header_padding;
        for (const testing::Event& e : rec.events) {
            out.push_back(at);
            at += e.bytes(f.order).size();
        }
    }
    return out;
}

Buffer file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Buffer(std::istreambuf_iterator<char>(in), {});
}

// `bytes` with the little-endian `tag` written over the tag word of the event header at `event`.
void put_tag(Buffer& bytes, uint64_t event, uint32_t tag) {
    for (int i = 0; i < 4; ++i)
        bytes[event + 8 + i] = static_cast<uint8_t>(tag >> (8 * i));
}

class TagPatchTest : public ::testing::Test {
  protected:
    fs::path write(const std::string& name, const Buffer& bytes) { return dir_.write(name, bytes); }

    // A chain that fails to open fails the test with its message and then throws out of it.
    static Chain open(const std::vector<fs::path>& paths) {
        auto chain = Chain::from_paths(paths);
        EXPECT_TRUE(chain) << chain.error().message();
        return std::move(chain).value();
    }

    static Status patch(const Chain& chain, std::vector<TagUpdate> updates) {
        return patch_event_tags(chain, updates);
    }

    testing::ScratchDir dir_;
};

struct PatchTarget {
    uint64_t entry;
    size_t record;
    uint32_t event;  // within the record
};

TEST_F(TagPatchTest, ChangesOnlyTheTagWordAndAReopenedChainReadsIt) {
    testing::File f = file_of({record_of(3, 10), record_of(4, 20)});
    // Event data of the second record starts after index slack, a user header and its padding, so
    // the event start depends on every term of the data start.
    f.records[1].index_slack = 8;
    f.records[1].user_header = {'u', 's', 'r'};
    f.records[1].user_header_padding = 1;
    const testing::FileImage image = f.image();
    const std::vector<uint64_t> events = event_offsets(f, image);
    constexpr uint32_t kTag = 0xA1B2C3D4;

    for (const PatchTarget& t :
         {PatchTarget{0, 0, 0}, PatchTarget{2, 0, 2}, PatchTarget{3, 1, 0}, PatchTarget{6, 1, 3}}) {
        SCOPED_TRACE(t.entry);
        const fs::path path = write(fmt::format("e{}.hipo", t.entry), image.bytes);
        ASSERT_TRUE(patch(open({path}), {{t.entry, kTag}}));

        Buffer expected = image.bytes;
        put_tag(expected, events[t.entry], kTag);
        EXPECT_EQ(file_bytes(path), expected);

        const Chain reopened = open({path});
        const FileInner& inner = *reopened.files()[0];
        ByteBuffer raw;
        auto header =
            read_record_into(*inner.reader, inner.file_size, image.record_offsets[t.record], raw);
        ASSERT_TRUE(header);
        Record record;
        ASSERT_TRUE(record.load_with_header(raw, *header, nullptr));
        EXPECT_EQ(event_tag(record.event(t.event)), kTag);
    }
}

struct OrderCase {
    const char* name;
    std::vector<TagUpdate> updates;
    std::vector<uint32_t> tags;  // every event's tag afterwards
};

TEST_F(TagPatchTest, AppliesUpdatesInTheGivenOrder) {
    const testing::File f = file_of({record_of(3, 10), record_of(3, 13)});
    const testing::FileImage image = f.image();
    const std::vector<uint64_t> events = event_offsets(f, image);
    const std::vector<OrderCase> cases = {
        {"later_tag_stays", {{4, 1}, {4, 2}}, {10, 11, 12, 13, 2, 15}},
        {"not_sorted", {{4, 2}, {4, 1}}, {10, 11, 12, 13, 1, 15}},
        {"across_records",
         {{5, 7}, {0, 8}, {3, 9}, {5, 6}, {2, 0xFFFFFFFF}},
         {8, 11, 0xFFFFFFFF, 9, 14, 6}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write(std::string(c.name) + ".hipo", image.bytes);
        ASSERT_TRUE(patch(open({path}), c.updates));
        Buffer expected = image.bytes;
        for (size_t e = 0; e < events.size(); ++e)
            put_tag(expected, events[e], c.tags[e]);
        EXPECT_EQ(file_bytes(path), expected);
    }
}

TEST_F(TagPatchTest, NumbersEntriesOverTheWholeChain) {
    const testing::File a = file_of({record_of(3, 0)});
    const testing::File empty = file_of({});
    const testing::File b = file_of({record_of(2, 100), record_of(3, 200)});
    const testing::FileImage image_a = a.image();
    const testing::FileImage image_b = b.image();
    const std::vector<fs::path> paths = {write("a.hipo", image_a.bytes),
                                         write("empty.hipo", empty.bytes()),
                                         write("b.hipo", image_b.bytes)};
    const Chain chain = open(paths);
    ASSERT_EQ(chain.file_starts(), (std::vector<uint64_t>{0, 3, 3, 8}));

    // Entry 3 is the first event of b, past the empty file that starts at 3 as well.
    ASSERT_TRUE(patch(chain, {{3, 0x30}, {7, 0x70}, {2, 0x20}}));

    Buffer expected_a = image_a.bytes;
    put_tag(expected_a, event_offsets(a, image_a)[2], 0x20);
    Buffer expected_b = image_b.bytes;
    put_tag(expected_b, event_offsets(b, image_b)[0], 0x30);
    put_tag(expected_b, event_offsets(b, image_b)[4], 0x70);
    EXPECT_EQ(file_bytes(paths[0]), expected_a);
    EXPECT_EQ(file_bytes(paths[1]), empty.bytes());
    EXPECT_EQ(file_bytes(paths[2]), expected_b);
}

TEST_F(TagPatchTest, RangeIsCheckedBeforeAnyFileIsOpened) {
    const fs::path path = write("gone.hipo", file_of({record_of(3, 0)}).bytes());
    const Chain chain = open({path});
    // Any attempt to open the file from now on fails, so success and range errors prove that it
    // was not opened.
    fs::remove(path);

    EXPECT_TRUE(patch(chain, {}));

    for (const uint64_t entry : {uint64_t{3}, std::numeric_limits<uint64_t>::max()}) {
        auto r = patch(chain, {{0, 1}, {entry, 2}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::EventIndexOutOfRange);
        EXPECT_EQ(r.error().message(),
                  fmt::format("event index {} out of range: the chain has 3 events", entry));
    }

    auto opened = patch(chain, {{0, 1}});
    ASSERT_FALSE(opened);
    ASSERT_EQ(opened.error().kind(), ErrorKind::Path);
    EXPECT_EQ(opened.error().as<err::Path>()->path, path);
    ASSERT_EQ(opened.error().without_paths().kind(), ErrorKind::Io);
    EXPECT_EQ(opened.error().without_paths().as<err::Io>()->code, ENOENT);
}

// A chain of one file whose first record (entries 0-2) is a plain standard record and whose
// second record is built from `second` and appended without a trailer, so the file is indexed by
// scanning whatever the record's layout.
struct RefusedCase {
    const char* name;
    std::function<Buffer()> second;
    const char* compression;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedRecordTest : public TagPatchTest, public ::testing::WithParamInterface<RefusedCase> {};

std::vector<testing::EventBanks> columnar_events() {
    std::vector<testing::EventBanks> events;
    for (uint32_t tag = 1; tag <= 3; ++tag)
        events.push_back({tag, {{200, 2, testing::kBankType, 0, Buffer(8, uint8_t(tag))}}});
    return events;
}

TEST_P(RefusedRecordTest, NamesTheRecordAndWritesNothing) {
    testing::File f = file_of({record_of(3, 0)});
    f.trailer = false;
    f.tail = GetParam().second();
    const Buffer before = f.bytes();
    const uint64_t record_offset = before.size() - f.tail.size();
    const fs::path path = write("refused.hipo", before);
    const Chain chain = open({path});
    ASSERT_EQ(chain.event_count(), 6u);

    auto r = patch(chain, {{0, 7}, {4, 8}});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), ErrorKind::Path);
    EXPECT_EQ(r.error().as<err::Path>()->path, path);
    const HipoError& inner = r.error().without_paths();
    ASSERT_EQ(inner.kind(), ErrorKind::InPlaceTagUnsupported);
    EXPECT_EQ(inner.as<err::InPlaceTagUnsupported>()->offset, record_offset);
    EXPECT_EQ(inner.as<err::InPlaceTagUnsupported>()->compression, GetParam().compression);
    const std::string message = inner.message();
    EXPECT_NE(message.find(fmt::format("at offset {:#x} is {}-compressed", record_offset,
                                       GetParam().compression)),
              std::string::npos)
        << message;
    EXPECT_EQ(file_bytes(path), before);
}

Buffer standard(uint32_t code) {
    return record_of(3, 3, code).bytes();
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedRecordTest,
    ::testing::Values(
        RefusedCase{"lz4", [] { return standard(1); }, "lz4+perchunk"},
        RefusedCase{"gzip", [] { return standard(3); }, "gzip+perchunk"},
        RefusedCase{"zstd", [] { return standard(4); }, "zstd+perchunk"},
        RefusedCase{"none_perbank",
                    [] { return testing::by_bank_tables(columnar_events(), 13).record(); },
                    "none+perbank"},
        RefusedCase{"none_percolumn",
                    [] { return testing::per_column_tables(columnar_events(), 14, {}).record(); },
                    "none+percolumn"},
        RefusedCase{"lz4hc_percolumn",
                    [] { return testing::per_column_tables(columnar_events(), 7, {}).record(); },
                    "lz4hc+percolumn"}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid update of the first record followed by a bad one: the file must stay as it was.
struct BadBatchCase {
    const char* name;
    // Spoils the file of two 3-event records (entries 0-2 and 3-5).
    std::function<void(testing::File&)> spoil;
    uint64_t bad_entry;
    // The error expected after peeling the path, given the file's layout.
    std::function<HipoError(const testing::FileImage&, const std::vector<uint64_t>& events)>
        expected;
    bool names_file;
};

void PrintTo(const BadBatchCase& c, std::ostream* os) {
    *os << c.name;
}

class BadBatchTest : public TagPatchTest, public ::testing::WithParamInterface<BadBatchCase> {};

TEST_P(BadBatchTest, WritesNothing) {
    const BadBatchCase& c = GetParam();
    testing::File f = file_of({record_of(3, 10), record_of(3, 13)});
    c.spoil(f);
    const testing::FileImage image = f.image();
    const fs::path path = write("batch.hipo", image.bytes);
    const Chain chain = open({path});

    auto r = patch(chain, {{1, 0xAAAA}, {c.bad_entry, 0xBBBB}});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind() == ErrorKind::Path, c.names_file) << r.error().debug();
    if (c.names_file) {
        EXPECT_EQ(r.error().as<err::Path>()->path, path);
    }
    const HipoError expected = c.expected(image, event_offsets(f, image));
    EXPECT_EQ(r.error().without_paths().kind(), expected.kind());
    EXPECT_EQ(r.error().without_paths().message(), expected.message());
    EXPECT_EQ(file_bytes(path), image.bytes);
}

void unchanged(testing::File&) {}

INSTANTIATE_TEST_SUITE_P(
    , BadBatchTest,
    ::testing::Values(
        BadBatchCase{"entry_past_the_chain", unchanged, 6,
                     [](const auto&, const auto&) -> HipoError {
                         return err::EventIndexOutOfRange{6, 6};
                     },
                     false},
        BadBatchCase{"compressed_record", [](testing::File& f) { f.records[1].code = 1; }, 3,
                     [](const auto& image, const auto&) -> HipoError {
                         return err::InPlaceTagUnsupported{image.record_offsets[1], "lz4+perchunk"};
                     },
                     true},
        BadBatchCase{"event_magic",
                     [](testing::File& f) { f.records[1].events[1].magic = 0x544E5646; }, 4,
                     [](const auto&, const auto& events) -> HipoError {
                         return err::CorruptRecord{
                             events[4], "event header magic mismatch during in-place tag patch"};
                     },
                     true},
        // The trailer and the record's header promise a fourth event that the record's index
        // array does not hold.
        BadBatchCase{
            "event_past_record_index",
            [](testing::File& f) {
                f.records[1].patch = [](testing::RawRecordHeader& h) { h.event_count = 4; };
                f.patch_index = [](std::vector<testing::IndexRow>& rows) { rows[1].entries = 4; };
            },
            6,
            [](const auto& image, const auto&) -> HipoError {
                return err::CorruptRecord{
                    image.record_offsets[1],
                    "event index past record event count during in-place tag patch"};
            },
            true},
        // "EVNT" and eight more bytes: no room for the tag word inside the event.
        BadBatchCase{"event_shorter_than_its_header",
                     [](testing::File& f) {
                         f.records[1].events[2].raw =
                             Buffer{'E', 'V', 'N', 'T', 12, 0, 0, 0, 7, 7, 7, 7};
                     },
                     5,
                     [](const auto&, const auto& events) -> HipoError {
                         return err::CorruptRecord{
                             events[5], "event header magic mismatch during in-place tag patch"};
                     },
                     true},
        // The header claims a record one word shorter than its events: the last one's tag word
        // would be written past it, where the next record may start.
        BadBatchCase{"event_past_record_end",
                     [](testing::File& f) {
                         f.records[1].patch = [](testing::RawRecordHeader& h) {
                             h.record_length_words -= 1;
                         };
                     },
                     5,
                     [](const auto& image, const auto&) -> HipoError {
                         return err::CorruptRecord{
                             image.record_offsets[1],
                             "event past the end of its record during in-place tag patch"};
                     },
                     true},
        // A record that runs past the end of the file is left out when the file is scanned, so
        // its events are not there to patch, even where a tag word would still lie within the
        // file.
        BadBatchCase{"record_past_eof",
                     [](testing::File& f) {
                         f.trailer = false;
                         f.records[1].patch = [](testing::RawRecordHeader& h) {
                             h.record_length_words += 1;
                         };
                     },
                     5,
                     [](const auto&, const auto&) -> HipoError {
                         return err::EventIndexOutOfRange{5, 3};
                     },
                     false},
        BadBatchCase{"index_larger_than_payload",
                     [](testing::File& f) {
                         f.records[1].patch = [](testing::RawRecordHeader& h) {
                             h.index_length = 4 * h.record_length_words;
                         };
                     },
                     3,
                     [](const auto& image, const auto&) -> HipoError {
                         return err::CorruptRecord{image.record_offsets[1],
                                                   "index array larger than record payload"};
                     },
                     true},
        BadBatchCase{
            "record_magic",
            [](testing::File& f) {
                f.records[1].patch = [](testing::RawRecordHeader& h) { h.magic = 0xDEADBEEF; };
            },
            5,
            [](const auto& image, const auto&) -> HipoError {
                return err::BadMagic{image.record_offsets[1] + 28, 0xDEADBEEF, kRecordMagic};
            },
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// A big-endian record keeps its byte order: its index is read and its tag written big-endian, so
// the chain reads the new tag back.
TEST_F(TagPatchTest, BigEndianRecordIsPatchedInItsByteOrder) {
    testing::File little = file_of({record_of(2, 0)});
    testing::File big = file_of({record_of(3, 0)});
    big.order = testing::Endian::Big;
    const testing::FileImage image = big.image();
    const std::vector<fs::path> paths = {write("le.hipo", little.bytes()),
                                         write("be.hipo", image.bytes)};
    const Chain chain = open(paths);

    ASSERT_TRUE(patch(chain, {{0, 0x01020304}, {4, 0xA0B0C0D0}}));
    Buffer expected = image.bytes;
    const uint64_t tag_at = event_offsets(big, image)[2] + 8;
    expected[tag_at] = 0xA0;
    expected[tag_at + 1] = 0xB0;
    expected[tag_at + 2] = 0xC0;
    expected[tag_at + 3] = 0xD0;
    EXPECT_EQ(file_bytes(paths[1]), expected);
    auto tags = open(paths).event_tags(std::nullopt, 1);
    ASSERT_TRUE(tags) << tags.error().message();
    EXPECT_EQ(*tags, (std::vector<uint32_t>{0x01020304, 1, 0, 1, 0xA0B0C0D0}));
}

TEST_F(TagPatchTest, ReadOnlyFileFailsBeforeAnyWrite) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
    const Buffer bytes = file_of({record_of(2, 0)}).bytes();
    const std::vector<fs::path> paths = {write("rw.hipo", bytes), write("ro.hipo", bytes)};
    fs::permissions(paths[1], fs::perms(0444));
    const Chain chain = open(paths);

    auto r = patch(chain, {{0, 1}, {3, 2}});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), ErrorKind::Path);
    EXPECT_EQ(r.error().as<err::Path>()->path, paths[1]);
    ASSERT_EQ(r.error().without_paths().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().without_paths().as<err::Io>()->code, EACCES);
    EXPECT_EQ(file_bytes(paths[0]), bytes);
    EXPECT_EQ(file_bytes(paths[1]), bytes);
}

// read_record_layout on a record placed at offset 100 of an in-memory file.
constexpr uint64_t kRecordAt = 100;

testing::MemoryFile file_with_record(const Buffer& record) {
    Buffer bytes(kRecordAt, 0);
    bytes.insert(bytes.end(), record.begin(), record.end());
    return testing::MemoryFile(std::move(bytes));
}

struct LayoutCase {
    const char* name;
    std::vector<uint32_t> lengths;  // the index entries, one per event
    uint32_t index_slack = 0;
    uint32_t user_header = 0;
    uint32_t user_header_padding = 0;
    std::vector<uint32_t> starts;
    uint64_t data_start;
};

TEST(ReadRecordLayoutTest, SumsTheIndexWithSaturation) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    std::vector<LayoutCase> cases = {
        {"no_events", {}, 0, 0, 0, {0}, 56},
        {"running_sums", {16, 32, 48}, 0, 0, 0, {0, 16, 48, 96}, 56 + 12},
        {"saturates", {kMax - 15, 32, 5}, 0, 0, 0, {0, kMax - 15, kMax, kMax}, 56 + 12},
        // Six bytes of slack hold one more (zero) entry; the other two count in the data start
        // only.
        {"user_header_and_slack", {20, 30}, 6, 5, 3, {0, 20, 50, 50}, 56 + 14 + 5 + 3},
    };
    // More entries than one read of the index takes, each different from its neighbours so that
    // a piece read from the wrong place shows.
    LayoutCase many{"many_entries", {}, 0, 0, 0, {0}, 56 + 4 * 40000};
    for (uint32_t i = 0; i < 40000; ++i) {
        many.lengths.push_back(i % 7);
        many.starts.push_back(many.starts.back() + i % 7);
    }
    cases.push_back(std::move(many));

    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Record r;
        r.events.assign(c.lengths.size(), testing::Event{});
        r.lengths = c.lengths;
        r.index_slack = c.index_slack;
        r.user_header.assign(c.user_header, 'h');
        r.user_header_padding = c.user_header_padding;
        const testing::MemoryFile file = file_with_record(r.bytes());

        auto layout = read_record_layout(file, kRecordAt);
        ASSERT_TRUE(layout) << layout.error().message();
        EXPECT_EQ(layout->starts, c.starts);
        EXPECT_EQ(layout->data_start, c.data_start);
        // Header and index are read once, nothing else.
        EXPECT_EQ(file.bytes_read(), 56 + 4 * c.lengths.size() + c.index_slack / 4 * 4);
    }
}

struct LayoutErrorCase {
    const char* name;
    std::function<Buffer()> record;
    std::function<HipoError()> expected;
};

// Read failures stay `Io`; what the record's bytes say wrong is located at the record.
TEST(ReadRecordLayoutTest, LocatesItsRecordErrors) {
    const auto with_header = [](std::function<void(testing::RawRecordHeader&)> change) {
        testing::Record r = record_of(2, 0);
        r.patch = std::move(change);
        return r.bytes();
    };
    const auto eof = [] { return err::Io{0, "failed to fill whole buffer"}; };
    const std::vector<LayoutErrorCase> cases = {
        {"header_past_eof", [] { return Buffer(30, 0); }, [&] { return HipoError(eof()); }},
        {"index_past_eof",
         [] {
             Buffer b = record_of(2, 0).bytes();
             b.resize(56 + 6);
             return b;
         },
         [&] { return HipoError(eof()); }},
        {"record_magic", [&] { return with_header([](auto& h) { h.magic = 0x01020304; }); },
         [] {
             return HipoError(err::BadMagic{kRecordAt + 28, 0x01020304, kRecordMagic});
         }},
        {"header_longer_than_record",
         [&] {
             return with_header([](auto& h) { h.header_length_words = h.record_length_words + 1; });
         },
         [] {
             return HipoError(
                 err::CorruptRecord{kRecordAt, "record header_length exceeds record_length"});
         }},
        {"index_longer_than_payload",
         [&] {
             return with_header(
                 [](auto& h) { h.index_length = 4 * (h.record_length_words - 14) + 1; });
         },
         [] {
             return HipoError(
                 err::CorruptRecord{kRecordAt, "index array larger than record payload"});
         }},
        {"compressed", [] { return record_of(2, 0, 2).bytes(); },
         [] {
             return HipoError(err::InPlaceTagUnsupported{kRecordAt, "lz4hc+perchunk"});
         }},
        {"unknown_code", [&] { return with_header([](auto& h) { h.compression_code = 15; }); },
         [] { return at_offset(err::UnknownCompression{15}, kRecordAt); }},
    };
    for (const LayoutErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::MemoryFile file = file_with_record(c.record());
        auto layout = read_record_layout(file, kRecordAt);
        ASSERT_FALSE(layout);
        const HipoError expected = c.expected();
        EXPECT_EQ(layout.error().kind(), expected.kind());
        EXPECT_EQ(layout.error().message(), expected.message());
    }
}

TEST(EventStartInRecordTest, AddsTheDataStartWithinTheIndexAndTheRecordOnly) {
    const RecordLayout layout{.starts = {0, 10, 30}, .data_start = 72, .record_length = 102};
    for (const auto& [event, start] : {std::pair{0u, 72u}, std::pair{1u, 82u}}) {
        auto r = event_start_in_record(layout, event);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, start);
    }
    RecordLayout short_record = layout;
    short_record.record_length = 101;
    RecordLayout saturated = layout;
    saturated.starts = {0, 0xFFFFFFFF};
    const std::string past_index =
        "corrupt record at offset 0x0: event index past record event count during in-place tag "
        "patch";
    const std::string past_end =
        "corrupt record at offset 0x0: event past the end of its record during in-place tag patch";
    const std::vector<std::tuple<RecordLayout, uint32_t, std::string>> refused = {
        {layout, 2, past_index},
        {layout, 0xFFFFFFFF, past_index},
        {RecordLayout{.starts = {0}, .data_start = 56, .record_length = 56}, 0, past_index},
        {RecordLayout{.starts = {}, .data_start = 56, .record_length = 56}, 0, past_index},
        // The second event ends one byte after the record; the first still fits.
        {short_record, 1, past_end},
        {saturated, 0, past_end},
    };
    for (const auto& [l, event, message] : refused) {
        auto r = event_start_in_record(l, event);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
    EXPECT_TRUE(event_start_in_record(short_record, 0));
}

TEST_F(TagPatchTest, WriteAllAtWritesEveryByteAtItsOffset) {
    const fs::path path = write("w.bin", Buffer{'a', 'b', 'c', 'd', 'e', 'f'});
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Buffer xy = {'X', 'Y'};
    EXPECT_TRUE(write_all_at(fd, xy, 2));
    EXPECT_TRUE(write_all_at(fd, xy, 8));
    EXPECT_TRUE(write_all_at(fd, {}, 100));

    const auto fails_with = [&](int file, uint64_t offset, int code) {
        auto r = write_all_at(file, xy, offset);
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(r.error().as<err::Io>()->code, code);
    };
    fails_with(fd, uint64_t{1} << 63, EINVAL);
    fails_with(-1, 0, EBADF);
    ::close(fd);
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    fails_with(read_only, 0, EBADF);
    ::close(read_only);

    EXPECT_EQ(file_bytes(path), (Buffer{'a', 'b', 'X', 'Y', 'e', 'f', 0, 0, 'X', 'Y'}));
}

}  // namespace
}  // namespace brevla

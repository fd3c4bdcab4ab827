// Opening one file: the header, the record index through the trailer or by scanning, what is read
// from disk, and every refusal with its exact message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "read/inner.hpp"
#include "read/metadata_records.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"
#include "wire/record.hpp"

namespace brevla {
namespace {

using testing::bank;
using testing::Buffer;
using testing::Endian;
using testing::IndexRow;
using testing::MemoryFile;
using testing::RawFileHeader;
using testing::RawRecordHeader;

// The hits schema covers every column type; pos/D#2 holds two doubles per row, which physics_event
// pushes twice per row.
constexpr const char* kEventSchema = "{event/200/1}{run/I,weight/F}";
constexpr const char* kHitsSchema = "{hits/200/2}{id/I,energy/F,pos/D#2,sector/B,layer/S,mask/L}";

// Event e has 1 + e % 3 hit rows and tag e, and every fourth event also gets a composite
// structure, so records mix banks and composites. Event 5, for example, has 3 rows with ids 500,
// 501 and 502.
testing::Event physics_event(int e) {
    const int rows = 1 + e % 3;
    std::vector<int32_t> id;
    std::vector<float> energy;
    std::vector<double> pos;
    std::vector<int8_t> sector;
    std::vector<int16_t> layer;
    std::vector<int64_t> mask;
    for (int r = 0; r < rows; ++r) {
        id.push_back(100 * e + r);
        energy.push_back(0.25f * static_cast<float>(e + r));
        pos.push_back(e + 0.5);
        pos.push_back(-r - 0.125);
        sector.push_back(static_cast<int8_t>(r - 3));
        layer.push_back(static_cast<int16_t>(-1000 * r));
        // Event number in the high 32 bits and row in the low ones, so every mask in the file is
        // distinct.
        mask.push_back((int64_t{e} << 32) + r);
    }
    testing::Event event{{bank(200, 1, {std::vector<int32_t>{4242}, std::vector<float>{0.5f * e}}),
                          bank(200, 2, {id, energy, pos, sector, layer, mask})},
                         static_cast<uint32_t>(e)};
    // Events 0, 4 and 8 get the composite.
    if (e % 4 == 0) {
        event.blocks.push_back(testing::composite(
            32100, 1, "bsifdl",
            {int8_t{-1}, int16_t{-2}, int32_t{e}, 4.5f, -5.25, int64_t{1} << 40}));
    }
    return event;
}

// Three data records of 3, 5 and 2 events (the middle one LZ4), a dictionary with two schemas,
// tag names and two configuration entries, and distinct values in the kept header fields.
testing::File standard_file(Endian order = Endian::Little) {
    testing::File f;
    f.order = order;
    // The kept header fields get distinct values, so a swapped or misread field fails a
    // comparison.
    f.header.file_number = 3;
    f.header.record_count = 7;
    f.header.index_length = 9;
    f.header.user_register = 0x0102030405060708;
    f.header.user_int_1 = 11;
    f.header.user_int_2 = 22;
    f.dictionary = testing::dictionary_record({kEventSchema, kHitsSchema}, "calib=3\nsignal=0\n",
                                              {{"generator", "gemc"}, {"run", "4242"}});
    int e = 0;
    // Record numbers run 1 to 3 and record tags 100 to 102. e runs on across records, so the three
    // records hold events 0-2, 3-7 and 8-9.
    for (const auto& [count, code] : {std::pair{3, 0u}, {5, 1u}, {2, 0u}}) {
        testing::Record r;
        r.code = code;
        r.record_number = static_cast<uint32_t>(f.records.size() + 1);
        r.record_tag = 100 + f.records.size();
        for (int i = 0; i < count; ++i)
            r.events.push_back(physics_event(e++));
        f.records.push_back(std::move(r));
    }
    return f;
}

using IndexEntries = std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>>;

// Flattens an index to (offset, length, first event, event count) so whole indexes compare in one
// EXPECT_EQ.
IndexEntries entries(const FileEventIndex& index) {
    IndexEntries out;
    for (const IndexedRecord& r : index.records)
        out.emplace_back(r.offset, r.length, r.first_event, r.event_count);
    return out;
}

// The index of the data records of a laid-out file whose records follow one another, of those
// that end within its first `size` bytes.
IndexEntries data_records(const testing::File& f, const testing::FileImage& img,
                          uint64_t size = UINT64_MAX) {
    IndexEntries out;
    uint64_t first = 0;
    for (size_t i = 0; i < f.records.size(); ++i) {
        // Each length comes from serializing the record again in the file's byte order, the same
        // bytes the image holds.
        const uint64_t length = f.records[i].bytes(f.order).size();
        const auto count = static_cast<uint32_t>(f.records[i].events.size());
        // Records follow one another, so once one does not end within size no later one can
        // either.
        if (img.record_offsets[i] + length > size) break;
        out.emplace_back(img.record_offsets[i], length, first, count);
        // first_event counts every event before this record, with records without events adding 0
        // and still listed.
        first += count;
    }
    return out;
}

// Offsets print in 0x-prefixed hex: 56 prints as 0x38.
std::string corrupt(uint64_t offset, std::string_view reason) {
    return fmt::format("corrupt record at offset {:#x}: {}", offset, reason);
}

// Keeps the MemoryFile so tests can inspect its read log after opening, whether opening succeeded
// or not.
struct Opened {
    std::shared_ptr<MemoryFile> file;
    Result<std::shared_ptr<const FileInner>> inner;
};

// Every file is opened under the name mem.hipo, which the wrapped error messages quote.
Opened open_bytes(Buffer bytes) {
    auto file = std::make_shared<MemoryFile>(std::move(bytes));
    auto inner = FileInner::open_reader("mem.hipo", file, file->size());
    return {file, std::move(inner)};
}

TEST(FileOpen, ReadsTheHeaderFieldsAndTheIndexThroughTheTrailer) {
    const testing::File f = standard_file();
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    const FileInner& inner = **o.inner;
    EXPECT_EQ(inner.path, "mem.hipo");
    EXPECT_EQ(inner.file_size, img.bytes.size());
    EXPECT_EQ(inner.file_number, 3u);
    // A 56-byte header; the dictionary record fills the user header up to the first data record.
    EXPECT_EQ(inner.header_length, 56u);
    EXPECT_EQ(inner.record_count, 7u);
    EXPECT_EQ(inner.index_length, 9u);
    EXPECT_EQ(inner.bit_info, 0x50000506u);
    EXPECT_EQ(inner.user_header_length, img.data_start - 56);
    EXPECT_EQ(inner.user_register, 0x0102030405060708u);
    EXPECT_EQ(inner.trailer_position, img.trailer_position);
    EXPECT_EQ(inner.user_int_1, 11u);
    EXPECT_EQ(inner.user_int_2, 22u);
    EXPECT_FALSE(inner.big_endian);
    // The index read from the trailer equals the records the test laid out.
    EXPECT_EQ(entries(inner.index), data_records(f, img));
    EXPECT_EQ(inner.index.total_events, 10u);
    ASSERT_EQ(inner.dictionary->size(), 2u);
    EXPECT_EQ(inner.dictionary->schema(0).name(), "event");
    EXPECT_EQ(inner.dictionary->schema(1).name(), "hits");
    EXPECT_EQ(inner.tags->to_text(), "calib=3\nsignal=0\n");
    EXPECT_EQ(inner.configuration->entries(),
              (std::vector<ConfigStore::Entry>{{"generator", "gemc"}, {"run", "4242"}}));
    // The FileInner holds the very reader it was opened with.
    EXPECT_EQ(inner.reader.get(), o.file.get());
}

// Opening touches the file header, the dictionary record and the trailer record, each read
// once, and never a data record.
TEST(FileOpen, ReadsOnlyHeaderDictionaryAndTrailer) {
    const testing::FileImage img = standard_file().image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner);
    // The dictionary record spans from the end of the header to the first data record.
    const uint64_t dictionary_length = img.data_start - 56;
    const uint64_t trailer_length = img.bytes.size() - img.trailer_position;
    // Each record header is read once on its own and again as part of the whole record: 56 bytes
    // at 56, then the full dictionary record from 56.
    EXPECT_EQ(o.file->reads(),
              (std::vector<MemoryFile::Read>{{0, 56},
                                             {56, 56},
                                             {56, dictionary_length},
                                             {img.trailer_position, 56},
                                             {img.trailer_position, trailer_length}}));
}

TEST(FileOpen, ScanningReadsOnlyRecordHeaders) {
    testing::File f = standard_file();
    f.trailer = false;
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    // Without a trailer, after the dictionary, only each data record's 56-byte header is read, to
    // find the next record; no payload is read.
    std::vector<MemoryFile::Read> expected = {{0, 56}, {56, 56}, {56, img.data_start - 56}};
    for (const uint64_t at : img.record_offsets)
        expected.push_back({at, 56});
    EXPECT_EQ(o.file->reads(), expected);
    EXPECT_EQ(entries((*o.inner)->index), data_records(f, img));
    // 0 shows that no trailer was used.
    EXPECT_EQ((*o.inner)->trailer_position, 0u);
}

// A file its writer was stopped in: the records written whole are read, the last one, cut
// short, is left out and its bytes counted, so that opening can say so.
TEST(FileOpen, UnfinishedFileLeavesItsCutLastRecordOutAndCountsItsBytes) {
    testing::File f = standard_file();
    f.trailer = false;
    testing::FileImage img = f.image();
    // Cutting 10 bytes leaves the last data record incomplete.
    img.bytes.resize(img.bytes.size() - 10);
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    const IndexEntries whole = data_records(f, img, img.bytes.size());
    EXPECT_EQ(whole.size(), f.records.size() - 1);
    EXPECT_EQ(entries((*o.inner)->index), whole);
    // Bytes from the start of the cut record to the end of the file count as the unindexed tail.
    EXPECT_EQ((*o.inner)->index.unindexed_tail, img.bytes.size() - img.record_offsets.back());
    EXPECT_EQ((*o.inner)->index_source, IndexSource::NoTrailer);
    // Unfinished however whole its last record: the header names no trailer.
    Opened complete = open_bytes(f.image().bytes);
    ASSERT_TRUE(complete.inner);
    EXPECT_EQ((*complete.inner)->index.unindexed_tail, 0u);
    EXPECT_EQ((*complete.inner)->index_source, IndexSource::NoTrailer);
}

TEST(FileOpen, HeaderOnlyFileHasNothingInIt) {
    testing::File f;
    // With no dictionary and no trailer, the file is its 56-byte header alone.
    f.dictionary.reset();
    f.trailer = false;
    const Buffer bytes = f.bytes();
    ASSERT_EQ(bytes.size(), 56u);
    Opened o = open_bytes(bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    EXPECT_TRUE((*o.inner)->index.records.empty());
    EXPECT_EQ((*o.inner)->index.total_events, 0u);
    EXPECT_TRUE((*o.inner)->dictionary->empty());
    EXPECT_TRUE((*o.inner)->tags->empty());
    EXPECT_TRUE((*o.inner)->configuration->empty());
}

struct BadHeader {
    const char* name;
    Buffer bytes;
    const char* message;
};

std::vector<BadHeader> bad_headers() {
    // Lays out a default file's bytes with one header field patched; nullptr leaves the header as
    // it is.
    auto header = [](std::function<void(RawFileHeader&)> patch) {
        testing::File f;
        f.patch = std::move(patch);
        return f.bytes();
    };
    Buffer short_file = header(nullptr);
    // One byte short of a file header.
    short_file.resize(55);
    return {
        {"TooSmall", short_file,
         "file \"mem.hipo\": file is too small: 55 bytes (need at least 56)"},
        {"Empty", {}, "file \"mem.hipo\": file is too small: 0 bytes (need at least 56)"},
        {"Identifier", header([](RawFileHeader& h) {
             // Changes only the identifier; the error reports the word read at offset 0 against
             // the expected one.
             h.identifier = {'H', 'I', 'P', 'P'};
         }),
         "file \"mem.hipo\": invalid HIPO magic at offset 0x0: got 0x50504948, expected "
         "0x4f504948"},
        {"Magic", header([](RawFileHeader& h) { h.magic = 0xC0DA0200; }),
         "file \"mem.hipo\": invalid HIPO magic at offset 0x1c: got 0xc0da0200, expected "
         "0xc0da0100"},
        {"Version7", header([](RawFileHeader& h) { h.version = 7; }),
         "file \"mem.hipo\": unsupported HIPO version: 7 (this build supports up to 6)"},
        {"Version0", header([](RawFileHeader& h) { h.version = 0; }),
         "file \"mem.hipo\": unsupported HIPO version: 0 (this build supports up to 6)"},
    };
}

class FileHeaderRefusal : public ::testing::TestWithParam<BadHeader> {};

// Every header refusal is wrapped with the quoted path and tagged ErrorKind::Path.
TEST_P(FileHeaderRefusal, FailsWrappedWithThePath) {
    Opened o = open_bytes(GetParam().bytes);
    ASSERT_FALSE(o.inner);
    EXPECT_EQ(o.inner.error().message(), GetParam().message);
    EXPECT_EQ(o.inner.error().kind(), ErrorKind::Path);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileHeaderRefusal, ::testing::ValuesIn(bad_headers()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileOpen, AcceptsEveryVersionFromOneToSixInEitherOrder) {
    for (const Endian order : {Endian::Little, Endian::Big}) {
        for (uint32_t version = 1; version <= 6; ++version) {
            testing::File f;
            f.order = order;
            f.header.version = version;
            Opened o = open_bytes(f.bytes());
            ASSERT_TRUE(o.inner) << version << ": " << o.inner.error().message();
            // The low byte of bit_info holds the version, in either byte order.
            EXPECT_EQ((*o.inner)->bit_info & 0xFF, version);
            EXPECT_EQ((*o.inner)->big_endian, order == Endian::Big);
        }
    }
}

TEST(FileOpen, GarbageShorterThanAHeaderEndsTheScanSilently) {
    testing::File f = standard_file();
    f.trailer = false;
    // 55 bytes cannot hold a record header, so the scan stops there and keeps the records before
    // it.
    f.tail = Buffer(55, 0xAB);
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    EXPECT_EQ(entries((*o.inner)->index), data_records(f, img));
}

TEST(FileOpen, GarbageOfAHeaderOrMoreFailsWithTheBadMagicOffset) {
    testing::File f = standard_file();
    f.trailer = false;
    // 56 bytes are enough to be parsed as a record header, so their magic is checked and refused.
    f.tail = Buffer(56, 0xAB);
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_FALSE(o.inner);
    // The magic word sits 28 bytes into a record header, the same 0x1c the file header error
    // reports, so the offset is garbage + 28.
    const uint64_t garbage = img.bytes.size() - 56;
    EXPECT_EQ(o.inner.error().message(),
              fmt::format("file \"mem.hipo\": invalid HIPO magic at offset {:#x}: got 0xabababab, "
                          "expected 0xc0da0100",
                          garbage + 28));
}

struct BadScan {
    const char* name;
    std::function<void(RawRecordHeader&)> patch;
    std::string reason;  // after "file "mem.hipo": ", with {} for the record's offset
};

class ScanRefusal : public ::testing::TestWithParam<BadScan> {};

// The second data record is broken; scanning reaches it because the file has no trailer.
TEST_P(ScanRefusal, FailsWrappedWithThePath) {
    testing::File f = standard_file();
    f.trailer = false;
    // Only the second data record's header is patched.
    f.records[1].patch = GetParam().patch;
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_FALSE(o.inner);
    // fmt::runtime is needed because the reason is a runtime string, not a compile-time format.
    EXPECT_EQ(o.inner.error().message(),
              "file \"mem.hipo\": " +
                  fmt::format(fmt::runtime(GetParam().reason), img.record_offsets[1]));
}

// The first two failures are reported as corrupt records; an unknown compression code gets its own
// message without that prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRefusal,
    ::testing::Values(
        BadScan{"EventsBeyondTheIndex", [](RawRecordHeader& h) { h.index_length = 4; },
                "corrupt record at offset {:#x}: record event_count exceeds what its index array "
                "can hold"},
        BadScan{"HeaderLongerThanRecord", [](RawRecordHeader& h) { h.header_length_words = 1000; },
                "corrupt record at offset {:#x}: record header_length exceeds record_length"},
        BadScan{"CompressionCode15", [](RawRecordHeader& h) { h.compression_code = 15; },
                "record at offset {:#x}: unknown compression type: 15"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileOpen, ScanReadErrorFailsWrappedWithThePath) {
    testing::File f = standard_file();
    f.trailer = false;
    const testing::FileImage img = f.image();
    auto file = std::make_shared<MemoryFile>(img.bytes);
    // The failure starts 3 bytes into the third data record's header, so reading that header fails
    // and the I/O error comes back wrapped with the path.
    file->fail_reads_at(img.record_offsets[2] + 3);
    auto inner = FileInner::open_reader("mem.hipo", file, file->size());
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message(), "file \"mem.hipo\": io error: injected read failure");
}

// Serves the same record header at every offset of a file as large as offsets go.
class EndlessRecords final : public ReadAt {
  public:
    explicit EndlessRecords(Buffer header) : header_(std::move(header)) {}
    // Copies the header into the start of the buffer whatever the offset, leaves any bytes past it
    // untouched, and always succeeds, so a scan never runs out of file.
    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t) const override {
        std::copy_n(header_.begin(), std::min(length, header_.size()), buffer);
        return {};
    }

  private:
    Buffer header_;
};

TEST(Scan, RecordLengthThatOverflowsTheOffsetIsRefused) {
    RawRecordHeader h;
    // The length field counts 4-byte words: 0x10000 words are 262144 bytes.
    h.record_length_words = 0x10000;
    const EndlessRecords file(h.bytes());
    // Starting 1000 bytes below the largest offset, adding 262144 would wrap around, so the scan
    // has to refuse the record rather than move on to a wrapped offset.
    const uint64_t start = std::numeric_limits<uint64_t>::max() - 1000;
    auto index = build_index_by_scanning(file, std::numeric_limits<uint64_t>::max(), start, 0);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), corrupt(start, "record length overflows file offset"));
}

// A record whose length field is 0 (with a header length of 0, so it parses) ends the scan.
TEST(FileOpen, ZeroLengthRecordStopsTheScan) {
    testing::File f = standard_file();
    f.trailer = false;
    // Zeroing the header length too keeps the header from being refused as longer than its record,
    // so the zero record length is what the scan meets.
    f.records[1].patch = [](RawRecordHeader& h) {
        h.record_length_words = 0;
        h.header_length_words = 0;
    };
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    IndexEntries expected = data_records(f, img);
    // Only the first data record, before the zeroed one, remains.
    expected.resize(1);
    EXPECT_EQ(entries((*o.inner)->index), expected);
}

// Scanning passes over records without events; the trailer keeps its rows with 0 entries.
TEST(FileOpen, RecordsWithoutEventsAreIndexedOnlyThroughTheTrailer) {
    testing::File f = standard_file();
    // An empty record inserted as the second data record.
    f.records.insert(f.records.begin() + 1, testing::Record{});
    const testing::FileImage with_trailer = f.image();
    Opened o = open_bytes(with_trailer.bytes);
    ASSERT_TRUE(o.inner);
    // The trailer lists it with 0 events, and it stays in the index.
    EXPECT_EQ(entries((*o.inner)->index), data_records(f, with_trailer));

    f.trailer = false;
    const testing::FileImage scanned = f.image();
    Opened s = open_bytes(scanned.bytes);
    ASSERT_TRUE(s.inner);
    IndexEntries expected = data_records(f, scanned);
    // A scan passes over it, so its entry is taken out of the expected index.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(entries((*s.inner)->index), expected);
}

// With a user header length of 0 data records start at the dictionary record, which holds
// events and is indexed like a data record; it still serves as the dictionary.
TEST(FileOpen, ZeroUserHeaderLengthScansFromTheDictionaryRecord) {
    testing::File f = standard_file();
    f.trailer = false;
    f.patch = [](RawFileHeader& h) { h.user_header_length = 0; };
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    const FileEventIndex& index = (*o.inner)->index;
    // The dictionary record plus the three data records.
    ASSERT_EQ(index.records.size(), 4u);
    EXPECT_EQ(index.records[0].offset, 56u);
    // The dictionary record's 5 events shift every data event by 5, so the total is 15 instead of
    // 10.
    EXPECT_EQ(index.records[0].event_count, 5u);
    EXPECT_EQ(index.records[1].offset, img.record_offsets[0]);
    EXPECT_EQ(index.records[1].first_event, 5u);
    EXPECT_EQ(index.total_events, 15u);
    // It is still read as the dictionary.
    EXPECT_EQ((*o.inner)->dictionary->size(), 2u);
}

// A dictionary record placed by a longer file header is read where the header says.
TEST(FileOpen, DictionaryRecordFollowsTheDeclaredHeaderLength) {
    testing::File f = standard_file();
    // 16 words give a 64-byte header, which moves the dictionary record to offset 64.
    f.header.header_length_words = 16;
    const testing::FileImage img = f.image();
    ASSERT_EQ(img.dictionary_offset, 64u);
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    EXPECT_EQ((*o.inner)->header_length, 64u);
    EXPECT_EQ((*o.inner)->dictionary->size(), 2u);
    EXPECT_EQ(entries((*o.inner)->index), data_records(f, img));
}

struct BrokenTrailer {
    const char* name;
    std::function<void(testing::File&)> breakage;
    const char* reason;
};

std::vector<BrokenTrailer> broken_trailers() {
    // Replaces the trailer record as a whole.
    auto override_with = [](testing::Record r) {
        return [r](testing::File& f) { f.trailer_override = r; };
    };
    // Patches the index rows before the trailer is written.
    auto rows = [](std::function<void(std::vector<IndexRow>&)> patch) {
        return [patch](testing::File& f) { f.patch_index = patch; };
    };
    // A 40-byte bank, not a whole number of 32-byte index rows.
    testing::Block forty{32111, 1};
    forty.data.emplace_back(Buffer(40, 0));
    // An index trailer with an empty event placed before it, so its index bank sits in the second
    // event, where it is not looked for.
    testing::Record bank_in_second_event = testing::trailer_record({});
    bank_in_second_event.events.insert(bank_in_second_event.events.begin(), testing::Event{});
    // Each row case breaks one rule: a negative field, a row reaching past the file, or rows out
    // of order or overlapping.
    return {
        {"NoEvent", override_with(testing::Record{}), "trailer record has no event"},
        {"OtherBank",
         override_with(
             testing::Record{{testing::Event{{bank(32111, 2, {std::vector<int64_t>{1}})}}}}),
         "trailer event missing file::index bank"},
        {"BankInSecondEvent", override_with(bank_in_second_event),
         "trailer event missing file::index bank"},
        {"Size40", override_with(testing::Record{{testing::Event{{forty}}}}),
         "trailer bank size is not a multiple of 32"},
        {"NegativePosition", rows([](auto& r) { r[1].position = -1; }),
         "trailer index row has a negative field"},
        {"NegativeLength", rows([](auto& r) { r[2].length = -1; }),
         "trailer index row has a negative field"},
        {"NegativeEntries", rows([](auto& r) { r[0].entries = -5; }),
         "trailer index row has a negative field"},
        {"PositionPastTheEnd", rows([](auto& r) { r[2].position = int64_t{1} << 40; }),
         "trailer index row position/length out of file bounds"},
        {"LengthPastTheEnd", rows([](auto& r) { r[2].length = 0x7FFFFFFF; }),
         "trailer index row position/length out of file bounds"},
        {"RowCopiedOverTheNext", rows([](auto& r) { r[1] = r[0]; }),
         "trailer index rows overlap or are out of order"},
        {"TwoRowsSwapped", rows([](auto& r) { std::swap(r[0], r[2]); }),
         "trailer index rows overlap or are out of order"},
        {"RowsOverlap", rows([](auto& r) { r[0].length += 4; }),
         "trailer index rows overlap or are out of order"},
    };
}

class TrailerRefusal : public ::testing::TestWithParam<BrokenTrailer> {};

TEST_P(TrailerRefusal, FailsAtTheTrailerAndOpeningFallsBackToScanning) {
    testing::File f = standard_file();
    // Applies one breakage before the file is laid out.
    GetParam().breakage(f);
    const testing::FileImage img = f.image();
    MemoryFile reader(img.bytes);
    // Reading the trailer directly must fail with the corrupt-record message at the trailer's
    // offset.
    auto index = read_trailer(reader, reader.size(), img.trailer_position, img.data_start);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), corrupt(img.trailer_position, GetParam().reason));

    // Opening the same bytes still succeeds by scanning and keeps the trailer's message in
    // trailer_fault.
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    EXPECT_EQ(entries((*o.inner)->index), data_records(f, img));
    EXPECT_EQ((*o.inner)->index_source, IndexSource::DamagedTrailer);
    EXPECT_EQ((*o.inner)->trailer_fault, corrupt(img.trailer_position, GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Reasons, TrailerRefusal, ::testing::ValuesIn(broken_trailers()),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows before the data records (another writer's row of its dictionary record) and rows of the
// trailer itself are passed over; the others tile the file from its first data record to the
// trailer.
TEST(Trailer, SkipsRowsBeforeTheDataAndAtTheTrailer) {
    testing::File f = standard_file();
    f.patch_index = [](std::vector<IndexRow>& rows) {
        // End of the last data row, which is where the trailer begins.
        const int64_t trailer = rows.back().position + rows.back().length;
        // A row at 56, before the first data record, like another writer's row for its dictionary
        // record.
        rows.insert(rows.begin(), IndexRow{56, 40, 9, 0, 0});
        // A row at the trailer's own position, placed second.
        rows.insert(rows.begin() + 2, IndexRow{trailer, 40, 9, 0, 0});
        // An all-zero row at the end.
        rows.push_back(IndexRow{0, 0, 0, 0, 0});
    };
    // data_start lets read_trailer tell rows before the first data record from the data rows.
    const testing::FileImage img = f.image();
    MemoryFile reader(img.bytes);
    auto trailer = read_trailer(reader, reader.size(), img.trailer_position, img.data_start);
    ASSERT_TRUE(trailer) << trailer.error().message();
    // All three extra rows are skipped, and only the data rows remain.
    EXPECT_EQ(entries(trailer->index), data_records(f, img));
    EXPECT_EQ(trailer->index.total_events, 10u);
    EXPECT_TRUE(trailer->tiled);
    // Nothing follows this trailer, so end equals the file size.
    EXPECT_EQ(trailer->end, img.bytes.size());
}

// Rows that leave gaps between the records they list are taken when a scan finds no more records
// with events than they list (a writer that leaves records without events out of its index); rows
// that lost a record (moved onto the dictionary record, the file's start or the trailer, or
// dropped) are a damaged trailer: the records come from a scan.
TEST(Trailer, GapsAreTakenOnlyWhenAScanFindsNoMoreRecords) {
    testing::File f = standard_file();
    // An empty record at position 1 whose row is then removed, so the rows leave a gap where it
    // lies.
    f.records.insert(f.records.begin() + 1, testing::Record{});
    f.patch_index = [](std::vector<IndexRow>& rows) { rows.erase(rows.begin() + 1); };
    const testing::FileImage sparse = f.image();
    Opened taken = open_bytes(sparse.bytes);
    ASSERT_TRUE(taken.inner) << taken.inner.error().message();
    IndexEntries with_events = data_records(f, sparse);
    with_events.erase(with_events.begin() + 1);
    // The trailer is taken as it stands, so the empty record is absent from the index.
    EXPECT_EQ(entries((*taken.inner)->index), with_events);
    EXPECT_EQ((*taken.inner)->index_source, IndexSource::Trailer);

    // Each loss moves row 1 onto the file start, onto the dictionary record at 56 or onto the
    // trailer, or drops a row that has events; every one must fall back to a scan.
    const std::function<void(std::vector<IndexRow>&, int64_t)> losses[] = {
        [](auto& rows, int64_t) { rows[1].position = 0; },
        [](auto& rows, int64_t) { rows[1].position = 56; },
        [](auto& rows, int64_t trailer) { rows[1].position = trailer; },
        [](auto& rows, int64_t) { rows.erase(rows.begin() + 1); },
        [](auto& rows, int64_t) { rows.pop_back(); },
    };
    for (size_t k = 0; k < std::size(losses); ++k) {
        testing::File lossy = standard_file();
        // The trailer's offset is the end of the last row, computed before the loss changes any
        // row.
        lossy.patch_index = [&](std::vector<IndexRow>& rows) {
            losses[k](rows, rows.back().position + rows.back().length);
        };
        const testing::FileImage img = lossy.image();
        Opened o = open_bytes(img.bytes);
        ASSERT_TRUE(o.inner) << k << ": " << o.inner.error().message();
        // The scan still finds every data record laid out.
        EXPECT_EQ(entries((*o.inner)->index), data_records(lossy, img)) << k;
        EXPECT_EQ((*o.inner)->index_source, IndexSource::DamagedTrailer) << k;
        // This fault carries no corrupt-record prefix, unlike the trailer refusals.
        EXPECT_EQ((*o.inner)->trailer_fault, "its rows leave out records the file holds") << k;
    }
}

// A row may end exactly at the end of the file, not one byte past it.
TEST(Trailer, RowBoundsAreCheckedAgainstTheFileSize) {
    for (const int32_t length : {8, 9}) {
        testing::File f = standard_file();
        // 8 trailing bytes for the extra row to point into.
        f.tail = Buffer(8, 0);
        f.patch_index = [length](std::vector<IndexRow>& rows) {
            // The trailer record: header, one index entry, event header, bank header, rows.
            const int64_t trailer = rows.back().position + rows.back().length;
            // n counts the row being added, since it is written into the trailer too.
            const auto n = static_cast<int64_t>(rows.size() + 1);
            // The row points just past the trailer record, at the 8 tail bytes: length 8 ends at
            // the file's last byte, 9 reaches one byte past it.
            rows.push_back(IndexRow{trailer + 56 + 4 + 16 + 8 + 32 * n, length, 1, 0, 0});
        };
        const testing::FileImage img = f.image();
        MemoryFile reader(img.bytes);
        auto index = read_trailer(reader, reader.size(), img.trailer_position, img.data_start);
        if (length == 8) {
            ASSERT_TRUE(index) << index.error().message();
            // The row is accepted, and its record sits at the last 8 bytes.
            EXPECT_EQ(index->index.records.back().offset, img.bytes.size() - 8);
        } else {
            ASSERT_FALSE(index);
            EXPECT_EQ(index.error().message(),
                      corrupt(img.trailer_position,
                              "trailer index row position/length out of file bounds"));
        }
    }
}

TEST(Trailer, FetchAndDecodeErrorsAreReturnedAsTheyAre) {
    testing::File f = standard_file();
    const testing::FileImage img = f.image();
    MemoryFile reader(img.bytes);
    // A trailer position 20 bytes before the end leaves no room for a 56-byte header.
    auto past = read_trailer(reader, reader.size(), img.bytes.size() - 20, img.data_start);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), corrupt(img.bytes.size() - 20, "record header past EOF"));

    // Codes 9 and 10 mark columnar records; the standard loader refuses them and names the parser
    // to use, and read_trailer returns that message unchanged.
    for (const auto& [code, layout] : {std::pair{9u, "by-bank"}, std::pair{10u, "per-column"}}) {
        f.trailer_override = testing::trailer_record({});
        f.trailer_override->patch = [code](RawRecordHeader& h) { h.compression_code = code; };
        const testing::FileImage columnar = f.image();
        MemoryFile columnar_reader(columnar.bytes);
        auto refused = read_trailer(columnar_reader, columnar_reader.size(),
                                    columnar.trailer_position, columnar.data_start);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().message(),
            fmt::format("corrupt record at offset 0x0: Record::load on {} record; use {}", layout,
                        code == 9 ? "ByBankRecord::parse" : "PerColumnRecord::parse"));
    }
}

// A file cut short after its writer finished: the trailer position in the header tells how long
// the file was. The records it still holds whole are read, found by a scan, and opening says why:
// the file ends before its trailer, or the trailer itself is cut. A file that never had a trailer
// (a killed writer's) is scanned for what it holds.
struct Cut {
    const char* name;
    // Whether the file was finished, that is, written with a trailer, before the cut.
    bool finished;
    // The bytes kept of the laid-out file.
    uint64_t (*keep)(const testing::FileImage&);
    // The trailer position the header gives instead of the true one; 0 for the true one.
    uint64_t claimed_trailer;
    IndexSource source;
};

// Cuts inside or between data records, or at the trailer's start, leave the trailer missing
// (CutShort); cuts inside the trailer leave it present but unreadable (DamagedTrailer).
const Cut kCuts[] = {
    {"InsideTheFirstDataRecord", true, [](const auto& img) { return img.record_offsets[0] + 100; },
     0, IndexSource::CutShort},
    {"InsideTheLastDataRecord", true, [](const auto& img) { return img.record_offsets[2] + 60; }, 0,
     IndexSource::CutShort},
    {"BetweenTwoDataRecords", true, [](const auto& img) { return img.record_offsets[2]; }, 0,
     IndexSource::CutShort},
    {"WhereTheTrailerBegins", true, [](const auto& img) { return img.trailer_position; }, 0,
     IndexSource::CutShort},
    {"WholeFileWithTheTrailerPastTheEnd", true,
     [](const auto& img) { return uint64_t{img.bytes.size()}; }, uint64_t{1} << 30,
     IndexSource::CutShort},
    {"InsideTheTrailerHeader", true, [](const auto& img) { return img.trailer_position + 20; }, 0,
     IndexSource::DamagedTrailer},
    {"InsideTheTrailerRecord", true, [](const auto& img) { return img.trailer_position + 60; }, 0,
     IndexSource::DamagedTrailer},
    {"UnfinishedInsideTheLastDataRecord", false,
     [](const auto& img) { return uint64_t{img.bytes.size()} - 10; }, 0, IndexSource::NoTrailer},
};

class CutFile : public ::testing::TestWithParam<Cut> {};

TEST_P(CutFile, ReadsTheRecordsItStillHoldsWhole) {
    const Cut& cut = GetParam();
    testing::File f = standard_file();
    f.trailer = cut.finished;
    // The header is patched only when a different trailer position is given.
    if (cut.claimed_trailer != 0) {
        f.patch = [&cut](RawFileHeader& h) { h.trailer_position = cut.claimed_trailer; };
    }
    const testing::FileImage img = f.image();
    const uint64_t kept = cut.keep(img);
    // Only the first kept bytes of the complete image are opened.
    Opened o = open_bytes(Buffer(img.bytes.begin(), img.bytes.begin() + kept));
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    // Expected records are those that end within the kept bytes.
    const IndexEntries whole = data_records(f, img, kept);
    EXPECT_EQ(entries((*o.inner)->index), whole);
    EXPECT_EQ((*o.inner)->index_source, cut.source);
    // Bytes from the first record cut, or from a cut trailer, are not read.
    uint64_t whole_end = kept;
    // The tail starts at the first record not kept whole; when every record is whole, at the cut
    // itself.
    if (whole.size() < f.records.size()) whole_end = img.record_offsets[whole.size()];
    // A finished file cut before its end also stops at the trailer start. InsideTheTrailerHeader
    // keeps every data record whole, so whole_end becomes the trailer position and the tail is 20
    // bytes; BetweenTwoDataRecords gives whole_end equal to the cut and a tail of 0.
    if (cut.finished && kept < img.bytes.size()) {
        whole_end = std::min(whole_end, img.trailer_position);
    }
    // InsideTheLastDataRecord gives a 60-byte tail, the part of the third record that was kept.
    EXPECT_EQ((*o.inner)->index.unindexed_tail, kept - std::min(kept, whole_end));
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutFile, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes after the trailer are not read, and counted: another file appended to this one, as `cat`
// joins files, is told apart from other bytes.
TEST(FileOpen, BytesAfterTheTrailerAreCounted) {
    testing::File f = standard_file();
    const Buffer other = f.bytes();
    // A tail of 100 arbitrary bytes, then a whole copy of the same file: both are counted in full,
    // and only the copy is flagged as a file.
    for (const auto& [tail, is_file] : {std::pair{Buffer(100, 7), false}, std::pair{other, true}}) {
        f.tail = tail;
        const testing::FileImage img = f.image();
        Opened o = open_bytes(img.bytes);
        ASSERT_TRUE(o.inner) << o.inner.error().message();
        EXPECT_EQ(entries((*o.inner)->index), data_records(f, img));
        EXPECT_EQ((*o.inner)->index_source, IndexSource::Trailer);
        EXPECT_EQ((*o.inner)->index.unindexed_tail, tail.size());
        EXPECT_EQ((*o.inner)->tail_is_file, is_file);
    }
}

// A scan that reaches the trailer record, because the header gives no trailer position or a wrong
// one, knows it by its index bank, compressed or not, and leaves it out of the index; a data record
// of one event is still data.
struct StrayTrailer {
    const char* name;
    Endian order;
    // The trailer position the header gives, from the laid-out file.
    uint64_t (*claimed)(const testing::FileImage&);
    // When true, a one-event data record is appended after the others.
    bool one_event_record = false;
    // The trailer's compression code, which other writers set.
    uint32_t trailer_code = 0;
};

// Each case leaves the scan to meet the trailer: no position, or one inside a data record or
// inside the trailer, in both byte orders and with compressed trailers.
const StrayTrailer kStrayTrailers[] = {
    {"NoPosition", Endian::Little, [](const auto&) { return uint64_t{0}; }},
    {"NoPositionBigEndian", Endian::Big, [](const auto&) { return uint64_t{0}; }},
    {"InsideADataRecord", Endian::Little,
     [](const auto& img) { return img.record_offsets[1] + 8; }},
    {"InsideTheTrailer", Endian::Little, [](const auto& img) { return img.trailer_position + 4; }},
    {"NoPositionAfterARecordOfOneEvent", Endian::Little, [](const auto&) { return uint64_t{0}; },
     true},
    {"NoPositionLz4Trailer", Endian::Little, [](const auto&) { return uint64_t{0}; }, false, 1},
    {"NoPositionLz4TrailerBigEndian", Endian::Big, [](const auto&) { return uint64_t{0}; }, false,
     1},
    {"NoPositionLz4HcTrailer", Endian::Little, [](const auto&) { return uint64_t{0}; }, false, 2},
    {"NoPositionGzipTrailer", Endian::Little, [](const auto&) { return uint64_t{0}; }, false, 3},
    {"InsideALz4Trailer", Endian::Little, [](const auto& img) { return img.trailer_position + 4; },
     false, 1},
    {"NoPositionLz4TrailerAfterALz4RecordOfOneEvent", Endian::Little,
     [](const auto&) { return uint64_t{0}; }, true, 1},
};

class StrayTrailerScan : public ::testing::TestWithParam<StrayTrailer> {};

TEST_P(StrayTrailerScan, LeavesTheTrailerRecordOut) {
    const StrayTrailer& c = GetParam();
    testing::File f = standard_file(c.order);
    f.trailer_code = c.trailer_code;
    // A one-event record compressed as the trailer is, whose event is as long as an index event.
    if (c.one_event_record) {
        // One bank of four int64 values.
        const testing::Event one(std::vector{bank(200, 1, {std::vector<int64_t>{1, 2, 3, 4}})});
        f.records.emplace_back(std::vector{one}, c.trailer_code);
    }
    // The claimed position comes from an image laid out before the patch; the patch changes only
    // header fields, so the record offsets still hold.
    const uint64_t claimed = c.claimed(f.image());
    f.patch = [claimed](RawFileHeader& h) {
        h.trailer_position = claimed;
        // The trailer flag follows the claim, so a claim of 0 also declares that there is no
        // trailer.
        h.trailer = claimed != 0;
    };
    const testing::FileImage img = f.image();
    Opened o = open_bytes(img.bytes);
    ASSERT_TRUE(o.inner) << o.inner.error().message();
    EXPECT_EQ(entries((*o.inner)->index), data_records(f, img));
    // The appended one-event record counts as data, making 11 events, while the trailer adds none.
    EXPECT_EQ((*o.inner)->index.total_events, c.one_event_record ? 11u : 10u);
}

INSTANTIATE_TEST_SUITE_P(Positions, StrayTrailerScan, ::testing::ValuesIn(kStrayTrailers),
                         [](const auto& info) { return std::string(info.param.name); });

// A broken dictionary record never stops a file from opening: the metadata stays empty.
TEST(FileOpen, CorruptDictionaryRecordLeavesEmptyMetadata) {
    // Each case damages only the dictionary record: bad magic, a length past the file, a code that
    // does not decode, columnar codes over a standard payload, or event lengths past the payload.
    const std::vector<std::pair<const char*, std::function<void(testing::File&)>>> cases = {
        {"bad magic",
         [](testing::File& f) { f.dictionary->patch = [](RawRecordHeader& h) { h.magic = 1; }; }},
        {"past the end of the file",
         [](testing::File& f) {
             // 2^24 words run far past the end of the file.
             f.dictionary->patch = [](RawRecordHeader& h) { h.record_length_words = 1 << 24; };
             f.trailer = false;
         }},
        {"undecodable",
         [](testing::File& f) {
             f.dictionary->patch = [](RawRecordHeader& h) { h.compression_code = 3; };
         }},
        {"by-bank code",
         [](testing::File& f) {
             f.dictionary->patch = [](RawRecordHeader& h) { h.compression_code = 13; };
         }},
        {"per-column code over a standard payload",
         [](testing::File& f) {
             f.dictionary->patch = [](RawRecordHeader& h) { h.compression_code = 7; };
         }},
        {"events past the payload",
         [](testing::File& f) { f.dictionary->lengths = std::vector<uint32_t>(5, 4000); }},
    };
    for (const auto& [name, breakage] : cases) {
        testing::File f = standard_file();
        breakage(f);
        const testing::FileImage img = f.image();
        Opened o = open_bytes(img.bytes);
        ASSERT_TRUE(o.inner) << name << ": " << o.inner.error().message();
        EXPECT_TRUE((*o.inner)->dictionary->empty()) << name;
        EXPECT_TRUE((*o.inner)->tags->empty()) << name;
        EXPECT_TRUE((*o.inner)->configuration->empty()) << name;
        // With the dictionary empty, requiring a schema fails with the not-found message.
        auto hits = (*o.inner)->dictionary->require("hits");
        ASSERT_FALSE(hits);
        EXPECT_EQ(hits.error().message(), "schema \"hits\" not found in dictionary");
        // The data index is unaffected by the broken dictionary.
        EXPECT_EQ(entries((*o.inner)->index), data_records(f, img)) << name;
    }
}

TEST(FileOpen, BigEndianFileReadsLikeItsLittleEndianTwin) {
    const testing::File le_file = standard_file(Endian::Little);
    const testing::File be_file = standard_file(Endian::Big);
    Opened le = open_bytes(le_file.bytes());
    Opened be = open_bytes(be_file.bytes());
    ASSERT_TRUE(le.inner);
    ASSERT_TRUE(be.inner) << be.inner.error().message();
    const FileInner& l = **le.inner;
    const FileInner& b = **be.inner;
    EXPECT_TRUE(b.big_endian);
    // The index came from the trailer: no record header was scanned.
    EXPECT_EQ(be.file->reads().size(), 5u);
    // Header fields compare equal once both byte orders are read.
    EXPECT_EQ(std::tuple(b.file_number, b.header_length, b.record_count, b.index_length, b.bit_info,
                         b.user_header_length, b.user_register, b.user_int_1, b.user_int_2),
              std::tuple(l.file_number, l.header_length, l.record_count, l.index_length, l.bit_info,
                         l.user_header_length, l.user_register, l.user_int_1, l.user_int_2));
    EXPECT_EQ(std::vector(b.dictionary->begin(), b.dictionary->end()),
              std::vector(l.dictionary->begin(), l.dictionary->end()));
    EXPECT_EQ(*b.tags, *l.tags);
    EXPECT_EQ(b.configuration->entries(), l.configuration->entries());
    ASSERT_EQ(b.index.records.size(), l.index.records.size());
    EXPECT_EQ(b.index.total_events, l.index.total_events);

    // Every record decodes to the little-endian twin's event bytes.
    for (size_t r = 0; r < b.index.records.size(); ++r) {
        EXPECT_EQ(b.index.records[r].first_event, l.index.records[r].first_event);
        Record records[2];
        const FileInner* inners[2] = {&l, &b};
        for (int k = 0; k < 2; ++k) {
            ByteBuffer raw;
            const FileInner& inner = *inners[k];
            auto header = read_record_into(*inner.reader, inner.file_size,
                                           inner.index.records[r].offset, raw);
            ASSERT_TRUE(header) << header.error().message();
            ASSERT_TRUE(records[k].load_with_header(raw, *header, inner.dictionary.get()));
        }
        // Event offsets and payload bytes must match byte for byte, so each decoded record holds
        // the same events as its twin.
        EXPECT_EQ(records[1].offsets, records[0].offsets);
        EXPECT_EQ(records[1].payload, records[0].payload) << "record " << r;
    }
}

TEST(FileOpen, OpensAPathOnDiskAndWrapsItsErrors) {
    testing::ScratchDir dir;
    const testing::FileImage img = standard_file().image();
    // Written into a scratch directory and opened through FileInner::open by path.
    const auto path = dir.write("run.hipo", img.bytes);
    auto inner = FileInner::open(path);
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_EQ((*inner)->path, path);
    EXPECT_EQ((*inner)->file_size, img.bytes.size());
    EXPECT_EQ((*inner)->index.total_events, 10u);

    const auto missing = dir.path() / "missing.hipo";
    auto refused = FileInner::open(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Path);
    // The path wrapper sits around an Io error, which without_paths() exposes.
    EXPECT_EQ(refused.error().without_paths().kind(), ErrorKind::Io);
    EXPECT_TRUE(
        refused.error().message().starts_with("file " + quote_path(missing) + ": io error: "))
        << refused.error().message();

    // Opening a directory fails too, with the quoted path as prefix; the inner cause is not
    // checked.
    auto directory = FileInner::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_TRUE(directory.error().message().starts_with("file " + quote_path(dir.path()) + ": "));
}

// Every prefix of a file and every single corrupted byte: opening succeeds or fails with an
// error, never reads out of bounds.
TEST(FileOpen, TruncatedAndCorruptedFilesNeverCrash) {
    for (const bool trailer : {true, false}) {
        testing::File f = standard_file();
        f.trailer = trailer;
        const Buffer good = f.bytes();
        for (size_t n = 0; n < good.size(); ++n) {
            // Every prefix, from 0 bytes up to one byte short of the whole file, is opened.
            Opened o = open_bytes(Buffer(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)));
            // Under 56 bytes there is no file header, so opening must fail; longer prefixes may
            // open or fail.
            if (n < 56) {
                EXPECT_FALSE(o.inner);
            }
        }
        for (size_t i = 0; i < good.size(); ++i) {
            Buffer bytes = good;
            // Inverts every bit of one byte at a time.
            bytes[i] ^= 0xFF;
            Opened o = open_bytes(bytes);
            if (!o.inner) continue;
            // Any file that still opens must list records only at offsets within its bytes.
            for (const IndexedRecord& r : (*o.inner)->index.records) {
                EXPECT_LE(r.offset, bytes.size());
            }
        }
    }
}

}  // namespace
}  // namespace brevla

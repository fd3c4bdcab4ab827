// Files written by other HIPO implementations: their headers, dictionaries, configuration and
// every value of their banks, as documented with the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "event/event.hpp"
#include "read/inner.hpp"
#include "support/memory_file.hpp"
#include "wire/record.hpp"

namespace brevla {
namespace {

// Directory of sample files, fixed at build time by the BREVLA_SAMPLES_DIR macro; samples are
// opened from disk by path.
const std::string kSamples = BREVLA_SAMPLES_DIR;

// The schemas the samples' dictionaries must hold, compared in order with what each file declares.
constexpr const char* kEventSchema =
    "{bench::event/200/1}{run/I,evnum/L,nhits/S,ntracks/B,weight/F,beam/D}";
constexpr const char* kHitsSchema =
    "{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D,mask/L}";
constexpr const char* kTracksSchema = "{bench::tracks/200/3}{pid/I,charge/B,px/F,py/F,pz/F,chi2/D}";

// Returns null after recording the failure, so callers ASSERT on the pointer before using it.
std::shared_ptr<const FileInner> open_sample(const std::string& name) {
    auto inner = FileInner::open(kSamples + "/" + name);
    EXPECT_TRUE(inner) << inner.error().message();
    return inner ? *inner : nullptr;
}

// Dereferences each parse result unchecked, so every text passed must be a valid schema.
std::vector<Schema> schemas(std::initializer_list<const char*> texts) {
    std::vector<Schema> out;
    for (const char* t : texts)
        out.push_back(*Schema::parse_text(t));
    return out;
}

// Reads column values of one bank by its schema: rows = size / row size, column-major.
class BankView {
  public:
    // rows_ is the bank size divided by the row size; a remainder means a partial row and is
    // reported with the schema name. schema_ is held by reference, so the schema must outlive the
    // view.
    BankView(const Structure& s, const Schema& schema)
        : data_(s.data), schema_(schema), rows_(s.data.size() / schema.row_size()) {
        EXPECT_EQ(s.data.size() % schema.row_size(), 0u) << schema.name();
    }
    size_t rows() const { return rows_; }
    template <typename T>
    T get(const char* column, size_t row) const {
        const SchemaEntry& c = schema_.entry(*schema_.find_column(column));
        // T must have exactly the column's width, so each call picks T to match the schema's
        // column type.
        EXPECT_EQ(c.width(), sizeof(T)) << column;
        T v;
        std::memcpy(&v, data_.data() + rows_ * c.offset + row * sizeof(T), sizeof(T));
        return v;
    }

  private:
    Bytes data_;
    const Schema& schema_;
    size_t rows_;
};

// The one data record of a sample, decoded.
Record data_record(const FileInner& inner) {
    EXPECT_EQ(inner.index.records.size(), 1u);
    ByteBuffer raw;
    auto header =
        read_record_into(*inner.reader, inner.file_size, inner.index.records[0].offset, raw);
    EXPECT_TRUE(header) << header.error().message();
    Record record;
    auto status = record.load_with_header(raw, *header, inner.dictionary.get());
    EXPECT_TRUE(status) << status.error().message();
    return record;
}

// Documented hit count per event, from 1 to 13: e = 2 gives 1 + 14 % 13 = 2.
int n_hits(uint64_t e) {
    return static_cast<int>(1 + (7 * e) % 13);
}
// Tracks per event cycle through 0, 1, 2 and 3; at 0 the event carries no tracks bank.
int n_tracks(uint64_t e) {
    return static_cast<int>(e % 4);
}

// Accumulated over a whole file so a test can compare the totals with documented values.
struct HitTotals {
    size_t rows = 0;
    double energy = 0;
};

// Checks every documented value of every event and adds up the hits.
void check_bench_events(const FileInner& inner, bool with_event_bank, HitTotals& totals) {
    const Record record = data_record(inner);
    const Dict& d = *inner.dictionary;
    for (uint32_t i = 0; i < record.event_count(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const uint64_t e = i;
        const Bytes event = record.event(i);
        EXPECT_EQ(event_tag(event), 0u);
        std::vector<uint8_t> items;
        // Every structure belongs to group 200. Items are collected in event order and must be
        // event (1) when present, then hits (2), then tracks (3) only when n_tracks is nonzero.
        for (const Structure& s : StructureIter(event)) {
            EXPECT_EQ(s.group, 200);
            items.push_back(s.item);
        }
        std::vector<uint8_t> expected_items;
        if (with_event_bank) expected_items.push_back(1);
        expected_items.push_back(2);
        if (n_tracks(e) > 0) expected_items.push_back(3);
        EXPECT_EQ(items, expected_items);

        const auto hits = find_structure(event, 200, 2);
        ASSERT_TRUE(hits);
        const BankView h(*hits, *d.get("bench::hits"));
        ASSERT_EQ(h.rows(), static_cast<size_t>(n_hits(e)));
        for (size_t r = 0; r < h.rows(); ++r) {
            EXPECT_EQ(h.get<int32_t>("id", r), static_cast<int32_t>(100 * e + r));
            // The cast to int8 checks the wrap of the stored values: e + r = 0 gives -128 and e +
            // r = 255 gives 127.
            EXPECT_EQ(h.get<int8_t>("sector", r), static_cast<int8_t>((e + r) % 256 - 128));
            EXPECT_EQ(h.get<int16_t>("layer", r),
                      static_cast<int16_t>((31 * e + 17 * r) % 65536 - 32768));
            EXPECT_EQ(h.get<float>("energy", r), static_cast<float>(0.25 * e + r));
            EXPECT_EQ(h.get<double>("time", r), 0.5 * e + 0.125 * r);
            // Event number in the high 32 bits, row in the low ones: e = 3, r = 1 gives
            // 0x300000001.
            EXPECT_EQ(h.get<int64_t>("mask", r), static_cast<int64_t>((e << 32) + r));
            // Float energies are summed in a double, and the file total is then compared exactly.
            totals.energy += h.get<float>("energy", r);
        }
        totals.rows += h.rows();

        // Whether the tracks bank is missing was already checked through the items; only a present
        // bank is read here.
        if (const auto tracks = find_structure(event, 200, 3)) {
            const BankView t(*tracks, *d.get("bench::tracks"));
            ASSERT_EQ(t.rows(), static_cast<size_t>(n_tracks(e)));
            for (size_t r = 0; r < t.rows(); ++r) {
                EXPECT_EQ(t.get<int32_t>("pid", r), static_cast<int32_t>(e % 1000) - 500 + r);
                EXPECT_EQ(t.get<int8_t>("charge", r), r % 2 == 0 ? -1 : 1);
                EXPECT_EQ(t.get<float>("px", r), static_cast<float>(r + 0.5));
                EXPECT_EQ(t.get<float>("py", r), static_cast<float>(-0.25 * (e % 100)));
                EXPECT_EQ(t.get<float>("pz", r), static_cast<float>(0.125 * e));
                EXPECT_EQ(t.get<double>("chi2", r), e / 8.0 + r);
            }
        }
        // One-row event bank whose nhits and ntracks repeat the row counts of the other two banks.
        if (with_event_bank) {
            const auto ev = find_structure(event, 200, 1);
            ASSERT_TRUE(ev);
            const BankView b(*ev, *d.get("bench::event"));
            ASSERT_EQ(b.rows(), 1u);
            EXPECT_EQ(b.get<int32_t>("run", 0), 4242);
            EXPECT_EQ(b.get<int64_t>("evnum", 0), static_cast<int64_t>(1000000000000 + e));
            EXPECT_EQ(b.get<int16_t>("nhits", 0), n_hits(e));
            EXPECT_EQ(b.get<int8_t>("ntracks", 0), n_tracks(e));
            EXPECT_EQ(b.get<float>("weight", 0), static_cast<float>(0.5 * e));
            EXPECT_EQ(b.get<double>("beam", 0), 0.0625 * e);
        }
    }
}

TEST(Samples, Plain3BanksHoldsTheDocumentedEvents) {
    const auto inner = open_sample("plain_3banks.hipo");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->index.total_events, 1000u);
    EXPECT_EQ(std::vector(inner->dictionary->begin(), inner->dictionary->end()),
              schemas({kEventSchema, kHitsSchema, kTracksSchema}));
    EXPECT_TRUE(inner->configuration->empty());
    EXPECT_TRUE(inner->tags->empty());
    // A little-endian file with a trailer record.
    EXPECT_FALSE(inner->big_endian);
    EXPECT_NE(inner->trailer_position, 0u);
    HitTotals totals;
    check_bench_events(*inner, true, totals);
    // 7000 hit rows over 1000 events and the summed energy, as documented with the sample.
    EXPECT_EQ(totals.rows, 7000u);
    EXPECT_EQ(totals.energy, 903883.75);
}

TEST(Samples, Bench2BanksSmallHasOnlyHitsAndTracks) {
    const auto inner = open_sample("bench_2banks_small.hipo");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->index.total_events, 2000u);
    EXPECT_EQ(std::vector(inner->dictionary->begin(), inner->dictionary->end()),
              schemas({kHitsSchema, kTracksSchema}));
    HitTotals totals;
    // Only per-event values are checked; this file's totals are not compared.
    check_bench_events(*inner, false, totals);
}

TEST(Samples, UserConfigCarriesTwoConfigurationEntries) {
    const auto inner = open_sample("user_config.hipo");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->index.total_events, 200u);
    EXPECT_EQ(inner->dictionary->size(), 3u);
    // Two entries in file order; the first value stays as raw JSON text and is not parsed.
    EXPECT_EQ(inner->configuration->entries(),
              (std::vector<ConfigStore::Entry>{
                  {"peer::generator", R"({"program":"hipo_peer","version":1})"},
                  {"peer::note", "user config sample"}}));
    HitTotals totals;
    check_bench_events(*inner, true, totals);
}

TEST(Samples, JavaCompositeHasFourCompositeEventsAndNoSchemas) {
    const auto inner = open_sample("java_composite.hipo");
    ASSERT_TRUE(inner);
    // 752 bytes in all, with no schemas, so its bank is checked only through raw structure fields.
    EXPECT_EQ(inner->file_size, 752u);
    EXPECT_TRUE(inner->dictionary->empty());
    EXPECT_EQ(inner->index.total_events, 4u);
    EXPECT_EQ(inner->bit_info >> 28, 5u);
    const Record record = data_record(*inner);
    EXPECT_EQ(record.header.record_number, 1u);
    // Its one data record is numbered 1 and compressed with code 1.
    EXPECT_EQ(record.header.compression_code, 1u);
    ASSERT_EQ(record.event_count(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        const Bytes event = record.event(i);
        EXPECT_EQ(std::string(event.begin(), event.begin() + 4), "EV5b");
        std::vector<Structure> found;
        for (const Structure& s : StructureIter(event))
            found.push_back(s);
        ASSERT_EQ(found.size(), 1u) << "event " << i;
        EXPECT_EQ(found[0].group, 32100);
        EXPECT_EQ(found[0].item, 1);
        EXPECT_EQ(found[0].type, 10);
        EXPECT_EQ(found[0].format_length, 4);
        EXPECT_EQ(std::string(found[0].data.begin(), found[0].data.begin() + 4), "3b2f");
        // Four format bytes plus 11 bytes times 15 for event 0 and times 11 for the others: 169
        // and 125.
        EXPECT_EQ(found[0].data_size, 4u + 11 * (i == 0 ? 15 : 11));
    }
}

// Opening reads the file header, the dictionary record and the trailer, never the data record.
TEST(Samples, OpeningNeverReadsTheDataRecord) {
    for (const char* name : {"plain_3banks.hipo", "bench_2banks_small.hipo", "user_config.hipo",
                             "java_composite.hipo"}) {
        // Each sample is read into memory so that every read FileInner makes is logged with its
        // offset and length.
        std::ifstream in(kSamples + "/" + name, std::ios::binary);
        const testing::Buffer bytes{std::istreambuf_iterator<char>(in), {}};
        auto file = std::make_shared<testing::MemoryFile>(bytes);
        auto inner = FileInner::open_reader(name, file, file->size());
        ASSERT_TRUE(inner) << inner.error().message();
        const IndexedRecord& data = (*inner)->index.records.at(0);
        for (const testing::MemoryFile::Read& r : file->reads()) {
            // Each logged read must lie wholly before or wholly after the data record's byte
            // range.
            EXPECT_TRUE(r.offset + r.length <= data.offset || r.offset >= data.offset + data.length)
                << name << ": read of " << r.length << " bytes at " << r.offset;
        }
        // Five reads: the file header, the dictionary header, the whole dictionary record, the
        // trailer header and the whole trailer record.
        EXPECT_EQ(file->reads().size(), 5u) << name;
        // Everything but the data record, plus the headers of dictionary and trailer read first.
        EXPECT_EQ(file->bytes_read(), bytes.size() - data.length + 2 * 56) << name;
    }
}

}  // namespace
}  // namespace brevla

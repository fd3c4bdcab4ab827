// A sample written by another implementation against its twin laid out big-endian by our own
// fixture builder from the sample's documented formulas: every reader gives identical results.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "read/chain.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

const std::string kSample = std::string(BREVLA_SAMPLES_DIR) + "/bench_2banks_small.hipo";
constexpr int kEvents = 2000;

// The sample's event e, as its README gives every value.
testing::Event sample_event(int64_t e) {
    std::vector<testing::Block> blocks;
    // Hit counts cycle through 1 to 13: e = 0 gives 1 hit, e = 2 gives 1 + 14 % 13 = 2.
    const int hits = 1 + static_cast<int>((7 * e) % 13);
    std::vector<int32_t> id;
    std::vector<int8_t> sector;
    std::vector<int16_t> layer;
    std::vector<float> energy;
    std::vector<double> time;
    std::vector<int64_t> mask;
    for (int r = 0; r < hits; ++r) {
        id.push_back(static_cast<int32_t>(100 * e + r));
        // Shifting by 128 keeps sectors within int8: e = 0, r = 0 gives -128.
        sector.push_back(static_cast<int8_t>((e + r) % 256 - 128));
        // Likewise for int16: layers span -32768 to 32767.
        layer.push_back(static_cast<int16_t>((31 * e + 17 * r) % 65536 - 32768));
        energy.push_back(static_cast<float>(0.25 * static_cast<double>(e) + r));
        time.push_back(0.5 * static_cast<double>(e) + 0.125 * r);
        // The event number goes in the upper 32 bits of the mask and the row in the lower ones.
        mask.push_back(e * (int64_t{1} << 32) + r);
    }
    // Group 200, item 2, with the columns in the order of the "bench::hits" schema in the
    // dictionary below.
    blocks.push_back(testing::bank(200, 2, {id, sector, layer, energy, time, mask}));
    // Events with e % 4 == 0 (0, 4, 8, ...) carry no tracks bank at all, so readers must handle a
    // bank missing from some events.
    if (const int tracks = static_cast<int>(e % 4); tracks > 0) {
        std::vector<int32_t> pid;
        std::vector<int8_t> charge;
        std::vector<float> px, py, pz;
        std::vector<double> chi2;
        for (int r = 0; r < tracks; ++r) {
            pid.push_back(static_cast<int32_t>(e % 1000 - 500 + r));
            // Charges alternate -1, +1, -1 by row.
            charge.push_back(r % 2 == 0 ? -1 : 1);
            px.push_back(static_cast<float>(r + 0.5));
            py.push_back(static_cast<float>(-0.25 * static_cast<double>(e % 100)));
            pz.push_back(static_cast<float>(0.125 * static_cast<double>(e)));
            chi2.push_back(static_cast<double>(e) / 8 + r);
        }
        blocks.push_back(testing::bank(200, 3, {pid, charge, px, py, pz, chi2}));
    }
    return testing::Event(std::move(blocks));
}

TEST(SampleTwin, BigEndianTwinReadsLikeTheSample) {
    testing::File twin;
    twin.order = testing::Endian::Big;
    twin.dictionary = testing::dictionary_record(
        {"{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D,mask/L}",
         "{bench::tracks/200/3}{pid/I,charge/B,px/F,py/F,pz/F,chi2/D}"});
    // Three LZ4 records, so that entries cross records.
    for (int first = 0; first < kEvents; first += 700) {
        std::vector<testing::Event> events;
        for (int e = first; e < std::min(kEvents, first + 700); ++e)
            events.push_back(sample_event(e));
        // The code 1 marks each record as LZ4-compressed. The records hold events 0-699, 700-1399
        // and 1400-1999.
        twin.records.emplace_back(std::move(events), 1);
    }
    const testing::ScratchDir dir;
    auto sample = Chain::from_paths(std::vector<std::filesystem::path>{kSample});
    ASSERT_TRUE(sample) << sample.error().message();
    auto big = Chain::from_paths(std::vector{dir.write("twin_be.hipo", twin.bytes())});
    ASSERT_TRUE(big) << big.error().message();
    // The reader must have detected the twin's byte order from the file itself.
    ASSERT_TRUE(big->files()[0]->big_endian);
    ASSERT_EQ(big->event_count(), sample->event_count());

    // The column lists are empty, and the comparison below expects all six columns of each bank
    // back.
    const Selection all = {{"bench::hits", {}}, {"bench::tracks", {}}};
    const auto same = [](const Result<ColumnarResult>& a, const Result<ColumnarResult>& b) {
        ASSERT_TRUE(a) << a.error().message();
        ASSERT_TRUE(b) << b.error().message();
        ASSERT_EQ(a->size(), b->size());
        for (size_t p = 0; p < a->size(); ++p) {
            EXPECT_EQ((*a)[p].row_offsets, (*b)[p].row_offsets) << (*a)[p].name;
            ASSERT_EQ((*a)[p].columns.size(), 6u);
            for (size_t k = 0; k < 6; ++k) {
                // Raw column bytes are compared, so floats and doubles must match bit for bit, not
                // just by value.
                EXPECT_EQ((*a)[p].columns[k].data.bytes, (*b)[p].columns[k].data.bytes)
                    << (*a)[p].name << "/" << (*a)[p].columns[k].name;
            }
        }
    };
    same(sample->read_columns(all, std::nullopt, 0), big->read_columns(all, std::nullopt, 0));
    // The range 650-1450 crosses both record boundaries of the twin, at 700 and 1400.
    same(sample->read_columns(all, EventRange{650, 1450}, 1),
         big->read_columns(all, EventRange{650, 1450}, 1));
    // The entries are unsorted, repeat 3, and include 5000, past the 2000 events. Both readers
    // must give the same result, which the comparison requires to be a success.
    const std::vector<uint64_t> entries = {1999, 3, 701, 3, 5000, 1400};
    same(sample->read_columns_at(all, entries, 2), big->read_columns_at(all, entries, 2));
    // Entries 702 and 699 lie on either side of the twin's first record boundary, asked for in
    // descending order.
    same(sample->read_columns_at(all, std::vector<uint64_t>{702, 699}, 1),
         big->read_columns_at(all, std::vector<uint64_t>{702, 699}, 1));
    // Entries of one record of the twin.
    same(sample->read_columns_at(all, std::vector<uint64_t>{5, 6}, 1),
         big->read_columns_at(all, std::vector<uint64_t>{5, 6}, 1));
    auto sample_tags = sample->event_tags(std::nullopt, 0);
    auto big_tags = big->event_tags(std::nullopt, 0);
    ASSERT_TRUE(sample_tags && big_tags);
    EXPECT_EQ(*sample_tags, *big_tags);

    // Whole events come out little-endian, byte for byte as the sample's own.
    ChainEventIter a = sample->events();
    ChainEventIter b = big->events();
    for (int e = 0; e < kEvents; e += 1) {
        auto x = a.next();
        auto y = b.next();
        // Each next() must succeed and also yield an event, since the stream holds 2000 events.
        ASSERT_TRUE(x && *x && y && *y) << e;
        const Bytes bx = *(*x)->bytes();
        const Bytes by = *(*y)->bytes();
        ASSERT_EQ(std::vector<uint8_t>(bx.begin(), bx.end()),
                  std::vector<uint8_t>(by.begin(), by.end()))
            << "event " << e;
    }
}

}  // namespace
}  // namespace brevla

// Batches of columns: every event `append_batch` lays out in the writer is the event that
// `BankBuilder` makes from the same rows, for a table of cases (empty banks kept or left out,
// columns left out or given twice, tags), in the standard layout and in a columnar one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "event/event.hpp"
#include "ops/batch.hpp"
#include "read/chain.hpp"
#include "read/iter.hpp"
#include "support/bank_builder.hpp"
#include "support/memory_file.hpp"

namespace brevla::ops {
namespace {

// Forty events cover every residue of e mod 4 ten times and e mod 3 at least thirteen times. Event
// 0 has no rows in either bank, so skip_empty changes its layout.
constexpr uint64_t kEvents = 40;

// The batch's values: hits (id/I, x/F#3, q/B) with e mod 4 rows, tracks (e/D) with e mod 3.
struct Values {
    // Both offset lists start at 0 and gain one entry per event, so each ends with kEvents + 1
    // entries. Event e's rows are [offsets[e], offsets[e + 1]). For example, hit_offsets begins
    // {0, 0, 1, 3, 6, 6}.
    std::vector<int64_t> hit_offsets{0};
    std::vector<int64_t> track_offsets{0};
    // The column vectors are flat across all events: id, q and energy hold one value per row, x
    // holds three floats per row.
    std::vector<int32_t> id;
    std::vector<float> x;
    std::vector<int8_t> q;
    std::vector<double> energy;

    // Hit row r of event e gets id 100e + r, x values e + 0.5(r + j) for j = 0..2, and q of -1 on
    // even r and +1 on odd r. For example, event 6 has two hits, with ids 600 and 601, and x of
    // 6.5, 7 and 7.5 for its second row.
    Values() {
        for (uint64_t e = 0; e < kEvents; ++e) {
            for (uint64_t r = 0; r < e % 4; ++r) {
                id.push_back(static_cast<int32_t>(100 * e + r));
                for (int j = 0; j < 3; ++j)
                    x.push_back(static_cast<float>(e) + 0.5f * static_cast<float>(r + j));
                q.push_back(static_cast<int8_t>(r % 2 == 0 ? -1 : 1));
            }
            // Event e has e mod 3 track rows, with energy 0.25(e + r).
            for (uint64_t r = 0; r < e % 3; ++r)
                energy.push_back(0.25 * static_cast<double>(e + r));
            hit_offsets.push_back(static_cast<int64_t>(id.size()));
            track_offsets.push_back(static_cast<int64_t>(energy.size()));
        }
    }
};

// This is a byte view over the vector's storage, not a copy, so the vector must outlive every use
// of the view.
template <typename T>
Bytes bytes_of(const std::vector<T>& values) {
    return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)};
}

struct Case {
    const char* name;
    bool skip_empty;
    bool tags;
    // Columns absent from this list are not set on the BankBuilder in the model either, so both
    // sides must agree on their contents. A name listed twice is passed twice.
    std::vector<std::string> hit_columns;  // given, in this order; the others are left out
};

// The fixture is parameterised by Case. Each instantiation runs the whole write-and-read-back
// check once.
class BatchEvents : public ::testing::TestWithParam<Case> {};

TEST_P(BatchEvents, AreTheEventsTheBankBuilderMakes) {
    const Case& c = GetParam();
    Declarations declarations;
    const std::vector<ColumnDeclaration> hits = {{"id", "I"}, {"x", "F#3"}, {"q", "B"}};
    const std::vector<ColumnDeclaration> tracks = {{"e", "D"}};
    // Both banks share group 300 and differ in item, 2 for hits and 3 for tracks.
    ASSERT_TRUE(declarations.declare("app::hits", 300, 2, hits));
    ASSERT_TRUE(declarations.declare("app::tracks", 300, 3, tracks));
    const Values v;
    // Each name maps to the whole column across all events. The model below slices one event's
    // rows out of it.
    const std::map<std::string, Bytes> hit_values = {
        {"id", bytes_of(v.id)}, {"x", bytes_of(v.x)}, {"q", bytes_of(v.q)}};
    std::vector<ColumnInput> hit_inputs;
    for (const std::string& name : c.hit_columns) {
        // Any name other than id and x is given the Byte type, which in these cases is only q.
        const DataType type = name == "id"  ? DataType::Int
                              : name == "x" ? DataType::Float
                                            : DataType::Byte;
        hit_inputs.push_back({name, type, hit_values.at(name)});
    }
    // The tracks bank always gets its single column, whatever the case lists for hits.
    const std::vector<BankInput> banks = {
        {"app::hits", v.hit_offsets, hit_inputs},
        {"app::tracks", v.track_offsets, {{"e", DataType::Double, bytes_of(v.energy)}}}};
    std::vector<uint32_t> tags;
    // Event e gets tag 7e + 1, for example 22 for event 3.
    for (uint64_t e = 0; e < kEvents; ++e)
        tags.push_back(static_cast<uint32_t>(e * 7 + 1));
    BatchOptions options;
    options.skip_empty = c.skip_empty;
    if (c.tags) options.tags = tags;
    auto batch = check_batch(declarations, banks, options);
    ASSERT_TRUE(batch) << batch.error().message();

    // The model: each event from a `BankBuilder` per bank, as events were built before.
    const Dict& dict = declarations.dictionary();
    // Each expected event starts as a zeroed header of kEventHeaderSize bytes, and the banks are
    // appended after it in the order of `banks`.
    std::vector<ByteBuffer> expected;
    for (uint64_t e = 0; e < kEvents; ++e) {
        ByteBuffer event(kEventHeaderSize, 0);
        for (const BankInput& bank : banks) {
            const Schema& schema = *dict.get(bank.name);
            const auto first = static_cast<uint64_t>(bank.offsets[e]);
            const auto rows = static_cast<uint32_t>(bank.offsets[e + 1] - bank.offsets[e]);
            // With skip_empty set, a bank with no rows in this event is left out entirely. Without
            // it, an empty bank is still built and appended.
            if (rows == 0 && c.skip_empty) continue;
            BankBuilder builder(schema);
            builder.push_rows(rows);
            for (const ColumnInput& column : bank.columns) {
                const uint16_t index = *schema.find_column(column.name);
                const uint64_t width = schema.entry(index).width();
                // The slice starts at the event's first row times the column's row width, so one
                // event's rows are taken from the flat values.
                ASSERT_TRUE(
                    builder.set_column(index, column.values.subspan(first * width, rows * width)));
            }
            ASSERT_TRUE(builder.finish_into(event));
        }
        // The header is filled only after every bank is appended. That way the size written at
        // offset 4 counts the banks, and the tag word at offset 8 is 0 when no tags were given.
        write_u32_at(event, 0, kEventMagic);
        write_u32_at(event, 4, static_cast<uint32_t>(event.size()));
        write_u32_at(event, 8, c.tags ? tags[e] : 0);
        expected.push_back(std::move(event));
    }

    const testing::ScratchDir dir;
    // The same expected events are checked against both layouts, so the layout must not change the
    // bytes an event reads back as.
    for (const Compression compression :
         {Compression{Layout::Standard, Codec::Lz4, kDefaultZstdLevel},
          Compression{Layout::PerColumn, Codec::Lz4, kDefaultZstdLevel}}) {
        SCOPED_TRACE(static_cast<int>(compression.layout));
        WriterBuilder builder;
        builder.destination = dir.path() / "batch.hipo";
        builder.compression = compression;
        // Holding records to 1000 bytes splits the batch across records, which the check on
        // summary->records then requires.
        builder.max_record_bytes = 1000;  // several records
        builder.schemas(dict);
        auto writer = std::move(builder).build();
        ASSERT_TRUE(writer) << writer.error().message();
        ASSERT_TRUE(append_batch(*writer, *batch, nullptr));
        auto summary = Writer::finish(std::move(*writer));
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_GT(summary->records, 2u);

        auto chain = Chain::from_paths(std::vector{dir.path() / "batch.hipo"});
        ASSERT_TRUE(chain) << chain.error().message();
        ChainEventIter iter = chain->events();
        for (uint64_t e = 0; e < kEvents; ++e) {
            auto event = iter.next();
            // `event` must be a success, and `*event` must hold an event rather than mark the end
            // of the chain.
            ASSERT_TRUE(event && *event);
            auto bytes = (*event)->bytes();
            ASSERT_TRUE(bytes);
            EXPECT_TRUE(std::ranges::equal(*bytes, expected[e])) << "event " << e;
        }
    }
}

// Each case's name becomes the test's suffix through the last argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchEvents,
    ::testing::Values(Case{"EveryColumn", false, false, {"id", "x", "q"}},
                      Case{"EmptyBanksLeftOut", true, false, {"id", "x", "q"}},
                      Case{"ColumnsLeftOutAreZeros", false, true, {"x"}},
                      Case{"ColumnsInAnotherOrder", true, true, {"q", "id", "x"}},
                      Case{"AColumnGivenTwice", false, false, {"id", "id", "q"}},
                      Case{"NoColumn", true, false, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevla::ops

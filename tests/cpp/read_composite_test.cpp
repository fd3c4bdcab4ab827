// Composite bank columns over a chain in every record layout: rows per event, fields by position,
// conversions when formats differ, positions counted in the filtered sequence.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "event/composite.hpp"
#include "read/chain.hpp"
#include "read/composite_columns.hpp"
#include "support/file_bytes.hpp"
#include "support/layouts.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

using testing::Value;

// The composite bank (400, 3) is named in the dictionary; its schema's columns do not matter.
const std::vector<std::string> kSchemas = {"{app::comp/400/3}{x/I}", "{app::plain/400/4}{y/S}"};

template <typename T>
std::vector<T> values(const ColumnData& column) {
    const auto span = column.values<T>();
    return {span.begin(), span.end()};
}

class Composite : public ::testing::TestWithParam<uint8_t> {
  protected:
    Chain open(const std::vector<testing::Event>& events) {
        testing::File file;
        file.dictionary = testing::dictionary_record(kSchemas);
        file.records.push_back(testing::layout_record(events, GetParam()));
        auto chain = Chain::from_paths(
            std::vector{dir_.write(fmt::format("c{}.hipo", count_++), file.bytes())});
        EXPECT_TRUE(chain) << chain.error().message();
        return std::move(*chain);
    }

    testing::ScratchDir dir_;
    int count_ = 0;
};

TEST_P(Composite, FieldsByPositionOverEveryEvent) {
    const std::vector<testing::Event> events = {
        testing::Event({testing::composite(
            400, 3, "bifl",
            {Value(int8_t{-1}), Value(int32_t{10}), Value(0.5F), Value(int64_t{1} << 40),
             Value(int8_t{2}), Value(int32_t{20}), Value(1.5F), Value(int64_t{-7})})}),
        testing::Event({testing::bank(400, 4, {std::vector<int16_t>{3}})}),
        testing::Event({testing::composite(
            400, 3, "bifl",
            {Value(int8_t{3}), Value(int32_t{30}), Value(2.5F), Value(int64_t{9})})}),
    };
    const Chain chain = open(events);
    auto result = composite_columns(chain, "app::comp", std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->row_offsets, (std::vector<int64_t>{0, 2, 2, 3}));
    ASSERT_EQ(result->columns.size(), 4u);
    EXPECT_EQ(values<int8_t>(result->columns[0]), (std::vector<int8_t>{-1, 2, 3}));
    EXPECT_EQ(values<int32_t>(result->columns[1]), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(values<float>(result->columns[2]), (std::vector<float>{0.5F, 1.5F, 2.5F}));
    EXPECT_EQ(values<int64_t>(result->columns[3]), (std::vector<int64_t>{int64_t{1} << 40, -7, 9}));

    // A bank of the dictionary stored as a plain bank has no composite rows; an unknown name none.
    for (const std::string_view bank : {"app::plain", "app::nothing"}) {
        auto none = composite_columns(chain, bank, std::nullopt, std::nullopt);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->row_offsets, (std::vector<int64_t>{0, 0, 0, 0}));
        EXPECT_TRUE(none->columns.empty());
    }
}

// The first composite fixes the columns; later formats are converted field by field. Formats of
// several lengths need a standard record: a columnar one keeps one format length per bank.
TEST_P(Composite, LaterFormatsAreConvertedToTheFirst) {
    if (GetParam() > 4) GTEST_SKIP() << "a columnar record holds one format length per bank";
    const std::vector<testing::Event> events = {
        testing::Event({testing::composite(400, 3, "bif",
                                           {Value(int8_t{1}), Value(int32_t{2}), Value(3.0F)})}),
        testing::Event({testing::composite(400, 3, "bi", {Value(int8_t{4}), Value(int32_t{-5})})}),
        testing::Event(
            {testing::composite(400, 3, "ii", {Value(int32_t{0x1234}), Value(int32_t{7})})}),
        testing::Event(
            {testing::composite(400, 3, "dlf", {Value(2.75), Value(int64_t{-3}), Value(0.25F)})}),
    };
    auto result = composite_columns(open(events), "app::comp", std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->row_offsets, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(result->columns.size(), 3u);
    // int8: the first stored byte; int32: integers by value, a long or floating value 0;
    // float32: any field by value, a missing one 0.
    EXPECT_EQ(values<int8_t>(result->columns[0]), (std::vector<int8_t>{1, 4, 0x34, 0}));
    EXPECT_EQ(values<int32_t>(result->columns[1]), (std::vector<int32_t>{2, -5, 7, 0}));
    EXPECT_EQ(values<float>(result->columns[2]), (std::vector<float>{3.0F, 0.0F, 0.0F, 0.25F}));
}

TEST_P(Composite, PositionsCountTheFilteredSequence) {
    std::vector<testing::Event> events;
    for (int e = 0; e < 6; ++e) {
        events.push_back(testing::Event(
            {testing::composite(400, 3, "i", std::vector<Value>(e, Value(int32_t{e})))},
            static_cast<uint32_t>(e % 2)));
    }
    const Chain chain = open(events);
    Filter odd;
    odd.event_tag = {1};
    auto filtered = chain.filtered(odd);
    ASSERT_TRUE(filtered);
    // Events 1, 3, 5 survive; positions 1 and 2 of that sequence are events 3 and 5.
    auto second = composite_columns(*filtered, "app::comp", 1, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->row_offsets, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(values<int32_t>(second->columns[0]), (std::vector<int32_t>{3, 3, 3}));
    auto from_one = composite_columns(*filtered, "app::comp", 1, std::nullopt);
    ASSERT_TRUE(from_one);
    EXPECT_EQ(from_one->row_offsets, (std::vector<int64_t>{0, 3, 8}));
    auto nothing = composite_columns(chain, "app::comp", std::nullopt, 0);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->row_offsets, (std::vector<int64_t>{0}));
    EXPECT_TRUE(nothing->columns.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, Composite, ::testing::Values(0, 1, 9, 10),
                         [](const auto& info) { return fmt::format("Code{}", info.param); });

// The Java writer's "3b2f" means three bytes and two floats (11-byte rows); a parser that skips
// digits sees a byte and a float (5-byte rows), which divide event 0's 15 rows but not the others'.
TEST(JavaComposite, DigitsAreSkippedAndRaggedRowsAreNoComposite) {
    auto chain = Chain::from_paths(std::vector<std::filesystem::path>{
        std::string(BREVLA_SAMPLES_DIR) + "/java_composite.hipo"});
    ASSERT_TRUE(chain) << chain.error().message();
    ChainEventIter iter = chain->events();
    std::vector<std::optional<uint32_t>> rows;
    while (auto event = iter.next()) {
        if (!*event) break;
        const Bytes bytes = *(*event)->bytes();
        const auto composite = composite_by_id(bytes, 32100, 1);
        rows.push_back(composite ? std::optional(composite->rows) : std::nullopt);
    }
    EXPECT_EQ(rows,
              (std::vector<std::optional<uint32_t>>{33, std::nullopt, std::nullopt, std::nullopt}));
    // Its dictionary is empty, so no bank name leads to the composite.
    auto result = composite_columns(*chain, "anything", std::nullopt, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->row_offsets, (std::vector<int64_t>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(result->columns.empty());
}

}  // namespace
}  // namespace brevla

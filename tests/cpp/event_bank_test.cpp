/*
 * Tests BankView, which cuts a bank's column-major data into one contiguous byte run per column,
 * using the column types and lengths of a Schema. Each test builds the data with
 * testing::bank_data, which concatenates whole columns. It then calls BankView::make(schema,
 * data), which either refuses the data or yields a view whose rows() and column(k) the test
 * checks. The column spans point into the caller's buffer, so the buffer must outlive the view.
 * The cases cover every data type as a scalar and as an array, a row count taken from the data
 * size, data that is not whole rows, an empty schema, a saturated row size and a bank found inside
 * an event.
 */
#include "event/bank.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "event/event.hpp"
#include "schema/types.hpp"
#include "support/event_bytes.hpp"

namespace brevla {
namespace {

using testing::bank_data;
using testing::Buffer;
using testing::ColumnValues;
using testing::EventBuilder;

// Copies a span into an owning Buffer, so a column run can be compared with bank_data output using
// ==.
Buffer bytes_of(Bytes b) {
    return Buffer(b.begin(), b.end());
}

// `n` distinctive values of the type, negative and wide ones included.
ColumnValues values_of(DataType type, size_t n) {
    // Each value is first + step·i cast back to T, so for Byte with n = 3 the values are -100,
    // -93, -86. The largest call here asks for 9 values of a 3-wide column, and for Int that ends
    // at -2000000000 + 8·123456789 = -1012345688, still in range.
    auto fill = [n]<typename T>(T first, T step) {
        std::vector<T> v;
        for (size_t i = 0; i < n; ++i)
            v.push_back(static_cast<T>(first + step * static_cast<T>(i)));
        return ColumnValues(v);
    };
    switch (type) {
        case DataType::Byte:
            return fill(int8_t{-100}, int8_t{7});
        case DataType::Short:
            return fill(int16_t{-30000}, int16_t{1234});
        case DataType::Int:
            return fill(int32_t{-2000000000}, int32_t{123456789});
        case DataType::Float:
            return fill(-1.5f, 0.25f);
        case DataType::Double:
            return fill(-1e300, 3.5e299);
        case DataType::Long:
            return fill(int64_t{-9000000000000000000}, int64_t{1234567890123});
    }
    // Only reached for a DataType outside the listed enumerators; the result is an empty
    // ColumnValues.
    return {};
}

// Reads the column run back as values of its own type, little-endian.
ColumnValues decode(DataType type, Bytes run) {
    // Any trailing bytes that do not make a whole value are dropped by the division. memcpy copies
    // the bytes instead of reinterpreting the span, so the span's alignment does not matter.
    auto read = [run]<typename T>(T) {
        std::vector<T> v(run.size() / sizeof(T));
        std::memcpy(v.data(), run.data(), v.size() * sizeof(T));
        return ColumnValues(v);
    };
    switch (type) {
        case DataType::Byte:
            return read(int8_t{});
        case DataType::Short:
            return read(int16_t{});
        case DataType::Int:
            return read(int32_t{});
        case DataType::Float:
            return read(float{});
        case DataType::Double:
            return read(double{});
        case DataType::Long:
            return read(int64_t{});
    }
    return {};
}

// One parameter set: the type of the middle column and how many values of that type each row
// holds.
struct SliceCase {
    DataType type;
    uint32_t count;
};

class ColumnSlicing : public ::testing::TestWithParam<SliceCase> {};

// The column under test sits between a scalar int and a byte array, so both its start and its
// length depend on the row count and on the widths around it.
TEST_P(ColumnSlicing, CutsEachColumnOutOfColumnMajorData) {
    // Take a Double column with count 3: a row is 4 + 24 + 2 = 30 bytes, so the 3 rows give 90
    // bytes of data.
    const auto [type, count] = GetParam();
    constexpr size_t kRows = 3;
    const ColumnSpec columns[] = {
        {"n", DataType::Int, 1}, {"v", type, count}, {"flags", DataType::Byte, 2}};
    // The arguments after the name are the group and the item; for a view only the columns matter.
    const Schema schema = Schema::from_columns("t::bank", 10, 1, columns);
    const std::vector<ColumnValues> values = {values_of(DataType::Int, kRows),
                                              values_of(type, kRows * count),
                                              values_of(DataType::Byte, kRows * 2)};
    const Buffer data = bank_data(values);
    ASSERT_EQ(data.size(), kRows * schema.row_size());

    const auto view = BankView::make(schema, data);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->rows(), kRows);
    ASSERT_EQ(view->column_count(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const Bytes run = view->column(k);
        // Each run must equal the bytes bank_data writes for that column alone, which shows that
        // the boundaries between columns fall in the right places.
        EXPECT_EQ(bytes_of(run), bank_data({values[k]})) << "column " << k;
        EXPECT_EQ(decode(columns[k].type, run), values[k]) << "column " << k;
    }
    // Column 1 starts after the whole n column, which is 3 ints or 12 bytes. The test compares
    // pointers, which shows the view points into data instead of holding a copy.
    EXPECT_EQ(view->column(1).data(), data.data() + kRows * 4);
}

// Two cases per type: a scalar (count 1) and a 3-wide array, so both the start and the width of
// the middle column vary.
std::vector<SliceCase> slice_cases() {
    std::vector<SliceCase> cases;
    for (const DataType type : kAllDataTypes) {
        cases.push_back({type, 1});
        cases.push_back({type, 3});
    }
    return cases;
}

// Each test name joins the type's name, "_x" and the count.
INSTANTIATE_TEST_SUITE_P(AllTypes, ColumnSlicing, ::testing::ValuesIn(slice_cases()),
                         [](const auto& info) {
                             return std::string(type_name(info.param.type)) + "_x" +
                                    std::to_string(info.param.count);
                         });

// A row is one int plus two floats, 4 + 8 = 12 bytes. The tests below use this to derive their row
// counts and sizes.
Schema int_and_float_pair() {
    const ColumnSpec columns[] = {{"x", DataType::Int, 1}, {"y", DataType::Float, 2}};
    return Schema::from_columns("xy", 1, 1, columns);
}

// 3 rows × 12 bytes: column 0 is 3 ints (12 bytes at offset 0) and column 1 is 6 floats (24 bytes
// at offset 12). Asking for a column past the last one gives an empty span instead of failing.
TEST(BankView, ThreeRowsOfIntAndFloatPairAreThirtySixBytes) {
    const Buffer data = bank_data(
        {std::vector<int32_t>{1, 2, 3}, std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}});
    ASSERT_EQ(data.size(), 36u);
    const Schema schema = int_and_float_pair();
    const auto view = BankView::make(schema, data);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rows(), 3u);
    EXPECT_EQ(view->column(0).data(), data.data());
    EXPECT_EQ(view->column(0).size(), 12u);
    EXPECT_EQ(view->column(1).data(), data.data() + 12);
    EXPECT_EQ(view->column(1).size(), 24u);
    EXPECT_TRUE(view->column(2).empty());
}

TEST(BankView, RowCountComesFromTheDataSize) {
    const Schema schema = int_and_float_pair();
    const Buffer data(48, 0xab);
    // Sizes 0, 12, 36 and 48 give 0, 1, 3 and 4 rows. Zero bytes is accepted as an empty bank, not
    // refused.
    for (const size_t size : {0, 12, 36, 48}) {
        const auto view = BankView::make(schema, Bytes(data).first(size));
        ASSERT_TRUE(view) << size;
        EXPECT_EQ(view->rows(), size / 12) << size;
        EXPECT_EQ(view->column(1).size(), size / 12 * 8) << size;
    }
}

TEST(BankView, RefusesDataThatIsNotWholeRows) {
    const Schema schema = int_and_float_pair();
    const Buffer data(40, 0);
    // None of these sizes is a multiple of 12. The refusal always reports offset 0, whatever the
    // size.
    for (const size_t size : {1, 10, 13, 37}) {
        const auto view = BankView::make(schema, Bytes(data).first(size));
        ASSERT_FALSE(view) << size;
        const auto* corrupt = view.error().as<err::CorruptRecord>();
        ASSERT_NE(corrupt, nullptr);
        EXPECT_EQ(corrupt->offset, 0u);
        EXPECT_EQ(view.error().message(),
                  "corrupt record at offset 0x0: bank data size is not a multiple of row size");
    }
}

TEST(BankView, SchemaWithoutColumnsHasNoRows) {
    // With no columns the row size is 0. The 10 bytes are still accepted, as zero rows, rather
    // than being divided by zero or refused.
    const Schema schema = Schema::from_columns("empty", 1, 1, {});
    const Buffer data(10, 1);
    const auto view = BankView::make(schema, data);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rows(), 0u);
    EXPECT_EQ(view->column_count(), 0u);
    EXPECT_TRUE(view->column(0).empty());
}

TEST(BankView, SaturatedRowSizeLeavesNoRowsToSlice) {
    // 8 × 2^29 bytes per row: the row size saturates at 0xFFFFFFFF, as does the next offset.
    const ColumnSpec columns[] = {{"huge", DataType::Long, 1u << 29}, {"x", DataType::Int, 1}};
    const Schema schema = Schema::from_columns("huge", 1, 1, columns);
    ASSERT_EQ(schema.row_size(), 0xFFFFFFFFu);
    const auto empty = BankView::make(schema, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->rows(), 0u);
    EXPECT_TRUE(empty->column(0).empty());
    EXPECT_TRUE(empty->column(1).empty());
    // 64 bytes is not a multiple of 0xFFFFFFFF, so any non-empty data is refused for this schema.
    EXPECT_FALSE(BankView::make(schema, Buffer(64, 0)));
}

// The event holds a 7-byte bank (1,2) and then bank (1,1), which holds 2 rows. find_structure
// picks the bank by the schema's group and item.
TEST(BankView, SlicesABankFoundInAnEvent) {
    const Schema schema = int_and_float_pair();
    const Buffer event =
        EventBuilder()
            .bank(1, 2, Buffer(7, 0))
            .bank(1, 1, bank_data({std::vector<int32_t>{-4, 9}, std::vector<float>{1, 2, 3, 4}}))
            .build();
    const auto bank = find_structure(event, schema.group(), schema.item());
    ASSERT_TRUE(bank);
    const auto view = BankView::make(schema, bank->data);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rows(), 2u);
    EXPECT_EQ(decode(DataType::Int, view->column(0)), ColumnValues(std::vector<int32_t>{-4, 9}));
    EXPECT_EQ(decode(DataType::Float, view->column(1)),
              ColumnValues(std::vector<float>{1, 2, 3, 4}));
    // 7 bytes is not a multiple of the 12-byte row, so the other bank of the event is refused by
    // the same schema.
    EXPECT_FALSE(BankView::make(schema, find_structure(event, 1, 2)->data));
}

}  // namespace
}  // namespace brevla

// Bank building: values land column-major at their rows, unset values stay zero, every check
// refuses with its message and leaves the data as it was, and the size limit of a structure holds.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "event/event.hpp"
#include "support/bank_builder.hpp"

namespace brevla {
namespace {

// A row is pid (4) + px (4) + a (3 shorts, 6) = 14 bytes, so 2 rows make 28 bytes of data.
Schema pid_px_array() {
    const ColumnSpec columns[] = {
        {"pid", DataType::Int, 1}, {"px", DataType::Float, 1}, {"a", DataType::Short, 3}};
    return Schema::from_columns("REC::P", 300, 4, columns);
}

// If finish_into fails, EXPECT_TRUE records the failure and the test still goes on with whatever
// out holds.
ByteBuffer finish(const BankBuilder& b) {
    ByteBuffer out;
    EXPECT_TRUE(b.finish_into(out));
    return out;
}

TEST(BankBuilder, WritesColumnMajorWithUnsetValuesZero) {
    const Schema schema = pid_px_array();
    BankBuilder b(schema);
    b.push_rows(2);
    ASSERT_TRUE(b.set<int32_t>(0, "pid", 7));
    ASSERT_TRUE(b.set<int32_t>(1, "pid", 9));
    // 2 rows × 14 bytes, plus the 8-byte structure header. Type 11 marks a bank, and its format
    // length is 0.
    const ByteBuffer bank = finish(b);
    ASSERT_EQ(bank.size(), 8u + 28u);
    const auto header = StructureHeader::parse(bank);
    EXPECT_EQ(header->group, 300);
    EXPECT_EQ(header->item, 4);
    EXPECT_EQ(header->type, 11);
    EXPECT_EQ(header->data_size, 28u);
    EXPECT_EQ(header->format_length, 0);
    // Column-major layout: the pid column takes bytes 0–7, so row 0's pid is byte 0 and row 1's is
    // byte 4. Both values fit in their low byte. px (bytes 8–15) and a (bytes 16–27) stay zero.
    ByteBuffer data(28, 0);
    data[0] = 7;
    data[4] = 9;
    EXPECT_EQ(ByteBuffer(bank.begin() + 8, bank.end()), data);
}

// Rows pushed after values were set keep those values: every column moves to its new start.
TEST(BankBuilder, MoreRowsKeepEarlierValues) {
    const Schema schema = pid_px_array();
    BankBuilder b(schema);
    b.push_rows(1);
    const int16_t first[] = {1, 2, 3};
    ASSERT_TRUE(b.set_array<int16_t>(0, "a", first));
    ASSERT_TRUE(b.set<float>(0, "px", 0.5F));
    b.push_rows(2);
    const int16_t third[] = {7, 8, 9};
    ASSERT_TRUE(b.set_array<int16_t>(2, "a", third));
    ASSERT_TRUE(b.set<int32_t>(1, "pid", -4));
    // With 3 rows the columns are 12, 12 and 18 bytes long. Row 0's px and a keep their values,
    // and row 2's a lands in the last 6 bytes.
    const ByteBuffer bank = finish(b);
    ByteBuffer expected;
    for (const int32_t v : {0, -4, 0})
        append_le(expected, v);
    for (const float v : {0.5F, 0.0F, 0.0F})
        append_le(expected, v);
    for (const int16_t v : {1, 2, 3, 0, 0, 0, 7, 8, 9})
        append_le(expected, v);
    EXPECT_EQ(ByteBuffer(bank.begin() + 8, bank.end()), expected);
}

TEST(BankBuilder, WholeColumnsAndAnEmptyBank) {
    const Schema schema = pid_px_array();
    BankBuilder b(schema);
    // With zero rows, finish writes only the 8-byte header, and its size word is zero.
    EXPECT_EQ(finish(b), (ByteBuffer{0x2C, 0x01, 4, 11, 0, 0, 0, 0}));
    b.push_rows(2);
    ByteBuffer pids;
    append_le(pids, int32_t{5});
    append_le(pids, int32_t{6});
    ASSERT_TRUE(b.set_column(0, pids));
    // px needs rows × 4 = 8 bytes, so a 4-byte column is refused.
    EXPECT_FALSE(b.set_column(1, Bytes(pids).first(4)));
    const ByteBuffer bank = finish(b);
    // Bytes 8–15 of the bank are the first column, which right after the header is pid.
    EXPECT_EQ(ByteBuffer(bank.begin() + 8, bank.begin() + 16), pids);
    b.reset();
    EXPECT_EQ(b.rows(), 0u);
    EXPECT_EQ(finish(b).size(), 8u);
}

// Each case starts from a fresh builder with 2 rows and row 1's pid set to 3. A refused call must
// leave the finished output byte for byte as it was before.
TEST(BankBuilder, ChecksRefuseWithTheirMessages) {
    const Schema schema = pid_px_array();
    const int16_t two[] = {1, 2};
    struct Case {
        const char* name;
        std::function<Status(BankBuilder&)> call;
        const char* message;
    };
    const Case cases[] = {
        {"unknown column", [](BankBuilder& b) { return b.set<int32_t>(0, "py", 1); },
         "schema \"REC::P\" has no column \"py\""},
        {"double for float", [](BankBuilder& b) { return b.set<double>(0, "px", 1.0); },
         "type mismatch in \"REC::P\".\"px\": bank stores \"float\", asked for \"double\""},
        {"two for three", [&](BankBuilder& b) { return b.set_array<int16_t>(0, "a", two); },
         "column length mismatch in \"REC::P\".\"a\": schema declares length 3, got 2"},
        {"one for three", [](BankBuilder& b) { return b.set<int16_t>(0, "a", 1); },
         "column length mismatch in \"REC::P\".\"a\": schema declares length 3, got 1"},
        {"row past the rows", [](BankBuilder& b) { return b.set<int32_t>(2, "pid", 1); },
         "invalid usage: BankBuilder: row index out of range (call push_rows first)"},
    };
    for (const Case& c : cases) {
        BankBuilder b(schema);
        b.push_rows(2);
        ASSERT_TRUE(b.set<int32_t>(1, "pid", 3));
        const ByteBuffer before = finish(b);
        const Status s = c.call(b);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.message) << c.name;
        EXPECT_EQ(finish(b), before) << c.name;
    }
}

TEST(BankBuilder, DataMustFitTheStructureSizeField) {
    const ColumnSpec columns[] = {{"x", DataType::Int, 3}};
    const Schema schema = Schema::from_columns("B", 1, 1, columns);
    // A row is 3 ints, 12 bytes. 1398101 × 12 = 16777212 fits under 16777215, the largest value of
    // the 24-bit size field.
    BankBuilder fits(schema);
    fits.push_rows(1398101);
    ByteBuffer out;
    ASSERT_TRUE(fits.finish_into(out));
    EXPECT_EQ(out.size(), 8u + 16777212u);
    BankBuilder over(schema);
    // One more row gives 1398102 × 12 = 16777224, which is over the limit, so finish_into refuses.
    over.push_rows(1398102);
    const Status s = over.finish_into(out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "bank \"B\" holds 16777224 bytes of data, over the 16777215-byte limit a HIPO "
              "structure header can describe (24-bit size field); split it across events or "
              "banks");
    EXPECT_FALSE(over.set<int32_t>(0, "x", 1));
}

}  // namespace
}  // namespace brevla

// Fetched bytes: reads across the ranges held, misses named for fetching, bytes held once, and the
// joining of ranges into requests.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "file/fetched_file.hpp"

namespace brevla {
namespace {

std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(FetchedFile, ReadsAcrossHeldRangesAndNamesWhatIsMissing) {
    FetchedFile file(100);
    const std::vector<uint8_t> bytes = counting(100);
    ASSERT_TRUE(file.add(10, Bytes(bytes).subspan(10, 20), false));
    ASSERT_TRUE(file.add(30, Bytes(bytes).subspan(30, 10), true));
    std::vector<uint8_t> out(25);
    ASSERT_TRUE(file.read_exact_at(out.data(), out.size(), 12));
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 37));

    EXPECT_FALSE(file.read_exact_at(out.data(), 10, 35));
    EXPECT_FALSE(file.read_exact_at(out.data(), 5, 0));
    EXPECT_FALSE(file.read_exact_at(out.data(), 5, 98));  // past the end: not a miss
    EXPECT_EQ(file.take_missing(), (std::vector<ByteRange>{{0, 5}, {35, 10}}));
    EXPECT_TRUE(file.take_missing().empty());

    file.release();
    EXPECT_FALSE(file.holds({10, 1}));
    EXPECT_TRUE(file.holds({30, 10}));
    EXPECT_EQ(file.held_bytes(), 10u);
}

TEST(FetchedFile, BytesHeldAreNeverReplaced) {
    FetchedFile file(50);
    const std::vector<uint8_t> first = counting(50);
    const std::vector<uint8_t> second = counting(50, 100);
    ASSERT_TRUE(file.add(20, Bytes(first).subspan(20, 10), false));
    // Overlapping both sides: only the bytes around the held range are taken from the new one.
    ASSERT_TRUE(file.add(15, Bytes(second).subspan(15, 20), false));
    std::vector<uint8_t> out(20);
    ASSERT_TRUE(file.read_exact_at(out.data(), out.size(), 15));
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t at = 15 + i;
        EXPECT_EQ(out[i], at >= 20 && at < 30 ? first[at] : second[at]) << at;
    }
    EXPECT_EQ(file.held_bytes(), 20u);
    EXPECT_FALSE(file.add(45, Bytes(second).subspan(0, 10), false));  // past the size it was given
}

TEST(Coalesce, JoinsNearRangesWithinTheLengthCap) {
    struct Case {
        std::vector<ByteRange> in;
        uint64_t gap;
        uint64_t max_length;
        std::vector<ByteRange> out;
    };
    const Case cases[] = {
        {{{100, 10}, {0, 10}, {15, 5}}, 5, 1000, {{0, 20}, {100, 10}}},
        {{{0, 10}, {15, 5}}, 4, 1000, {{0, 10}, {15, 5}}},
        {{{0, 10}, {5, 10}, {2, 3}}, 0, 1000, {{0, 15}}},
        {{{0, 10}, {12, 10}, {24, 10}}, 5, 22, {{0, 22}, {24, 10}}},
        {{{0, 10}, {5, 10}}, 0, 12, {{0, 10}, {10, 5}}},
        {{{0, 0}, {7, 1}}, 100, 100, {{7, 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coalesce(c.in, c.gap, c.max_length), c.out);
}

}  // namespace
}  // namespace brevla

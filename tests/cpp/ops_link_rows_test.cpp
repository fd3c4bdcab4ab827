// Linking a bank's rows to a target bank's rows by an index column: hand-made cases with indices
// out of range, negative and repeated, events without rows of either bank; every index type and
// thread count against a plain model on many blocks of events; what is refused.
#include "ops/link_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace brevla::ops {
namespace {

using Int64s = std::vector<int64_t>;

// The buffer is read as consecutive int64 values. memcpy is skipped when the buffer is empty, so
// the pointer of an empty buffer is never used.
Int64s values_of(const RawBuffer& buffer) {
    Int64s out(buffer.size() / sizeof(int64_t));
    if (!out.empty()) std::memcpy(out.data(), buffer.data(), buffer.size());
    return out;
}

template <typename T>
IndexColumn index_of(const std::vector<T>& values, DataType type) {
    // The bank and column names given here are the ones the refusal messages below quote.
    return {"REC::Calorimeter", "pindex", type,
            Bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T))};
}

struct Expected {
    // The forward lists give, for each target row, the rows whose index points at it. The reverse
    // lists give, for each row, the global target row it points at, or nothing.
    Int64s forward_offsets, forward_rows, reverse_offsets, reverse_rows;
    uint64_t unlinked;
};

// What the links are, one row at a time.
Expected model(const Int64s& offsets, const Int64s& index, const Int64s& targets) {
    // forward_offsets gains one entry per target and reverse_offsets one per row. Both start at 0,
    // so with no events they stay {0}.
    Expected out{{0}, {}, {0}, {}, 0};
    for (size_t e = 0; e + 1 < offsets.size(); ++e) {
        // An index counts from the event's first target, so only values in [0, count) link to
        // something.
        const int64_t count = targets[e + 1] - targets[e];
        for (int64_t t = 0; t < count; ++t) {
            // Rows are scanned in order for each target t. With index {1, 0, 1} and two targets,
            // target 0 gets row 1 and target 1 gets rows 0 and 2, giving forward offsets {0, 1,
            // 3}.
            for (int64_t row = offsets[e]; row < offsets[e + 1]; ++row) {
                if (index[static_cast<size_t>(row)] == t) out.forward_rows.push_back(row);
            }
            out.forward_offsets.push_back(static_cast<int64_t>(out.forward_rows.size()));
        }
        // Every row adds a reverse offset, so an unlinked row has an empty span. With index {-1,
        // 2, 0, 7} and two targets, only row 2 links, the offsets are {0, 0, 0, 1, 1}, and three
        // rows are unlinked.
        for (int64_t row = offsets[e]; row < offsets[e + 1]; ++row) {
            const int64_t value = index[static_cast<size_t>(row)];
            if (value >= 0 && value < count) {
                out.reverse_rows.push_back(targets[e] + value);
            } else {
                ++out.unlinked;
            }
            out.reverse_offsets.push_back(static_cast<int64_t>(out.reverse_rows.size()));
        }
    }
    return out;
}

// A part that was not asked for is expected to come back as an empty buffer. The unlinked count is
// compared whichever parts were asked for.
void expect_linked(const Result<LinkedRows>& got, const Expected& expected, LinkParts parts,
                   const std::string& name) {
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(got->unlinked, expected.unlinked) << name;
    EXPECT_EQ(values_of(got->forward_offsets), parts.forward ? expected.forward_offsets : Int64s{})
        << name;
    EXPECT_EQ(values_of(got->forward_rows), parts.forward ? expected.forward_rows : Int64s{})
        << name;
    EXPECT_EQ(values_of(got->reverse_offsets), parts.reverse ? expected.reverse_offsets : Int64s{})
        << name;
    EXPECT_EQ(values_of(got->reverse_rows), parts.reverse ? expected.reverse_rows : Int64s{})
        << name;
}

struct Case {
    std::string name;
    Int64s offsets;
    std::vector<int16_t> index;
    Int64s targets;
    Expected expected;
};

TEST(LinkRows, NestsRowsUnderTheirTargetsBothWays) {
    // In the third case, event 1's targets begin at global row 1, so its index 1 gives target 2
    // and index 0 gives target 1. Event 0's index 1 falls outside its single target.
    const std::vector<Case> cases = {
        {"two rows on one target, one on another",
         {0, 3},
         {1, 0, 1},
         {0, 2},
         {{0, 1, 3}, {1, 0, 2}, {0, 1, 2, 3}, {1, 0, 1}, 0}},
        {"negative and past the event's targets link to nothing",
         {0, 4},
         {-1, 2, 0, 7},
         {0, 2},
         {{0, 1, 1}, {2}, {0, 0, 0, 1, 1}, {0}, 3}},
        {"an index counts from its own event's first target",
         {0, 2, 4},
         {0, 1, 1, 0},
         {0, 1, 3},
         {{0, 1, 2, 3}, {0, 3, 2}, {0, 1, 1, 2, 3}, {0, 2, 1}, 1}},
        {"events without rows, without targets, without either",
         {0, 0, 2, 2, 3},
         {0, 0, 1},
         {0, 2, 2, 2, 4},
         {{0, 0, 0, 0, 1}, {2}, {0, 0, 0, 1}, {3}, 2}},
        {"no events", {0}, {}, {0}, {{0}, {}, {0}, {}, 0}},
    };
    for (const Case& c : cases) {
        // Each hand-made case is run with a Short index, once for each of the three part choices,
        // on one thread.
        const IndexColumn index = index_of(c.index, DataType::Short);
        for (const LinkParts parts :
             {LinkParts{true, true}, LinkParts{true, false}, LinkParts{false, true}}) {
            expect_linked(link_rows(c.offsets, index, c.targets, parts, 1), c.expected, parts,
                          c.name);
        }
    }
}

template <typename T>
void check_random_events(DataType type, uint64_t threads) {
    // The seed is derived from the type and the thread count, so every run draws the same events.
    std::mt19937_64 rng(static_cast<uint64_t>(type) * 7 + threads);
    // Several blocks of events, the last one partial.
    const size_t events = 20000;
    Int64s offsets{0}, targets{0}, index;
    for (size_t e = 0; e < events; ++e) {
        // Rows run from 0 to 5 and targets from 0 to 4. The index drawn runs from -1 to 5, so both
        // a negative value and values past the event's targets occur.
        const auto rows = static_cast<int64_t>(rng() % 6);
        const auto count = static_cast<int64_t>(rng() % 5);
        for (int64_t r = 0; r < rows; ++r)
            index.push_back(static_cast<int64_t>(rng() % 7) - 1);  // -1 to 5
        offsets.push_back(offsets.back() + rows);
        targets.push_back(targets.back() + count);
    }
    // Values from -1 to 5 fit every signed index type, so each typed column holds the same numbers
    // as the int64 model input.
    const std::vector<T> typed(index.begin(), index.end());
    const Expected expected = model(offsets, index, targets);
    // This makes sure the random events exercise unlinked rows.
    ASSERT_GT(expected.unlinked, 0u);
    const std::string name =
        std::string(type_name(type)) + " on " + std::to_string(threads) + " threads";
    expect_linked(link_rows(offsets, index_of(typed, type), targets, {}, threads), expected, {},
                  name);
}

TEST(LinkRows, EveryIndexTypeAndThreadCountAgreesWithTheModel) {
    // The same events are checked at three thread counts, including 0, for each of the four index
    // types.
    for (const uint64_t threads : {uint64_t{1}, uint64_t{0}, uint64_t{3}}) {
        check_random_events<int8_t>(DataType::Byte, threads);
        check_random_events<int16_t>(DataType::Short, threads);
        check_random_events<int32_t>(DataType::Int, threads);
        check_random_events<int64_t>(DataType::Long, threads);
    }
}

TEST(LinkRows, RefusesWhatIsNoLink) {
    const std::vector<int16_t> two = {0, 1};
    const std::vector<float> floats = {0, 1};
    struct Refusal {
        std::string name;
        Int64s offsets;
        IndexColumn index;
        Int64s targets;
        ErrorKind kind;
        std::string message;
    };
    // The cases cover a mismatch in event counts, offsets not starting at 0 or empty, decreasing
    // target offsets, too few index values for the rows, and a float index. Each names the error
    // kind expected.
    const std::vector<Refusal> refusals = {
        {"other events",
         {0, 2},
         index_of(two, DataType::Short),
         {0, 1, 2},
         ErrorKind::InvalidArgument,
         "REC::Calorimeter has row offsets for 1 events, its target for 2"},
        {"offsets not from 0",
         {1, 2},
         index_of(two, DataType::Short),
         {0, 1},
         ErrorKind::InvalidArgument,
         "REC::Calorimeter row offsets must start at 0"},
        {"no offsets",
         {},
         index_of(two, DataType::Short),
         {0},
         ErrorKind::InvalidArgument,
         "REC::Calorimeter row offsets must start at 0"},
        {"decreasing target offsets",
         {0, 1, 2},
         index_of(two, DataType::Short),
         {0, 2, 1},
         ErrorKind::InvalidArgument,
         "target row offsets decrease"},
        {"a value short",
         {0, 3},
         index_of(two, DataType::Short),
         {0, 1},
         ErrorKind::InvalidArgument,
         "column pindex holds 2 values for 3 rows"},
        {"floats",
         {0, 2},
         index_of(floats, DataType::Float),
         {0, 1},
         ErrorKind::TypeMismatch,
         "asked for \"an integer index\""},
    };
    for (const Refusal& r : refusals) {
        auto got = link_rows(r.offsets, r.index, r.targets, {}, 1);
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error().kind(), r.kind) << r.name;
        // Only a substring of the message is required, so the text around it may vary.
        EXPECT_NE(got.error().message().find(r.message), std::string::npos)
            << r.name << ": " << got.error().message();
    }
}

}  // namespace
}  // namespace brevla::ops

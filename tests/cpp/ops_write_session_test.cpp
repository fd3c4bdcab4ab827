// Writing from batches of columns: declarations numbered and checked, a batch refused whole before
// its first event with the first fault as given, the events written read back, and a decorate
// session that ends short of its source leaving no file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ops/write_session.hpp"
#include "read/chain.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

// Builds Bytes from the start of the vector's contiguous storage and its size in bytes, element
// count times element size: the nine floats of xyz give 9 × 4 = 36 bytes.
Bytes bytes_of(const auto& values) {
    return Bytes(reinterpret_cast<const uint8_t*>(values.data()),
                 values.size() * sizeof(values[0]));
}

// The "#3" gives xyz an inner length of 3, so each hit row carries three floats while id carries
// one int.
const std::vector<ColumnDeclaration> kHits = {{"id", "I"}, {"xyz", "F#3"}};
const std::vector<ColumnDeclaration> kSmall = {{"v", "D"}};

// Declares both banks in group 300, with items 1 and 2. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros return from the enclosing function, which would then have to return void.
ops::WriteSession session(const std::filesystem::path& path) {
    auto made = ops::WriteSession::create(path, Compression{}, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->declare("t::hits", 300, 1, kHits));
    EXPECT_TRUE(made->declare("t::small", 300, 2, kSmall));
    return std::move(*made);
}

// Two events of 2 and 1 hits, and of 0 and 3 small rows.
struct Good {
    // Offsets hold one more entry than there are events: event 0 takes rows [0, 2) and event 1
    // takes row [2, 3), so ids has 3 values and xyz has 3 × 3 = 9.
    std::vector<int64_t> hit_offsets{0, 2, 3};
    std::vector<int32_t> ids{10, 11, 20};
    std::vector<float> xyz{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Event 0 has no small rows ([0, 0)) and event 1 has three ([0, 3)), which matches the three
    // doubles in v.
    std::vector<int64_t> small_offsets{0, 0, 3};
    std::vector<double> v{0.5, 1.5, 2.5};

    // The spoilers in kBad depend on this order: index 0 is t::hits and index 1 is t::small.
    std::vector<ops::BankInput> banks() const {
        return {{"t::hits",
                 hit_offsets,
                 {{"id", DataType::Int, bytes_of(ids)}, {"xyz", DataType::Float, bytes_of(xyz)}}},
                {"t::small", small_offsets, {{"v", DataType::Double, bytes_of(v)}}}};
    }
};

// Items left unset are numbered above the largest item taken so far, across all groups. "a" gets
// 1, "b" takes 10 explicitly, and "c" in group 2 then gets 11 rather than 1.
TEST(Declarations, NumberItemsAndKeepEveryIdentityApart) {
    ops::Declarations d;
    ASSERT_TRUE(d.declare("a", 1, std::nullopt, kSmall));
    ASSERT_TRUE(d.declare("b", 1, 10, kSmall));
    ASSERT_TRUE(d.declare("c", 2, std::nullopt, kSmall));
    EXPECT_EQ(d.dictionary().get("a")->item(), 1);
    EXPECT_EQ(d.dictionary().get("c")->item(), 11);
    // An explicit (group, item) pair already held by another bank is refused, even though the name
    // is new.
    auto shared = d.declare("z", 1, 10, kSmall);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(),
              "bank \"z\" would share (group, item) (1, 10) with bank \"b\"; every bank needs its "
              "own");
    // Each case is refused as a schema parse error: a slash in the bank name, an empty bank name,
    // a comma in a column name, an inner length of 16777217, and a column name that appears twice.
    for (const auto& [bank, columns] :
         std::vector<std::pair<std::string, std::vector<ColumnDeclaration>>>{
             {"a/b", kSmall},
             {"", kSmall},
             {"ok", {{"x,y", "I"}}},
             {"ok", {{"x", "I#16777217"}}},
             {"ok", {{"x", "I"}, {"x", "F"}}}}) {
        auto refused = d.declare(bank, 5, 5, columns);
        ASSERT_FALSE(refused) << bank;
        EXPECT_EQ(refused.error().kind(), ErrorKind::SchemaParse) << refused.error().message();
    }
    Dict source;
    ASSERT_TRUE(source.try_add(*Schema::parse_text("{s::x/7/200}{n/I}")));
    // Declarations built over a source dictionary treat the source's bank names as taken and
    // number new items above the source's items.
    ops::Declarations decorating(source);
    // Redeclaring a source bank is refused as an invalid argument rather than a parse error, even
    // though the group differs.
    auto again = decorating.declare("s::x", 8, std::nullopt, kSmall);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::InvalidArgument);
    ASSERT_TRUE(decorating.declare("new", 7, std::nullopt, kSmall));
    // Items start above the source's largest; the refused call used up 201.
    EXPECT_EQ(decorating.dictionary().get("new")->item(), 202);
}

// name becomes the test-name suffix, spoil breaks one thing in a good batch, and message is the
// exact error extend() must return.
struct BadBatch {
    const char* name;
    std::function<void(std::vector<ops::BankInput>&, Good&)> spoil;
    std::string message;
};

// Each case breaks exactly one rule, so the message expected is the first and only fault the batch
// contains.
const BadBatch kBad[] = {
    {"unknown bank", [](auto& b, auto&) { b[1].name = "t::none"; },
     "unknown bank \"t::none\"; declare it with new_bank() first"},
    {"no offsets", [](auto& b, auto&) { b[0].offsets = {}; },
     "bank \"t::hits\": offsets must be non-empty"},
    {"decreasing offsets",
     [](auto& b, auto& g) {
         // b[0] is pointed at the changed vector explicitly, rather than relying on the input
         // built earlier by banks(). The offsets fail at their last step, from 3 to 2.
         g.hit_offsets = {0, 3, 2};
         b[0].offsets = g.hit_offsets;
     },
     "bank \"t::hits\": offsets must be non-negative and non-decreasing"},
    {"other event count",
     [](auto& b, auto& g) { b[1].offsets = std::span(g.small_offsets).first(2); },
     "all banks in one extend() must cover the same number of events"},
    {"unknown column", [](auto& b, auto&) { b[1].columns[0].name = "w"; },
     "bank \"t::small\" has no column \"w\""},
    {"other type", [](auto& b, auto&) { b[1].columns[0].type = DataType::Float; },
     "column \"v\": expected a contiguous 1-D float64 array"},
    {"too few values",
     [](auto& b, auto&) { b[0].columns[1].values = b[0].columns[1].values.first(32); },
     "bank \"t::hits\" column \"xyz\": 8 values but offsets × inner-length imply 9"},
    {"bank twice", [](auto& b, auto&) { b[1] = b[0]; },
     "banks of one extend() must differ in (group, item); \"t::hits\" repeats (300, 1)"},
    // The second event's small bank alone is too large: nothing of the first is written.
    {"bank too large later",
     [](auto& b, auto& g) {
         // 1 << 21 = 2097152 rows in the second event. Even with no columns supplied, the reported
         // size counts v's 8 bytes per row: 2097152 × 8 = 16777216, one byte over the limit.
         g.small_offsets = {0, 0, 1 << 21};
         b[1].offsets = g.small_offsets;
         b[1].columns.clear();
     },
     "bank \"t::small\" holds 16777216 bytes of data, over the 16777215-byte limit a HIPO "
     "structure header can describe (24-bit size field); split it across events or banks"},
};

class RefusedBatch : public ::testing::TestWithParam<BadBatch> {};

// After the refusal, not even the output file may exist, and the session must stay usable. The
// close summary counts 2 events, not 4, so the refused batch contributed none.
TEST_P(RefusedBatch, WritesNothingAndTheNextBatchGoesIn) {
    testing::ScratchDir dir;
    const auto path = dir.path() / "out.hipo";
    ops::WriteSession s = session(path);
    Good good;
    std::vector<ops::BankInput> banks = good.banks();
    GetParam().spoil(banks, good);
    auto refused = s.extend(banks, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), GetParam().message);
    EXPECT_FALSE(std::filesystem::exists(path));
    Good fine;
    ASSERT_TRUE(s.extend(fine.banks(), {}));
    auto summary = s.close();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->events, 2u);
    auto chain = Chain::from_paths(std::vector{path});
    ASSERT_TRUE(chain);
    auto read = chain->read_columns({{"t::hits", {"id"}}}, std::nullopt, 1);
    ASSERT_TRUE(read);
    // The first bank and first column read back are t::hits "id". All three ids must match byte
    // for byte what the second batch wrote.
    const ColumnData& ids = (*read)[0].columns[0].data;
    ASSERT_EQ(ids.bytes.size(), 3 * sizeof(int32_t));
    EXPECT_EQ(std::memcmp(ids.bytes.data(), fine.ids.data(), ids.bytes.size()), 0);
}

// gtest parameter names may hold only letters, digits and underscores, so the spaces in the case
// names are replaced.
INSTANTIATE_TEST_SUITE_P(Batches, RefusedBatch, ::testing::ValuesIn(kBad), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
});

TEST(WriteSession, ADecorateCopyShortOfItsSourceLeavesNoFile) {
    testing::ScratchDir dir;
    const auto source = dir.path() / "source.hipo";
    {
        // The source gets two events from one Good batch and is closed before the decorate session
        // opens it.
        ops::WriteSession s = session(source);
        Good good;
        ASSERT_TRUE(s.extend(good.banks(), {}));
        ASSERT_TRUE(s.close());
    }
    const auto copy = dir.path() / "copy.hipo";
    {
        auto d = ops::WriteSession::decorate(copy, Compression{}, std::nullopt, source.string());
        ASSERT_TRUE(d) << d.error().message();
        ASSERT_TRUE(d->declare("new", 1, 1, kSmall));
        // {0, 0} is one event with no rows, so the bank needs no column values. That covers only
        // the source's first event.
        std::vector<int64_t> one{0, 0};
        ASSERT_TRUE(d->extend(std::vector<ops::BankInput>{{"new", one, {}}}, {}));
        // close() refuses because the copy covers 1 of 2 source events. The file still exists
        // while the session object lives.
        auto refused = d->close();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "decorate covered 1 of the source's 2 events; provide data for all events");
        EXPECT_TRUE(std::filesystem::exists(copy));
    }
    // Once the decorate session is destroyed after its refused close, the partial copy is gone.
    EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace
}  // namespace brevla

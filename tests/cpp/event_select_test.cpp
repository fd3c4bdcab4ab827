// Keeping some structures of an event: the kept ones whole and in order, the header's length
// rewritten and its other words kept, composites copied with their format, unreadable bytes and
// short events.
#include "event/select.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/event_bytes.hpp"

namespace brevla {
namespace {

using testing::Buffer;
using testing::EventBuilder;

const Buffer kA = {1, 2, 3, 4};
const Buffer kB = {5, 6};
const Buffer kC = {7, 8, 9, 10, 11, 12, 13, 14};
const Buffer kRows = {1, 0, 0, 0, 2, 0, 0, 0};

EventBuilder three() {
    return EventBuilder()
        .tag(0x80000003)
        .reserved(9)
        .bank(1, 2, kA)
        .bank(300, 255, kB)
        .bank(1, 3, kC);
}

struct Case {
    std::string name;
    Buffer event;
    std::vector<uint32_t> keys;  // sorted
    Buffer expected;
};

TEST(KeepStructures, CopiesTheKeptStructuresWhole) {
    const std::vector<Case> cases = {
        {"all", three().build(), {1 * 256 + 2, 1 * 256 + 3, 300 * 256 + 255}, three().build()},
        {"first and last",
         three().build(),
         {1 * 256 + 2, 1 * 256 + 3},
         EventBuilder().tag(0x80000003).reserved(9).bank(1, 2, kA).bank(1, 3, kC).build()},
        {"none", three().build(), {7}, EventBuilder().tag(0x80000003).reserved(9).build()},
        {"other magic",
         EventBuilder().magic(0x62355645).bank(1, 2, kA).bank(1, 3, kC).build(),
         {1 * 256 + 3},
         EventBuilder().magic(0x62355645).bank(1, 3, kC).build()},
        {"composite with its format",
         EventBuilder().bank(1, 2, kA).composite(32100, 1, "2i", kRows, 4).build(),
         {32100 * 256 + 1},
         EventBuilder().composite(32100, 1, "2i", kRows, 4).build()},
        {"truncated last structure dropped",
         EventBuilder().bank(1, 2, kA).bank(1, 3, kC).truncate(16 + 12 + 8 + 3).build(),
         {1 * 256 + 2, 1 * 256 + 3},
         EventBuilder().bank(1, 2, kA).build()},
        {"short event as it is", Buffer{1, 2, 3, 4, 5}, {1 * 256 + 2}, Buffer{1, 2, 3, 4, 5}},
    };
    Buffer out = {0xff, 0xff};  // reused: whatever it held is replaced
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keep_structures(c.event, c.keys, out);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
}  // namespace brevla

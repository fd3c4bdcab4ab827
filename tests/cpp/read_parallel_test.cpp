/*
 * Tests parallel_map and LocalFile. The parallel_map tests run pools of zero to three threads and
 * check three things: results come back in item order, a failing item stops the map and its error
 * is returned, and the error returned is the lowest failing item's whatever the scheduling. The
 * LocalFile test writes a 256-byte scratch file whose byte i holds the value i. It then checks
 * exact-range reads, a read past the end, and the error from opening a missing path.
 */
#include "read/parallel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "file/local_file.hpp"

namespace brevla {
namespace {

// Handed by reference to every call of the mapped function; here it only counts calls.
struct Scratch {
    int tasks_run = 0;
};

TEST(ParallelMap, KeepsItemOrderOnEveryPoolChoice) {
    // Every pool size must yield the same ordered output, item i mapping to i*i.
    for (unsigned threads : {0u, 1u, 3u}) {
        auto r = parallel_map<size_t, Scratch>(1000, threads,
                                               [](size_t i, Scratch& s) -> Result<size_t> {
                                                   ++s.tasks_run;
                                                   return i * i;
                                               });
        ASSERT_TRUE(r) << threads;
        ASSERT_EQ(r->size(), 1000u);
        for (size_t i = 0; i < r->size(); ++i)
            ASSERT_EQ((*r)[i], i * i);
    }
}

TEST(ParallelMap, StopsAtAnErrorAndReturnsIt) {
    std::atomic<int> ran{0};
    // With one thread the items run in order, so item 10 fails after items 0 to 10 have run. A
    // count of 11 shows that no item after the failure was started.
    auto r = parallel_map<int, Scratch>(10000, 1, [&](size_t i, Scratch&) -> Result<int> {
        ++ran;
        if (i == 10) return fail(err::CorruptRecord{i, "bad"});
        return 0;
    });
    ASSERT_FALSE(r);
    // The failing item's number, 10, is printed in hex as 0xa.
    EXPECT_EQ(r.error().message(), "corrupt record at offset 0xa: bad");
    EXPECT_EQ(ran.load(), 11);

    auto par = parallel_map<int, Scratch>(100, 2, [](size_t i, Scratch&) -> Result<int> {
        // Items 3, 10, 17 and so on all fail; with two threads only the error kind is compared
        // here, not which item it names.
        if (i % 7 == 3) return fail(err::EventIndexOutOfRange{i, 0});
        return 0;
    });
    ASSERT_FALSE(par);
    EXPECT_EQ(par.error().kind(), ErrorKind::EventIndexOutOfRange);
}

// However the tasks are scheduled, the error is that of the lowest failing item, as one thread
// walking the items in order would report it: here item 5 fails late and item 900 at once.
TEST(ParallelMap, TheLowestFailingItemWinsOnEveryPool) {
    for (unsigned threads : {0u, 2u, 3u}) {
        for (int run = 0; run < 5; ++run) {
            auto r =
                parallel_map<int, Scratch>(1000, threads, [](size_t i, Scratch&) -> Result<int> {
                    if (i == 5) {
                        // The sleep makes item 5 fail later than item 900 is likely to on another
                        // thread. The expected message shows that the lower item is reported, not
                        // the one that failed first.
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return fail(err::CorruptRecord{i, "early item"});
                    }
                    if (i == 900) return fail(err::CorruptRecord{i, "late item"});
                    return 0;
                });
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "corrupt record at offset 0x5: early item") << threads;
        }
    }
}

TEST(LocalFile, ReadsExactRangesAndFailsPastTheEnd) {
    const auto path = std::filesystem::temp_directory_path() / "brevla_local_file_test.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 256; ++i)
            out.put(static_cast<char>(i));
    }
    auto file = LocalFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(*(*file)->size(), 256u);
    uint8_t buf[16];
    // Sixteen bytes from offset 100 hold the values 100 to 115.
    ASSERT_TRUE((*file)->read_exact_at(buf, 16, 100));
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[15], 115);
    // A zero-length read succeeds even at offset 1000, far past the 256-byte end.
    EXPECT_TRUE((*file)->read_exact_at(buf, 0, 1000));
    // Offsets 250 + 16 = 266 run past the 256-byte end, so the read fails with an Io error.
    auto past = (*file)->read_exact_at(buf, 16, 250);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), ErrorKind::Io);
    std::filesystem::remove(path);

    auto missing = LocalFile::open("/nonexistent/brevla.hipo");
    ASSERT_FALSE(missing);
    // The message carries the system's own error text for the missing path.
    EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

}  // namespace
}  // namespace brevla

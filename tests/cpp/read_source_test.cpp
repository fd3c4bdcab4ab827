/*
 * Tests resolve_one, which turns one source string into local paths. A directory yields its .hipo
 * entries sorted by bytes, an existing file is taken as it stands, and a pattern is expanded by
 * glob matching. Missing paths, URLs and malformed patterns fail with exact messages. SourceTest
 * gives each test its own scratch tree, builds it with touch, and compares results by their paths
 * relative to that tree. glob_match_component is tested on single components.
 */
#include "read/source.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "read/glob.hpp"

namespace brevla {
namespace {

namespace fs = std::filesystem;

class SourceTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and different tests from sharing one
        // tree.
        root_ = fs::temp_directory_path() /
                ("brevla_source_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left at the same path before the tree is rebuilt.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path touch(const fs::path& rel) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The unnamed stream writes one byte and closes at the end of the statement.
        std::ofstream(p) << "x";
        return p;
    }

    std::vector<std::string> names(const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const fs::path& p : paths)
            out.push_back(fs::relative(p, root_).native());
        return out;
    }

    fs::path root_;
};

TEST_F(SourceTest, DirectoryListsHipoFilesInAnyCaseSortedByBytes) {
    touch("run.hipo");
    touch("RUN2.HIPO");
    touch("notes.txt");
    touch(".hipo");
    touch("x.hipo.bak");
    fs::create_directories(root_ / "sub.hipo");
    auto paths = resolve_one(root_.native());
    ASSERT_TRUE(paths) << paths.error().message();
    // The file named just ".hipo" and "x.hipo.bak" are left out, while the directory sub.hipo and
    // the upper-case RUN2.HIPO are kept. Sorting by bytes puts "RUN2.HIPO" before "run.hipo",
    // since upper-case letters come first in ASCII.
    EXPECT_EQ(names(*paths), (std::vector<std::string>{"RUN2.HIPO", "run.hipo", "sub.hipo"}));
    // Returned paths keep the root as their prefix.
    EXPECT_EQ((*paths)[0], root_ / "RUN2.HIPO");
}

TEST_F(SourceTest, ExistingFileIsTakenLiterallyEvenWithPatternCharacters) {
    // The name holds a '*', but because the file exists it is not expanded, so ab.hipo is not
    // returned.
    const fs::path star = touch("a*.hipo");
    touch("ab.hipo");
    auto paths = resolve_one(star.native());
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, std::vector<fs::path>{star});
}

TEST_F(SourceTest, PatternsExpandWithinAndAcrossDirectories) {
    touch("a/r1.hipo");
    touch("a/r2.hipo");
    touch("a/deep/r3.hipo");
    touch("b/r10.hipo");
    touch("b/x.txt");
    touch("a/.hidden.hipo");
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;
    };
    // '?' takes exactly one character, so r10 misses the first pattern. '**' spans any depth,
    // including none. Results are sorted by bytes, so "a/deep/r3.hipo" precedes "a/r1.hipo". No
    // match and a missing directory both give an empty list, not an error.
    const Case cases[] = {
        {"*/r?.hipo", {"a/r1.hipo", "a/r2.hipo"}},
        {"*/r[0-9]*.hipo", {"a/r1.hipo", "a/r2.hipo", "b/r10.hipo"}},
        {"a/r[!1].hipo", {"a/r2.hipo"}},
        {"**/r*.hipo", {"a/deep/r3.hipo", "a/r1.hipo", "a/r2.hipo", "b/r10.hipo"}},
        {"a/**/*.hipo", {"a/.hidden.hipo", "a/deep/r3.hipo", "a/r1.hipo", "a/r2.hipo"}},
        {"b/*", {"b/r10.hipo", "b/x.txt"}},
        {"*/nothing*", {}},
        {"missing/*", {}},
    };
    for (const Case& c : cases) {
        auto paths = resolve_one((root_ / c.pattern).native());
        ASSERT_TRUE(paths) << c.pattern << ": " << paths.error().message();
        EXPECT_EQ(names(*paths), c.expected) << c.pattern;
    }
}

TEST(Source, RefusalsCarryTheirExactMessages) {
    struct Case {
        std::string source;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/brevla/x.hipo", ErrorKind::Io,
         "io error: no such file or directory: /nonexistent/brevla/x.hipo"},
        {"https://host/f.hipo", ErrorKind::Io,
         "io error: https://host/f.hipo is a URL: the native chain reads local paths, and "
         "brevla.open reads URLs by ranges"},
        {"root://srv//f.hipo", ErrorKind::Io,
         "io error: root://srv//f.hipo is a URL: the native chain reads local paths, and "
         "brevla.open reads URLs by ranges"},
        {"HTTPS://host/f.hipo", ErrorKind::Io,
         "io error: no such file or directory: HTTPS://host/f.hipo"},
        {"/nonexistent/\xff*.hipo", ErrorKind::Io,
         "io error: no such file or directory: /nonexistent/\xff*.hipo"},
        {"/tmp/a**b", ErrorKind::InvalidGlob,
         "invalid glob pattern \"/tmp/a**b\": Pattern syntax error near position 6: recursive "
         "wildcards must form a single path component, as in a/**/b"},
        {"/tmp/\xc3\xa9[ab", ErrorKind::InvalidGlob,
         "invalid glob pattern \"/tmp/\xc3\xa9[ab\": Pattern syntax error near position 6: "
         "unclosed character class"},
        {"/tmp/x]*", ErrorKind::InvalidGlob,
         "invalid glob pattern \"/tmp/x]*\": Pattern syntax error near position 6: unmatched "
         "']'"},
    };
    for (const Case& c : cases) {
        auto paths = resolve_one(c.source);
        ASSERT_FALSE(paths) << c.source;
        EXPECT_EQ(paths.error().kind(), c.kind) << c.source;
        EXPECT_EQ(paths.error().message(), c.message);
    }
}

TEST(Glob, ComponentMatching) {
    // A leading dot is matched by '*' here, a backslash matches itself, a ']' first in a class is
    // literal, '?' takes one character only, and case matters.
    EXPECT_TRUE(glob_match_component("*.hipo", ".x.hipo"));
    EXPECT_TRUE(glob_match_component("a\\b", "a\\b"));
    EXPECT_TRUE(glob_match_component("[]x]", "]"));
    EXPECT_FALSE(glob_match_component("r?.hipo", "r10.hipo"));
    EXPECT_FALSE(glob_match_component("*.HIPO", "a.hipo"));
}

}  // namespace
}  // namespace brevla

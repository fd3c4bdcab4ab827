// Opening files to read: what is not a regular file is refused before it is opened, and pooled
// files stay readable when there are more of them than descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "file/file_pool.hpp"
#include "file/local_file.hpp"
#include "support/memory_file.hpp"

namespace brevla {
namespace {

std::filesystem::path write_numbered(const testing::ScratchDir& dir, const std::string& name,
                                     uint8_t first) {
    testing::Buffer bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return dir.write(name, bytes);
}

TEST(LocalFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    testing::ScratchDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto socket_path = dir.path() / "socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {fifo, "io error: not a regular file (a FIFO)"},
        {"/dev/null", "io error: not a regular file (a character device)"},
        {socket_path, "io error: not a regular file (a socket)"},
        {dir.path(), "io error: Is a directory"},
    };
    for (const auto& [path, message] : cases) {
        for (const auto access : {LocalFile::Access::Read, LocalFile::Access::ReadWrite}) {
            auto file = LocalFile::open(path, access);
            ASSERT_FALSE(file) << path;
            EXPECT_EQ(file.error().message(), message);
        }
        auto pooled = PooledFile::open(path);
        ASSERT_FALSE(pooled);
        EXPECT_EQ(pooled.error().message(), message);
    }
    ::close(sock);
    // A file is written at offsets: a FIFO cannot take one, a device can.
    auto created = LocalFile::open(fifo, LocalFile::Access::Create);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "io error: not a regular file (a FIFO)");
    EXPECT_TRUE(LocalFile::open("/dev/null", LocalFile::Access::Create));
    auto directory = LocalFile::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().as<err::Io>()->code, EISDIR);
}

// More files than the pool keeps descriptors for: every file is read again and again in turn,
// so each read past the first round reopens its file.
TEST(PooledFile, ReadsEveryFileWhenThereAreMoreFilesThanDescriptors) {
    testing::ScratchDir dir;
    const size_t count = descriptor_pool_capacity() + 20;
    std::vector<std::shared_ptr<PooledFile>> files;
    for (size_t f = 0; f < count; ++f) {
        auto file =
            PooledFile::open(write_numbered(dir, fmt::format("f{}", f), static_cast<uint8_t>(f)));
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ((*file)->size(), 64u);
        files.push_back(std::move(*file));
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t f = 0; f < count; ++f) {
            uint8_t byte = 0;
            ASSERT_TRUE(files[f]->read_exact_at(&byte, 1, 10));
            ASSERT_EQ(byte, static_cast<uint8_t>(f + 10));
        }
    }
    uint8_t past[8];
    EXPECT_FALSE(files[0]->read_exact_at(past, sizeof past, 60));
}

// A file whose descriptor was closed is reopened by path: a file put in its place is not read.
TEST(PooledFile, AFileReplacedSinceItWasOpenedIsNotRead) {
    testing::ScratchDir dir;
    const auto path = write_numbered(dir, "replaced", 0);
    auto file = PooledFile::open(path);
    ASSERT_TRUE(file);
    std::vector<std::shared_ptr<PooledFile>> others;
    const auto push_out = [&] {
        for (size_t f = 0; f < descriptor_pool_capacity() + 1; ++f) {
            others.push_back(
                *PooledFile::open(write_numbered(dir, fmt::format("o{}", others.size()), 1)));
        }
    };
    push_out();
    // Renamed over the old one while that still exists, so the inode cannot be reused.
    std::filesystem::rename(write_numbered(dir, "replacement", 100), path);
    uint8_t byte = 0;
    auto read = (*file)->read_exact_at(&byte, 1, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "io error: the file was replaced since it was opened");
    push_out();
    std::filesystem::remove(path);
    read = (*file)->read_exact_at(&byte, 1, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "io error: No such file or directory");
}

// A file opened by a relative path is reopened where it was, whatever the working directory now.
TEST(PooledFile, AFileOpenedByARelativePathSurvivesAChangeOfDirectory) {
    testing::ScratchDir dir;
    write_numbered(dir, "relative", 7);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto file = PooledFile::open("relative");
    std::filesystem::current_path(before);
    ASSERT_TRUE(file);
    std::vector<std::shared_ptr<PooledFile>> others;
    for (size_t f = 0; f < descriptor_pool_capacity() + 1; ++f) {
        others.push_back(*PooledFile::open(write_numbered(dir, fmt::format("o{}", f), 1)));
    }
    uint8_t byte = 0;
    ASSERT_TRUE((*file)->read_exact_at(&byte, 1, 3));
    EXPECT_EQ(byte, 10);
}

}  // namespace
}  // namespace brevla

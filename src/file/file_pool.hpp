// Files read through a bounded, process-wide pool of open descriptors, so that a process may hold
// tens of thousands of files open for reading under a limit of a thousand descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "error/error.hpp"
#include "file/read_at.hpp"

namespace brevla {

// A regular file opened for reading whose descriptor the pool may close when others need room;
// a later read reopens it by path and checks that it is still the same file (device and inode).
// Reads in progress keep their descriptor open, so eviction never breaks a read.
class PooledFile final : public ReadAt {
  public:
    static Result<std::shared_ptr<PooledFile>> open(const std::filesystem::path& path);
    // The same with the descriptor just opened, for reads right after opening that need not go
    // through the pool (and its lock) while many files are opened at once.
    struct Opened {
        std::shared_ptr<PooledFile> file;
        std::shared_ptr<const ReadAt> descriptor;
    };
    static Result<Opened> open_with_descriptor(const std::filesystem::path& path);
    ~PooledFile() override;
    PooledFile(const PooledFile&) = delete;
    PooledFile& operator=(const PooledFile&) = delete;

    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const override;
    // The size when the file was opened.
    uint64_t size() const { return size_; }

  private:
    PooledFile(std::filesystem::path path, dev_t device, ino_t inode, uint64_t size);

    std::filesystem::path path_;
    dev_t device_;
    ino_t inode_;
    uint64_t size_;
    uint64_t id_;

    friend class DescriptorPool;
};

// How many descriptors the pool keeps open at most: a quarter of the soft limit on open files
// when the pool is first used, between 8 and 256.
size_t descriptor_pool_capacity();

}  // namespace brevla

// Test fixtures: a `ReadAt` over bytes in memory that records every read, and a scratch directory
// for fixtures that need a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file/read_at.hpp"
#include "support/event_bytes.hpp"

namespace brevla::testing {

class MemoryFile final : public ReadAt {
  public:
    struct Read {
        uint64_t offset;
        size_t length;
        bool operator==(const Read&) const = default;
    };

    explicit MemoryFile(Buffer bytes) : bytes_(std::move(bytes)) {}

    // Fails with `Io` past the end, and for any read that touches `failing_offset`.
    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const override;

    uint64_t size() const { return bytes_.size(); }
    std::vector<Read> reads() const;
    uint64_t bytes_read() const;
    void fail_reads_at(uint64_t offset) { failing_offset_ = offset; }

  private:
    Buffer bytes_;
    std::optional<uint64_t> failing_offset_;
    mutable std::mutex mutex_;
    mutable std::vector<Read> reads_;
};

// A fresh directory under the system's temporary directory, removed with its contents at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to a file of that name in the directory and returns its path.
    std::filesystem::path write(const std::string& name, const Buffer& bytes) const;

  private:
    std::filesystem::path path_;
};

}  // namespace brevla::testing

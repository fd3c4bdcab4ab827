// `LocalFile`: the `ReadAt` of a local file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "bytes/read_at.hpp"
#include "error/error.hpp"

namespace brevla {

// A read-only file descriptor, closed with its last owner.
class LocalFile final : public ReadAt {
  public:
    static Result<std::shared_ptr<LocalFile>> open(const std::filesystem::path& path);
    ~LocalFile() override;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const override;
    // The size of the open file (a stat of the descriptor, not of the path).
    Result<uint64_t> size() const;

  private:
    explicit LocalFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace brevla

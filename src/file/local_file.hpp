// `LocalFile`: the `ReadAt` of a local file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "file/read_at.hpp"

namespace brevla {

// A file descriptor, closed by `close` or with its last owner.
class LocalFile final : public ReadAt {
  public:
    // Read-only; read-write for in-place updates, never creating the file; or read-write on a file
    // created (permission bits 0666 before the process's mask) or truncated. A file to read or
    // update must be a regular file: a directory is refused with EISDIR, a FIFO, a device or a
    // socket with "not a regular file", before it is opened.
    enum class Access { Read, ReadWrite, Create };

    static Result<std::shared_ptr<LocalFile>> open(const std::filesystem::path& path,
                                                   Access access = Access::Read);
    ~LocalFile() override;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    // Fails when afterwards the file no longer holds all it read: cut while it was read.
    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const override;
    // The size of the open file (a stat of the descriptor, not of the path).
    Result<uint64_t> size() const;
    int fd() const { return fd_; }
    // Closes the descriptor and reports what close(2) reports: on NFS or Lustre, a write refused
    // for quota or space may first fail here. Later calls do nothing.
    Status close();

  private:
    explicit LocalFile(int fd) : fd_(fd) {}
    int fd_;
};

// Whether `a` and `b` name the same file: one device and inode, or, for paths that do not exist
// (yet), one resolved path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes all of `bytes` at `offset` of `fd`: retried after signals, continued after short writes;
// a write that accepts nothing is an `Io` error.
Status write_all_at(int fd, Bytes bytes, uint64_t offset);

}  // namespace brevla

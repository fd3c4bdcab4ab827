// `LocalFile`: pread and pwrite in loops, repeated after signals and continued after short
// transfers.
#include "file/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace brevla {

namespace {

constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Only regular files are read: a FIFO would block the reader, and a device or a socket holds no
// file of events. A directory is EISDIR, as the system reports it.
Status check_regular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return fail(io_error_from_errno(EISDIR));
    const char* what = S_ISFIFO(st.st_mode)   ? "not a regular file (a FIFO)"
                       : S_ISCHR(st.st_mode)  ? "not a regular file (a character device)"
                       : S_ISBLK(st.st_mode)  ? "not a regular file (a block device)"
                       : S_ISSOCK(st.st_mode) ? "not a regular file (a socket)"
                                              : "not a regular file";
    return fail(err::Io{0, what});
}

}  // namespace

Result<std::shared_ptr<LocalFile>> LocalFile::open(const std::filesystem::path& path,
                                                   Access access) {
    // Files to read are checked before they are opened; O_NONBLOCK keeps a FIFO put in their place
    // meanwhile from blocking the open, and the descriptor is checked again.
    int flags = O_CLOEXEC;
    switch (access) {
        case Access::Read:
            flags |= O_RDONLY | O_NONBLOCK;
            break;
        case Access::ReadWrite:
            flags |= O_RDWR | O_NONBLOCK;
            break;
        case Access::Create:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
    }
    struct stat st;
    if (access != Access::Create) {
        if (::stat(path.c_str(), &st) != 0) return fail(io_error_from_errno(errno));
        BREVLA_TRY(check_regular(st));
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error_from_errno(errno));
    auto file = std::shared_ptr<LocalFile>(new LocalFile(fd));
    if (::fstat(fd, &st) != 0) return fail(io_error_from_errno(errno));
    // A file is written at offsets, so a FIFO cannot take one; a device (/dev/null) can.
    if (access != Access::Create || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        BREVLA_TRY(check_regular(st));
    }
    return file;
}

LocalFile::~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status LocalFile::close() {
    const int fd = std::exchange(fd_, -1);
    // Not retried after EINTR: Linux releases the descriptor whatever close(2) reports, and an
    // interrupted close leaves unknown whether the last writes reached the file.
    if (fd >= 0 && ::close(fd) != 0) return fail(io_error_from_errno(errno));
    return {};
}

Status LocalFile::read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const {
    if (length == 0) return {};
    const uint64_t end = offset + length;
    while (length > 0) {
        if (offset > kMaxFileOffset) return fail(io_error_from_errno(EINVAL));
        const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_from_errno(errno));
        }
        if (n == 0) return fail(err::Io{0, "failed to fill whole buffer"});
        buffer += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    // A file cut while the kernel copies its pages can leave zeros in place of the cut page's
    // bytes in a read of full length; the file's size afterwards tells.
    BREVLA_ASSIGN_OR_RETURN(const uint64_t now, size());
    if (now < end) return fail(err::Io{0, "file shrank while being read"});
    return {};
}

Result<uint64_t> LocalFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(io_error_from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa;
    struct stat sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    std::error_code ignored;
    return std::filesystem::weakly_canonical(a, ignored) ==
           std::filesystem::weakly_canonical(b, ignored);
}

Status write_all_at(int fd, Bytes bytes, uint64_t offset) {
    while (!bytes.empty()) {
        if (offset > kMaxFileOffset) return fail(io_error_from_errno(EINVAL));
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_from_errno(errno));
        }
        if (n == 0) return fail(err::Io{0, "failed to write whole buffer"});
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

}  // namespace brevla

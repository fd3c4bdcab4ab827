// The descriptor pool: least recently used descriptors are closed first.
#include "file/file_pool.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "file/local_file.hpp"

namespace brevla {

class DescriptorPool {
  public:
    static DescriptorPool& instance() {
        // Never destroyed: files may be released by other static objects at exit.
        static DescriptorPool* pool = new DescriptorPool(compute_capacity());
        return *pool;
    }

    size_t capacity() const { return capacity_; }

    // An open descriptor of `file`, from the pool or opened again.
    Result<std::shared_ptr<LocalFile>> acquire(const PooledFile& file) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(file.id_); it != entries_.end()) {
                recent_.splice(recent_.begin(), recent_, it->second);
                return it->second->second;
            }
        }
        // Opened outside the lock, so that files open in parallel.
        BREVLA_ASSIGN_OR_RETURN(std::shared_ptr<LocalFile> opened, LocalFile::open(file.path_));
        struct stat st;
        if (::fstat(opened->fd(), &st) != 0) return fail(io_error_from_errno(errno));
        if (st.st_dev != file.device_ || st.st_ino != file.inode_) {
            return fail(err::Io{0, "the file was replaced since it was opened"});
        }
        return insert(file.id_, std::move(opened));
    }

    // Keeps `opened` as the descriptor of file `id`, closing the least recently used beyond the
    // capacity; another thread's descriptor for the same file wins.
    std::shared_ptr<LocalFile> insert(uint64_t id, std::shared_ptr<LocalFile> opened) {
        std::shared_ptr<LocalFile> evicted;
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            recent_.splice(recent_.begin(), recent_, it->second);
            return it->second->second;
        }
        recent_.emplace_front(id, opened);
        entries_.emplace(id, recent_.begin());
        if (recent_.size() > capacity_) {
            // Closed after the lock is released, by the last holder of the descriptor.
            evicted = std::move(recent_.back().second);
            entries_.erase(recent_.back().first);
            recent_.pop_back();
        }
        return opened;
    }

    void forget(uint64_t id) {
        std::shared_ptr<LocalFile> closed;
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            closed = std::move(it->second->second);
            recent_.erase(it->second);
            entries_.erase(it);
        }
    }

    uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  private:
    explicit DescriptorPool(size_t capacity) : capacity_(capacity) { reserve_descriptor_table(); }

    // The kernel grows a process's descriptor table as descriptors are opened, and a growth
    // while other threads run waits for them all; growing it once, to what the pool will use,
    // keeps that out of parallel opening. F_DUPFD takes the lowest free number from the one
    // asked for, so no open descriptor is touched.
    void reserve_descriptor_table() const {
        const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(capacity_) + 64);
        if (probe >= 0) ::close(probe);
    }

    static size_t compute_capacity() {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return 256;
        }
        return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 8, 256);
    }

    using Entry = std::pair<uint64_t, std::shared_ptr<LocalFile>>;

    const size_t capacity_;
    std::atomic<uint64_t> next_id_{1};
    std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> entries_;
};

PooledFile::PooledFile(std::filesystem::path path, dev_t device, ino_t inode, uint64_t size)
    : path_(std::move(path)),
      device_(device),
      inode_(inode),
      size_(size),
      id_(DescriptorPool::instance().next_id()) {}

Result<std::shared_ptr<PooledFile>> PooledFile::open(const std::filesystem::path& path) {
    BREVLA_ASSIGN_OR_RETURN(Opened opened, open_with_descriptor(path));
    return std::move(opened.file);
}

Result<PooledFile::Opened> PooledFile::open_with_descriptor(const std::filesystem::path& path) {
    BREVLA_ASSIGN_OR_RETURN(std::shared_ptr<LocalFile> opened, LocalFile::open(path));
    struct stat st;
    if (::fstat(opened->fd(), &st) != 0) return fail(io_error_from_errno(errno));
    // Reopened by its absolute path, so that a change of working directory does not lose it.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    std::shared_ptr<PooledFile> file(new PooledFile(std::move(absolute), st.st_dev, st.st_ino,
                                                    static_cast<uint64_t>(st.st_size)));
    DescriptorPool::instance().insert(file->id_, opened);
    return Opened{std::move(file), std::move(opened)};
}

PooledFile::~PooledFile() {
    DescriptorPool::instance().forget(id_);
}

Status PooledFile::read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const {
    BREVLA_ASSIGN_OR_RETURN(const std::shared_ptr<LocalFile> descriptor,
                            DescriptorPool::instance().acquire(*this));
    return descriptor->read_exact_at(buffer, length, offset);
}

size_t descriptor_pool_capacity() {
    return DescriptorPool::instance().capacity();
}

}  // namespace brevla

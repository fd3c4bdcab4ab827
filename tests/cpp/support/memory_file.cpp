// Test fixtures: an in-memory `ReadAt` that records its reads, and a scratch directory.
#include "support/memory_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace brevla::testing {

// Every call is logged before any check, so zero-length and failing reads appear in `reads()` too.
// The lock covers only the log.
Status MemoryFile::read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const {
    {
        std::lock_guard lock(mutex_);
        reads_.push_back({offset, length});
    }
    if (length == 0) return {};
    // The subtraction form avoids overflowing offset + length. Example: size 100, offset 90,
    // length 20 fails, because 20 > 100 - 90.
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
        return fail(err::Io{0, "failed to fill whole buffer"});
    }
    // The failure offset must lie in [offset, offset + length). Example: failing offset 50 with a
    // read at 40 fails for length 11 but not for length 10. Out-of-range reads report the
    // end-of-data error first.
    if (failing_offset_ && *failing_offset_ >= offset && *failing_offset_ - offset < length) {
        return fail(err::Io{5, "injected read failure"});
    }
    if (length > 0) std::memcpy(buffer, bytes_.data() + offset, length);
    return {};
}

std::vector<MemoryFile::Read> MemoryFile::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// Sums the lengths of every logged read, including reads that failed.
uint64_t MemoryFile::bytes_read() const {
    uint64_t n = 0;
    for (const Read& r : reads())
        n += r.length;
    return n;
}

// The process id and a per-process atomic counter keep names distinct across concurrent test
// processes and across several directories in one process. remove_all clears leftovers from an
// earlier process with the same id.
ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("brevla_scratch_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

// The error_code overload keeps the destructor from throwing when removal fails.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& name, const Buffer& bytes) const {
    const std::filesystem::path p = path_ / name;
    // trunc replaces the contents of any earlier file of the same name.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return p;
}

}  // namespace brevla::testing

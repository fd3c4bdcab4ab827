// `FetchedFile`: the `ReadAt` of a file whose bytes arrive from elsewhere (a server, a Python file
// object), by ranges the caller fetches and hands over. How they travel is not the core's concern.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "file/read_at.hpp"

namespace brevla {

// A byte range of a file: `length` bytes from `offset`.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;

    uint64_t end() const { return offset + length; }
    bool operator==(const ByteRange&) const = default;
};

// A file of `size` bytes of which some ranges are held in memory. A read of bytes not held fails
// with `Io` and is remembered as missing, so that the caller can fetch them and try again: opening
// a file and reading it run unchanged over whatever has been fetched.
class FetchedFile final : public ReadAt {
  public:
    explicit FetchedFile(uint64_t size) : size_(size) {}

    uint64_t size() const { return size_; }

    // Holds `bytes` (copied) from `offset`; bytes held already are kept, so that a read never sees
    // two versions of a byte. Ranges added with `keep` survive `release`: the opening's.
    Status add(uint64_t offset, Bytes bytes, bool keep);
    // Drops every range not kept: what one read fetched, once the read is done.
    void release();
    // Whether all of `range` is held.
    bool holds(ByteRange range) const;
    // The held bytes, so that a caller bounds what it keeps.
    uint64_t held_bytes() const;

    // The ranges reads asked for and did not find since the last call, in ascending order, merged.
    std::vector<ByteRange> take_missing() const;

    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const override;

  private:
    struct Held {
        std::vector<uint8_t> bytes;
        bool keep = false;
    };

    bool holds_locked(ByteRange range) const;

    uint64_t size_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Held> held_;  // by offset; never overlapping
    mutable std::vector<ByteRange> missing_;
};

// Merges ranges that lie less than `gap` bytes apart into one, as long as the merged range stays
// within `max_length`; ranges are sorted first. What a reader fetches in one request.
std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges, uint64_t gap, uint64_t max_length);

}  // namespace brevla

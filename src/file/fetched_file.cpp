// Fetched ranges kept sorted and disjoint, read by copy under one lock: reads are whole records or
// streams, so the lock is taken a few times per record, never per event.
#include "file/fetched_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace brevla {

Status FetchedFile::add(uint64_t offset, Bytes bytes, bool keep) {
    // Written as size_ - offset so that offset + size cannot overflow.
    if (offset > size_ || bytes.size() > size_ - offset) {
        return fail(err::Io{0, fmt::format("fetched bytes {}..{} lie past the end of the file "
                                           "({} bytes): the file changed since it was opened",
                                           offset, offset + bytes.size(), size_)});
    }
    std::lock_guard lock(mutex_);
    uint64_t at = offset;
    const uint64_t end = offset + bytes.size();
    // The parts of [offset, end) between the ranges held already become ranges of their own.
    auto next = held_.upper_bound(at);
    if (next != held_.begin()) {
        auto before = std::prev(next);
        // A held range starting before offset may already cover its first bytes.
        at = std::max(at, before->first + before->second.bytes.size());
    }
    while (at < end) {
        const uint64_t stop = next == held_.end() ? end : std::min(end, next->first);
        if (stop > at) {
            Held piece{std::vector<uint8_t>(bytes.begin() + (at - offset),
                                            bytes.begin() + (stop - offset)),
                       keep};
            // The new piece sits just before next, so next is the right hint.
            held_.emplace_hint(next, at, std::move(piece));
        }
        if (next == held_.end()) break;
        at = std::max(at, next->first + next->second.bytes.size());
        ++next;
    }
    return {};
}

void FetchedFile::release() {
    std::lock_guard lock(mutex_);
    // Kept ranges stay however often release runs.
    std::erase_if(held_, [](const auto& entry) { return !entry.second.keep; });
}

// The caller holds mutex_. Follows the held ranges from the one at or before offset while each
// starts at or before the position reached; any gap fails. An empty range is always held.
bool FetchedFile::holds_locked(ByteRange range) const {
    uint64_t at = range.offset;
    auto it = held_.upper_bound(at);
    if (it == held_.begin()) return range.length == 0;
    --it;
    while (at < range.end()) {
        if (it == held_.end() || it->first > at) return false;
        const uint64_t stop = it->first + it->second.bytes.size();
        // The range before at ends at or before it, so at is not held.
        if (stop <= at) return false;
        at = stop;
        ++it;
    }
    return true;
}

bool FetchedFile::holds(ByteRange range) const {
    std::lock_guard lock(mutex_);
    return holds_locked(range);
}

uint64_t FetchedFile::held_bytes() const {
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const auto& [offset, held] : held_)
        total += held.bytes.size();
    return total;
}

std::vector<ByteRange> FetchedFile::take_missing() const {
    std::lock_guard lock(mutex_);
    // A moved-from vector's state is unspecified, so clear makes it empty for the reads that
    // follow.
    std::vector<ByteRange> out = std::move(missing_);
    missing_.clear();
    // With gap 0 and no length cap, only overlapping or touching requests merge.
    return coalesce(std::move(out), 0, UINT64_MAX);
}

Status FetchedFile::read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const {
    if (offset > size_ || length > size_ - offset) {
        return fail(err::Io{0, "failed to fill whole buffer"});
    }
    std::lock_guard lock(mutex_);
    if (!holds_locked({offset, length})) {
        // The whole request is recorded; add later stores only the bytes not yet held.
        missing_.push_back({offset, length});
        return fail(
            err::Io{0, fmt::format("bytes {}..{} have not been fetched", offset, offset + length)});
    }
    // holds_locked succeeded, so a range starts at or before offset and prev is valid.
    auto it = std::prev(held_.upper_bound(offset));
    uint64_t at = offset;
    // Held ranges do not overlap and cover the request without gaps, so each step continues in the
    // next map entry.
    while (at < offset + length) {
        const Held& held = it->second;
        const uint64_t from = at - it->first;
        const uint64_t count = std::min<uint64_t>(held.bytes.size() - from, offset + length - at);
        std::memcpy(buffer + (at - offset), held.bytes.data() + from, count);
        at += count;
        ++it;
    }
    return {};
}

// Sorted by offset, a range merges into the last output range when it starts within gap of that
// range's end and the merged length stays within max_length. For example, [0,10) and [15,20) with
// gap 5 become [0,20).
std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges, uint64_t gap, uint64_t max_length) {
    std::ranges::sort(ranges, {}, &ByteRange::offset);
    std::vector<ByteRange> out;
    for (const ByteRange& range : ranges) {
        if (range.length == 0) continue;
        if (!out.empty()) {
            ByteRange& last = out.back();
            const uint64_t end = std::max(last.end(), range.end());
            if (range.offset <= last.end() + gap && end - last.offset <= max_length) {
                last.length = end - last.offset;
                continue;
            }
            if (range.end() <= last.end()) continue;  // inside a range too long to grow
            // When the last range may not grow, an overlapping range adds only its tail. For
            // example, with max_length 10, [0,10) and [5,15) give [0,10) and [10,15).
            if (range.offset < last.end()) {
                out.push_back({last.end(), range.end() - last.end()});
                continue;
            }
        }
        out.push_back(range);
    }
    return out;
}

}  // namespace brevla

// Reading a file's bytes through a mapping of them instead of a copy, guarded against the file
// being cut short while it is mapped.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "bytes/bytes.hpp"
#include "error/error.hpp"

namespace brevla {

// Bytes [offset, offset + length) of a file, mapped read-only; unmapped with their owner.
class MappedBytes {
  public:
    // The mapping of a descriptor's bytes, with their pages read in; none when the file cannot be
    // mapped or no longer holds them all, for the caller to read them instead.
    static std::optional<MappedBytes> map(int fd, uint64_t offset, size_t length);

    MappedBytes(MappedBytes&& other) noexcept { *this = std::move(other); }
    MappedBytes& operator=(MappedBytes&& other) noexcept;
    ~MappedBytes();

    Bytes bytes() const { return {data_, length_}; }

  private:
    MappedBytes() = default;

    void* base_ = nullptr;  // page-aligned start of the mapping
    size_t mapped_ = 0;
    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
};

// Runs `read(bytes)` over mapped bytes. Reading a page of a file that has been cut short below it
// raises SIGBUS; within such a read, the signal is taken: the rest of the mapping reads as zeros,
// and the read fails with `Io` "file shrank while being read" whatever `read` returned. `read`
// must hold any value it derives from the bytes to the checks it makes of them, for bytes of a
// file changed under the mapping may differ between two reads.
template <typename Read>
Status read_mapped(const MappedBytes& mapped, Read&& read);

namespace detail {

// Marks the calling thread's reads of `bytes` as guarded until destroyed. The signal handler reads
// the members, so they are plain fields.
class BusGuard {
  public:
    explicit BusGuard(Bytes bytes);
    ~BusGuard();
    BusGuard(const BusGuard&) = delete;
    BusGuard& operator=(const BusGuard&) = delete;

    // Whether a read of the bytes raised SIGBUS.
    bool faulted() const;

    const uint8_t* begin;
    const uint8_t* end;
    volatile std::sig_atomic_t fault = 0;
    BusGuard* outer;
};

}  // namespace detail

template <typename Read>
Status read_mapped(const MappedBytes& mapped, Read&& read) {
    Status status;
    {
        detail::BusGuard guard(mapped.bytes());
        status = read(mapped.bytes());
        if (guard.faulted()) return fail(err::Io{0, "file shrank while being read"});
    }
    return status;
}

}  // namespace brevla

// Little-endian integer access on byte buffers, used by every decoder and encoder.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace brevla {

// Every structure this system writes is little-endian, and so is the host it runs on; reads are
// plain unaligned loads. Callers establish offset + width <= size before calling.
static_assert(std::endian::native == std::endian::little, "brevla assumes a little-endian host");

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;
using ByteBuffer = std::vector<uint8_t>;

// Leaves elements that a container adds uninitialised, for buffers that are filled whole after
// they are sized (by a codec or by copies), so that sizing them costs no pass over their memory.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A byte vector whose `resize` does not zero what it adds.
using RawBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

template <typename T>
inline T load_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint16_t read_u16(Bytes b, size_t offset) {
    return load_le<uint16_t>(b.data() + offset);
}
inline uint32_t read_u32(Bytes b, size_t offset) {
    return load_le<uint32_t>(b.data() + offset);
}
inline uint64_t read_u64(Bytes b, size_t offset) {
    return load_le<uint64_t>(b.data() + offset);
}

// A field of a header that may have been written big-endian, where each field is byte-swapped as a
// whole.
inline uint32_t read_u32_swapped_if(Bytes b, size_t offset, bool swap) {
    const uint32_t v = read_u32(b, offset);
    return swap ? std::byteswap(v) : v;
}
inline uint64_t read_u64_swapped_if(Bytes b, size_t offset, bool swap) {
    const uint64_t v = read_u64(b, offset);
    return swap ? std::byteswap(v) : v;
}

template <typename T>
inline void store_le(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

inline void write_u32_at(MutableBytes b, size_t offset, uint32_t v) {
    store_le(b.data() + offset, v);
}

template <typename T, typename Alloc>
inline void append_le(std::vector<uint8_t, Alloc>& out, T v) {
    const size_t at = out.size();
    out.resize(at + sizeof v);
    store_le(out.data() + at, v);
}

inline void append_u16(ByteBuffer& out, uint16_t v) {
    append_le(out, v);
}
inline void append_u32(ByteBuffer& out, uint32_t v) {
    append_le(out, v);
}
inline void append_u64(ByteBuffer& out, uint64_t v) {
    append_le(out, v);
}

template <typename Alloc>
inline void append_bytes(std::vector<uint8_t, Alloc>& out, Bytes b) {
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace brevla

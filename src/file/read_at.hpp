// `ReadAt`: the positional read interface record readers fetch bytes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes/bytes.hpp"
#include "error/error.hpp"

namespace brevla {

// Reads at explicit offsets without a shared file position, so one handle serves many threads.
class ReadAt {
  public:
    virtual ~ReadAt() = default;
    // Fills `buffer` with exactly `length` bytes from `offset`, or fails with `Io`.
    virtual Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const = 0;
};

// The `length` bytes at `offset`, read into `buffer`, which grows as needed and is reused.
inline Result<Bytes> read_bytes_at(const ReadAt& reader, size_t length, uint64_t offset,
                                   ByteBuffer& buffer) {
    if (buffer.size() < length) buffer.resize(length);
    BREVLA_TRY(reader.read_exact_at(buffer.data(), length, offset));
    return Bytes(buffer.data(), length);
}

}  // namespace brevla

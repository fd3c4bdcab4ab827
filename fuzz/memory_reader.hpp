// A `ReadAt` over a copy of the fuzzer's input, so every reader sees it as a file of that size.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "file/read_at.hpp"

namespace brevla::fuzz {

class MemoryReader final : public ReadAt {
  public:
    MemoryReader(const uint8_t* data, size_t size) : bytes_(data, data + size) {}

    uint64_t size() const { return bytes_.size(); }

    Status read_exact_at(uint8_t* buffer, size_t length, uint64_t offset) const override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            return fail(err::Io{0, "failed to fill whole buffer"});
        }
        if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
        return {};
    }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace brevla::fuzz

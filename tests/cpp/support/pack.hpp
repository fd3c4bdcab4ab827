// Test fixtures: compressing fixture payloads and streams with the compression libraries.
#pragma once

#include <cstdint>
#include <span>

#include "support/event_bytes.hpp"

namespace brevla::testing {

// `input` compressed as one block of the codec that record code `code` names: stored, LZ4 fast,
// LZ4 HC at level 9, one gzip member at level 6, or one zstd frame at level 3.
Buffer compress_block(uint8_t code, std::span<const uint8_t> input);

// A columnar stream: as `compress_block`, except that an empty stream stays empty.
Buffer pack_stream(uint8_t code, std::span<const uint8_t> input);

}  // namespace brevla::testing

// An event cut down to some of its banks, as a skim that keeps only chosen banks writes it.
#pragma once

#include <cstdint>
#include <span>

#include "bytes/bytes.hpp"

namespace brevla {

// Replaces `out` with the event header of `event` followed, in stored order, by each whole
// structure (header and data) whose key group × 256 + item is in `sorted_keys`; the header's
// event length is set to the bytes kept, its magic, tag and reserved word are kept. Bytes the
// structure walk cannot read (a truncated last structure) are dropped with the unkept ones. An
// event too short for its header holds no structure and is copied as it is.
void keep_structures(Bytes event, std::span<const uint32_t> sorted_keys, ByteBuffer& out);

}  // namespace brevla

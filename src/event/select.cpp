// Copying the kept structures of a standard event whole, without looking into their data.
#include "event/select.hpp"

#include <algorithm>

#include "event/event.hpp"

namespace brevla {

void keep_structures(Bytes event, std::span<const uint32_t> sorted_keys, ByteBuffer& out) {
    if (event.size() < kEventHeaderSize) {
        out.assign(event.begin(), event.end());
        return;
    }
    // Never more than the event: one allocation for a reused buffer's first event at most.
    out.reserve(event.size());
    out.assign(event.begin(), event.begin() + kEventHeaderSize);
    for (const Structure& s : StructureIter(event)) {
        if (!std::ranges::binary_search(sorted_keys, uint32_t{s.group} * 256 + s.item)) continue;
        // The walk hands out the data; its 8-byte header lies just before it in the event.
        const size_t at = static_cast<size_t>(s.data.data() - event.data()) - kStructureHeaderSize;
        append_bytes(out, event.subspan(at, kStructureHeaderSize + s.data_size));
    }
    write_u32_at(out, 4, static_cast<uint32_t>(out.size()));
}

}  // namespace brevla

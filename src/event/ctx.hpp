// A per-event view that answers tag, structure and composite questions whatever holds the event.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "event/composite.hpp"
#include "event/event.hpp"
#include "wire/bytes.hpp"

namespace brevla {

// A cheap value borrowing one event. Today the event is always standard bytes; events of
// columnar records join as further sources.
class EventCtx {
  public:
    // A view over the bytes of a standard event, which must outlive it.
    static EventCtx standard(Bytes event) { return EventCtx(Standard{event}); }
    static EventCtx standard(ByteBuffer&& event) = delete;

    uint32_t tag() const;
    StructureIter structures() const;

    // The first composite structure with this (group, item); ordinary banks of the same identity
    // are passed over. None when there is none or when that first one is malformed.
    std::optional<CompositeView> composite_by_id(uint16_t group, uint8_t item) const;

  private:
    struct Standard {
        Bytes bytes;
    };
    using Source = std::variant<Standard>;

    explicit EventCtx(Source source) : source_(source) {}

    Source source_;
};

}  // namespace brevla

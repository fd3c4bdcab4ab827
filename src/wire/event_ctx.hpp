// A per-event view that answers tag, structure and composite questions whatever holds the event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "bytes/bytes.hpp"
#include "event/composite.hpp"
#include "event/event.hpp"
#include "wire/by_bank.hpp"
#include "wire/per_column.hpp"

namespace brevla {

// The structures of an event whatever holds it: a standard walk or a by-bank walk.
class EventStructures : public WalkRange<EventStructures> {
  public:
    explicit EventStructures(StructureIter walk) : walk_(walk) {}
    explicit EventStructures(ByBankStructureIter walk) : walk_(walk) {}
    std::optional<Structure> next() {
        return std::visit([](auto& walk) { return walk.next(); }, walk_);
    }

  private:
    std::variant<StructureIter, ByBankStructureIter> walk_;
};

// A cheap value over one event: borrowed standard bytes, or an event of a shared columnar record.
class EventCtx {
  public:
    // A view over the bytes of a standard event, which must outlive it.
    static EventCtx standard(Bytes event) { return EventCtx(Standard{event}); }
    static EventCtx standard(ByteBuffer&& event) = delete;
    // Views over event `event` of a columnar record, sharing the record.
    static EventCtx by_bank(std::shared_ptr<const ByBankRecord> record, uint32_t event) {
        return EventCtx(ByBank{std::move(record), event});
    }
    static EventCtx per_column(std::shared_ptr<const PerColumnRecord> record, uint32_t event) {
        return EventCtx(PerColumn{std::move(record), event});
    }

    uint32_t tag() const;
    EventStructures structures() const;

    // The first composite structure with this (group, item); ordinary banks of the same identity
    // are passed over. None when there is none or when that first one is malformed.
    std::optional<CompositeView> composite_by_id(uint16_t group, uint8_t item) const;

  private:
    struct Standard {
        Bytes bytes;
    };
    struct ByBank {
        std::shared_ptr<const ByBankRecord> record;
        uint32_t event;
    };
    struct PerColumn {
        std::shared_ptr<const PerColumnRecord> record;
        uint32_t event;
    };
    using Source = std::variant<Standard, ByBank, PerColumn>;

    explicit EventCtx(Source source) : source_(std::move(source)) {}

    Source source_;
};

}  // namespace brevla

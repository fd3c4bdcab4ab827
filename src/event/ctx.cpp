// Tag, structures and composite lookup of an event view, dispatched on the event's source.
#include "event/ctx.hpp"

namespace brevla {

uint32_t EventCtx::tag() const {
    return std::visit([](const Standard& s) { return event_tag(s.bytes); }, source_);
}

StructureIter EventCtx::structures() const {
    return std::visit([](const Standard& s) { return StructureIter(s.bytes); }, source_);
}

std::optional<CompositeView> EventCtx::composite_by_id(uint16_t group, uint8_t item) const {
    return std::visit(
        [&](const Standard& s) -> std::optional<CompositeView> {
            for (const Structure& structure : StructureIter(s.bytes)) {
                if (structure.group != group || structure.item != item ||
                    structure.format_length == 0) {
                    continue;
                }
                // Only the first candidate counts, well formed or not.
                return composite_view(structure);
            }
            return std::nullopt;
        },
        source_);
}

}  // namespace brevla

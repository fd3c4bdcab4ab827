// Tag, structures and composite lookup of an event view, dispatched on the event's source.
#include "wire/event_ctx.hpp"

namespace brevla {

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

uint32_t EventCtx::tag() const {
    return std::visit(Overloaded{[](const Standard& s) { return event_tag(s.bytes); },
                                 [](const auto& c) { return c.record->event_tag(c.event); }},
                      source_);
}

EventStructures EventCtx::structures() const {
    return std::visit(
        Overloaded{[](const Standard& s) { return EventStructures(StructureIter(s.bytes)); },
                   [](const ByBank& c) {
                       return EventStructures(ByBankStructureIter(*c.record, c.event));
                   },
                   // Per-column events are read column by column or rebuilt, not walked.
                   [](const PerColumn&) { return EventStructures(StructureIter(Bytes())); }},
        source_);
}

std::optional<CompositeView> EventCtx::composite_by_id(uint16_t group, uint8_t item) const {
    const auto* s = std::get_if<Standard>(&source_);
    // Composite banks are looked up in standard bytes only.
    if (s == nullptr) return std::nullopt;
    for (const Structure& structure : StructureIter(s->bytes)) {
        if (structure.group != group || structure.item != item || structure.format_length == 0) {
            continue;
        }
        // Only the first candidate counts, well formed or not.
        return composite_view(structure);
    }
    return std::nullopt;
}

}  // namespace brevla

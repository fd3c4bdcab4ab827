// The bytes and tag of an owned event, by the layout of its record.
#include "read/owned.hpp"

namespace brevla {

OwnedEvent::OwnedEvent(SharedRecord record, uint32_t index, uint64_t record_tag,
                       std::shared_ptr<const Dict> dictionary)
    : record_(std::move(record)),
      index_(index),
      record_tag_(record_tag),
      dictionary_(std::move(dictionary)) {}

uint32_t OwnedEvent::tag() const {
    return event_tag_of(view_of(record_), index_);
}

Result<Bytes> OwnedEvent::bytes() const {
    if (const auto* standard = std::get_if<std::shared_ptr<const StandardRecord>>(&record_)) {
        const StandardRecord& r = **standard;
        // The offsets were checked against the payload when the record was decoded; an event
        // number past them is a misuse of this handle.
        if (index_ + uint64_t{1} >= r.offsets.size()) {
            return fail(err::CorruptRecord{0, "event range outside the record payload"});
        }
        return r.view().event(index_);
    }
    // The record's events are rebuilt all at once, for this event and the others a reader asks
    // for; a record that cannot be rebuilt whole is rebuilt event by event, so that each event
    // reports its own damage.
    const StandardForm* form =
        kind() == Kind::ByBank
            ? std::get<std::shared_ptr<const ByBankRecord>>(record_)->standard_form()
            : std::get<std::shared_ptr<const PerColumnRecord>>(record_)->standard_form(
                  *dictionary_);
    if (form != nullptr) return form->event(index_);
    BREVLA_ASSIGN_OR_RETURN(
        const RawBuffer* rebuilt,
        rebuilt_.get_or_try_build([&]() -> Result<std::unique_ptr<RawBuffer>> {
            Result<RawBuffer> built =
                kind() == Kind::ByBank
                    ? std::get<std::shared_ptr<const ByBankRecord>>(record_)->event_bytes(index_)
                    : std::get<std::shared_ptr<const PerColumnRecord>>(record_)->event_bytes(
                          index_, *dictionary_);
            if (!built) return fail(std::move(built).error());
            return std::make_unique<RawBuffer>(*std::move(built));
        }));
    return Bytes(*rebuilt);
}

}  // namespace brevla

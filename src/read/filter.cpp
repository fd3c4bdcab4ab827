// The per-event filter over standard events, and its resolution against a dictionary.
#include "read/filter.hpp"

#include <algorithm>

#include "event/event.hpp"
#include "read/chain.hpp"
#include "wire/record.hpp"

namespace brevla {

namespace {

// Reads only the record's 56-byte header; a header that cannot be read or parsed drops the record.
bool record_tag_accepted(const FileInner& file, uint64_t offset,
                         const std::vector<uint64_t>& accepted) {
    // A header that cannot be read gives false rather than an error, so the record is silently
    // skipped.
    const auto header = read_record_header(*file.reader, file.file_size, offset);
    if (!header) return false;
    for (uint64_t tag : accepted) {
        if (header->record_tag == tag) return true;
    }
    return false;
}

}  // namespace

// Both outputs are cleared first, so a second call replaces them; an unknown name sets
// never_matches yet later known names still get ids.
void Filter::resolve(const Dict& dictionary) {
    require_ids.clear();
    never_matches = false;
    for (const std::string& name : require) {
        if (const Schema* schema = dictionary.get(name)) {
            require_ids.push_back({schema->group(), schema->item()});
        } else {
            never_matches = true;
        }
    }
}

// The bank lookup in the event bytes runs only after the tag tests pass, and only until a required
// bank is missing.
bool Filter::check(Bytes event) const {
    return check_event(brevla::event_tag(event), [&](BankId id) {
        return find_structure(event, id.group, id.item).has_value();
    });
}

// A bank absent from the record's directory fails the event without consulting its presence
// bitmap.
bool Filter::check_columnar(const ColumnarRecord& record, uint32_t event) const {
    return check_event(record.event_tag(event), [&](BankId id) {
        const auto bank = record.find_bank(id.group, id.item);
        return bank && record.has_bank(event, *bank);
    });
}

bool Filter::check_record_event(const RecordView& record, uint32_t event) const {
    if (const auto* standard = std::get_if<StandardView>(&record)) {
        return check(standard->event(event));
    }
    if (const auto* by_bank = std::get_if<const ByBankRecord*>(&record)) {
        return check_columnar(**by_bank, event);
    }
    return check_columnar(*std::get<const PerColumnRecord*>(record), event);
}

// File-major then record-minor iteration gives chain order; without a record-tag set every record
// becomes a task.
std::vector<RecordTask> build_tasks(const Chain& chain) {
    std::vector<RecordTask> tasks;
    const auto& tag_set = chain.record_tag_set();
    for (size_t f = 0; f < chain.files().size(); ++f) {
        const FileInner& file = *chain.files()[f];
        for (size_t r = 0; r < file.index.records.size(); ++r) {
            if (tag_set && !record_tag_accepted(file, file.index.records[r].offset, *tag_set)) {
                continue;
            }
            tasks.push_back({f, r});
        }
    }
    return tasks;
}

Result<std::optional<RecordInRange>> load_record_in_range(const Chain& chain, RecordTask task,
                                                          const std::optional<EventRange>& range,
                                                          RecordScratch& scratch) {
    const FileInner& file = *chain.files()[task.file];
    const IndexedRecord& indexed = file.index.records[task.record];
    const uint64_t first = chain.file_starts()[task.file] + indexed.first_event;
    const uint64_t count = indexed.event_count;
    // Empty records and records outside the range return before anything is read.
    if (count == 0 || (range && !range->overlaps(first, count))) return std::nullopt;
    BREVLA_ASSIGN_OR_RETURN(LoadedRecord record, load_record(file, task.record, scratch));
    // Refuses a record that holds fewer events than the index gives it, before any event index is
    // used.
    BREVLA_TRY(check_indexed_events(view_of(record), indexed));
    uint64_t begin = 0;
    uint64_t end = count;
    if (range) {
        // Global bounds become local: a record at 100 with 50 events and range [120, 130) gives
        // begin 20, end 30; range [90, 200) gives 0 and 50.
        begin = std::clamp(range->start, first, first + count) - first;
        end = std::clamp(range->stop, first + begin, first + count) - first;
    }
    return RecordInRange{std::move(record), static_cast<uint32_t>(begin),
                         static_cast<uint32_t>(end)};
}

// A filter that restricts nothing yields null, so callers skip the per-event test.
const Filter* active_filter(const Chain& chain) {
    return chain.filter() && chain.filter()->active() ? &*chain.filter() : nullptr;
}

}  // namespace brevla

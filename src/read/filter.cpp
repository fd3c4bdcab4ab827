// The per-event filter over standard events, and its resolution against a dictionary.
#include "read/filter.hpp"

#include "event/event.hpp"
#include "read/chain.hpp"
#include "wire/record.hpp"

namespace brevla {

namespace {

// Reads only the record's 56-byte header; a header that cannot be read or parsed drops the record.
bool record_tag_accepted(const FileInner& file, uint64_t offset,
                         const std::vector<uint64_t>& accepted) {
    const auto header = read_record_header(*file.reader, file.file_size, offset);
    if (!header) return false;
    for (uint64_t tag : accepted) {
        if (header->record_tag == tag) return true;
    }
    return false;
}

}  // namespace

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

bool Filter::check(Bytes event) const {
    return check_event(brevla::event_tag(event), [&](BankId id) {
        return find_structure(event, id.group, id.item).has_value();
    });
}

bool Filter::check_columnar(const ColumnarRecord& record, uint32_t event) const {
    return check_event(record.event_tag(event), [&](BankId id) {
        const auto bank = record.find_bank(id.group, id.item);
        return bank && record.has_bank(event, *bank);
    });
}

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

}  // namespace brevla

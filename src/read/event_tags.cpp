// Reading tags record by record on the worker pool.
#include "read/event_tags.hpp"

#include "event/event.hpp"
#include "read/chain.hpp"
#include "read/parallel.hpp"

namespace brevla {

namespace {

uint32_t tag_of(const RecordView& record, uint32_t event) {
    if (const auto* standard = std::get_if<StandardView>(&record)) {
        return event_tag(standard->event(event));
    }
    if (const auto* by_bank = std::get_if<const ByBankRecord*>(&record)) {
        return (*by_bank)->event_tag(event);
    }
    return std::get<const PerColumnRecord*>(record)->event_tag(event);
}

}  // namespace

Result<std::vector<uint32_t>> event_tags(const Chain& chain, const std::optional<EventRange>& range,
                                         uint64_t threads) {
    const std::vector<RecordTask> tasks = build_tasks(chain);
    const Filter* filter = active_filter(chain);
    BREVLA_ASSIGN_OR_RETURN(
        const std::vector<std::vector<uint32_t>> parts,
        (parallel_map<std::vector<uint32_t>, RecordScratch>(
            tasks.size(), threads,
            [&](size_t i, RecordScratch& scratch) -> Result<std::vector<uint32_t>> {
                std::vector<uint32_t> tags;
                BREVLA_ASSIGN_OR_RETURN(const auto loaded,
                                        load_record_in_range(chain, tasks[i], range, scratch));
                if (!loaded) return tags;
                const RecordView record = view_of(loaded->record);
                tags.reserve(loaded->end - loaded->begin);
                for (uint32_t e = loaded->begin; e < loaded->end; ++e) {
                    if (filter == nullptr || filter->check_record_event(record, e)) {
                        tags.push_back(tag_of(record, e));
                    }
                }
                return tags;
            })));
    std::vector<uint32_t> tags;
    size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    tags.reserve(total);
    for (const auto& part : parts)
        tags.insert(tags.end(), part.begin(), part.end());
    return tags;
}

}  // namespace brevla

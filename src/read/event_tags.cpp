// Reading tags and event numbers record by record on the worker pool.
#include "read/event_tags.hpp"

#include "read/chain.hpp"
#include "read/parallel.hpp"

namespace brevla {

namespace {

// One value per kept event in range, `value(record, event, global number)`, in chain order.
template <typename T, typename Value>
Result<std::vector<T>> per_kept_event(const Chain& chain, const std::optional<EventRange>& range,
                                      uint64_t threads, Value&& value) {
    // Records outside the chain's record-tag set are already dropped here, so they contribute no
    // events at all.
    const std::vector<RecordTask> tasks = build_tasks(chain);
    const Filter* filter = active_filter(chain);
    BREVLA_ASSIGN_OR_RETURN(
        const std::vector<std::vector<T>> parts,
        (parallel_map<std::vector<T>, RecordScratch>(
            tasks.size(), threads, [&](size_t i, RecordScratch& scratch) -> Result<std::vector<T>> {
                std::vector<T> out;
                BREVLA_ASSIGN_OR_RETURN(const auto loaded,
                                        load_record_in_range(chain, tasks[i], range, scratch));
                // A record with no event in the range, or with none at all, gives an empty part
                // and is never loaded.
                if (!loaded) return out;
                const RecordView record = view_of(loaded->record);
                // Global number of the record's first event: the file's start in the chain plus
                // the record's first event within the file; with a file starting at 1000 and a
                // record at 40, event 3 is 1043.
                const uint64_t first =
                    chain.file_starts()[tasks[i].file] +
                    chain.files()[tasks[i].file]->index.records[tasks[i].record].first_event;
                // An upper bound; the filter may keep fewer.
                out.reserve(loaded->end - loaded->begin);
                for (uint32_t e = loaded->begin; e < loaded->end; ++e) {
                    // Without an active filter every event in the range is kept.
                    if (filter == nullptr || filter->check_record_event(record, e)) {
                        out.push_back(value(record, e, first + e));
                    }
                }
                return out;
            })));
    // Sizes are summed first so the joined vector is allocated once; parts are appended in their
    // order.
    std::vector<T> all;
    size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    all.reserve(total);
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

Result<std::vector<uint32_t>> event_tags(const Chain& chain, const std::optional<EventRange>& range,
                                         uint64_t threads) {
    return per_kept_event<uint32_t>(chain, range, threads,
                                    [](const RecordView& record, uint32_t event, uint64_t) {
                                        return event_tag_of(record, event);
                                    });
}

// The number is the event's place in the whole chain, so a filtered chain's entries can skip
// values.
Result<std::vector<uint64_t>> event_entries(const Chain& chain,
                                            const std::optional<EventRange>& range,
                                            uint64_t threads) {
    return per_kept_event<uint64_t>(
        chain, range, threads, [](const RecordView&, uint32_t, uint64_t global) { return global; });
}

}  // namespace brevla

// Fuzz target: the input as a whole file, opened and read by every reader a chain offers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event/composite.hpp"
#include "event/event.hpp"
#include "memory_reader.hpp"
#include "read/chain.hpp"
#include "read/composite_columns.hpp"

namespace {

using namespace brevla;

// Events walked per read: a file may declare far more events than a fuzz run has time for.
constexpr uint64_t kMaxEvents = 4096;

// Walks the events and returns the dictionary's name for the first composite bank met, if any.
std::optional<std::string> walk_events(const Chain& chain) {
    std::optional<std::string> composite_bank;
    ChainEventIter iter = chain.events();
    for (uint64_t n = 0; n < kMaxEvents; ++n) {
        auto item = iter.next();
        if (!item || !*item) break;
        const OwnedEvent& event = **item;
        (void)event.tag();
        auto bytes = event.bytes();
        if (!bytes) continue;
        for (const Structure& s : StructureIter(*bytes)) {
            if (!composite_view(s) || composite_bank) continue;
            if (const Schema* schema = chain.dictionary().find(s.group, s.item))
                composite_bank = schema->name();
        }
    }
    return composite_bank;
}

void read_everything(const Chain& chain) {
    Selection selection;
    for (const Schema& schema : chain.dictionary())
        selection.push_back({schema.name(), {}});
    const uint64_t count = chain.event_count();
    // Column reads size their results from the data: a range keeps them within the event budget.
    const EventRange range{0, std::min(count, kMaxEvents)};
    (void)chain.read_columns(selection, range, 1);
    (void)chain.event_tags(range, 1);
    const std::vector<uint64_t> entries = {0, count / 2, count == 0 ? 0 : count - 1, count,
                                           UINT64_MAX};
    (void)chain.read_columns_at(selection, entries, 1);
    // Twice the same entry: the second read comes from the record cache.
    (void)chain.read_columns_at(selection, std::vector<uint64_t>{count / 2}, 1);
    if (const auto bank = walk_events(chain)) (void)composite_columns(chain, *bank, 0, kMaxEvents);
    if (!chain.tags().empty() || !chain.dictionary().empty()) {
        Filter filter;
        if (!chain.dictionary().empty())
            filter.require.push_back(chain.dictionary().schema(0).name());
        filter.event_tag_any = {1};
        filter.record_tag = {0, 1};
        if (auto filtered = chain.filtered(std::move(filter))) {
            (void)filtered->read_columns(selection, range, 1);
            (void)filtered->event_tags(range, 1);
            (void)walk_events(*filtered);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reader = std::make_shared<const fuzz::MemoryReader>(data, size);
    auto inner = FileInner::open_reader("fuzz.hipo", reader, reader->size());
    if (!inner) return 0;
    auto chain = Chain::from_files({*inner});
    if (!chain) return 0;
    read_everything(*chain);
    // The file twice: the dictionary merged with itself, events numbered across the two.
    if (auto twice = Chain::from_files({*inner, *inner})) {
        const uint64_t count = (*inner)->index.total_events;
        Selection selection;
        for (const Schema& schema : twice->dictionary())
            selection.push_back({schema.name(), {}});
        const std::vector<uint64_t> entries = {count == 0 ? 0 : count - 1, count, 2 * count};
        (void)twice->read_columns_at(selection, entries, 1);
    }
    return 0;
}

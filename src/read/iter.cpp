// Event iteration: files in order, records decoded one at a time, filters applied per event.
#include "read/iter.hpp"

#include "error/interrupt.hpp"

#include <algorithm>

#include "read/chain.hpp"
#include "wire/record.hpp"

namespace brevla {

// The chain's filter is copied here, so resolving it against this file's dictionary leaves the
// chain's filter and the other files' copies untouched.
EventIter::EventIter(std::shared_ptr<const FileInner> file, const std::optional<Filter>& filter)
    : file_(std::move(file)), filter_(filter) {
    // Required banks are looked up in this file's dictionary: a file that lacks one yields
    // nothing.
    if (filter_) filter_->resolve(*file_->dictionary);
}

// Records whose index row gives no events are skipped without any read. When a tag set is given,
// only the record's header is read to test its tag, so records outside the set are never decoded.
// Returns true with the event cursor reset to the new record's first event.
Result<bool> EventIter::load_next_record(const std::optional<std::vector<uint64_t>>& tag_set) {
    const auto& records = file_->index.records;
    while (next_record_ < records.size()) {
        if (interrupted()) return fail(err::Interrupted{});
        // The cursor moves past the record before it is loaded, so a record that is skipped or
        // fails is not visited again by a later call.
        const size_t record = next_record_++;
        const IndexedRecord& indexed = records[record];
        if (indexed.event_count == 0) continue;
        const auto located = [&](HipoError error) {
            return fail(locate_load_error(std::move(error), *file_, indexed.offset));
        };
        if (tag_set) {
            auto header = read_record_header(*file_->reader, file_->file_size, indexed.offset);
            if (!header) return located(std::move(header).error());
            if (std::ranges::find(*tag_set, header->record_tag) == tag_set->end()) continue;
        }
        // The previous standard record's buffers are reused unless an event still holds them.
        record_.reset();
        // `record_` was reset first because it shares ownership of `standard_`; otherwise the
        // count could never be 1. Any `OwnedEvent` still alive keeps it above 1, and the next load
        // then fills fresh buffers.
        if (standard_ && standard_.use_count() == 1) {
            scratch_.payload = std::move(standard_->payload);
            scratch_.offsets = std::move(standard_->offsets);
        }
        standard_.reset();
        auto loaded = load_record(*file_, record, scratch_);
        if (!loaded) return located(std::move(loaded).error());
        // The decoded record must agree with its index row before any of its events are handed
        // out.
        if (auto s = check_indexed_events(view_of(*loaded), indexed); !s) {
            return located(std::move(s).error());
        }
        // A standard record takes over the scratch buffers it was decoded into, held twice:
        // writable in `standard_` for reuse, read-only in `record_` for events. Other layouts are
        // shared as loaded.
        if (const auto* view = std::get_if<StandardView>(&*loaded)) {
            standard_ = std::make_shared<StandardRecord>(
                std::move(scratch_.payload), std::move(scratch_.offsets), view->data_start);
            record_ = std::shared_ptr<const StandardRecord>(standard_);
        } else if (auto* by_bank = std::get_if<std::shared_ptr<const ByBankRecord>>(&*loaded)) {
            record_ = std::move(*by_bank);
        } else {
            record_ = std::move(std::get<std::shared_ptr<const PerColumnRecord>>(*loaded));
        }
        next_event_ = 0;
        // The count comes from the index row, which `check_indexed_events` has just compared with
        // the record.
        event_count_ = indexed.event_count;
        return true;
    }
    return false;
}

Result<std::optional<OwnedEvent>> EventIter::next(
    const std::optional<std::vector<uint64_t>>& tag_set) {
    for (;;) {
        // Events of the current record are tried in order, and the filter runs on each one. Once
        // the record is used up, the next one is loaded and the loop continues, until the file has
        // no record left.
        if (record_ && next_event_ < event_count_) {
            const uint32_t event = next_event_++;
            if (filter_ && filter_->active() &&
                !filter_->check_record_event(view_of(*record_), event)) {
                continue;
            }
            return OwnedEvent(*record_, event, scratch_.record_tag, file_->dictionary);
        }
        BREVLA_ASSIGN_OR_RETURN(const bool loaded, load_next_record(tag_set));
        if (!loaded) return std::nullopt;
    }
}

// The file list, filter and tag set are copied, so the iterator outlives the chain.
ChainEventIter::ChainEventIter(const Chain& chain)
    : files_(chain.files()), filter_(chain.filter()), record_tag_set_(chain.record_tag_set()) {}

Result<std::optional<OwnedEvent>> ChainEventIter::next() {
    while (!finished_) {
        if (!current_) {
            if (next_file_ == files_.size()) break;
            // One file is open for reading at a time. When its iterator gives none, it is dropped
            // and the next file's is built here.
            current_.emplace(files_[next_file_++], filter_);
        }
        auto event = current_->next(record_tag_set_);
        if (!event) {
            // Marking the iteration finished on an error makes every later call give none instead
            // of resuming past the failed record.
            finished_ = true;
            current_.reset();
            return fail(std::move(event).error());
        }
        if (*event) return event;
        current_.reset();
    }
    finished_ = true;
    return std::nullopt;
}

}  // namespace brevla

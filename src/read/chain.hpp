// `Chain`: an ordered list of opened files read as one sequence of globally numbered events, with
// one merged dictionary, one tag registry and one configuration store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "read/columns.hpp"
#include "read/event_tags.hpp"
#include "read/filter.hpp"
#include "read/inner.hpp"
#include "read/iter.hpp"
#include "read/record_cache.hpp"
#include "wire/record_header.hpp"

namespace brevla {

// Where one event of a chain lies: its file, its record in that file, its index in the record.
struct EventLocation {
    size_t file;
    size_t record;
    uint32_t event;
};

// A file of a chain: one to open by its path, or one opened already (over fetched bytes).
using ChainFile = std::variant<std::filesystem::path, std::shared_ptr<const FileInner>>;

class Chain {
  public:
    // Opens every path in parallel on the process-wide pool; the first failure wins.
    static Result<Chain> from_paths(std::span<const std::filesystem::path> paths);
    // The same for files of which some are opened already; they keep their place in the order.
    static Result<Chain> from_sources(std::span<const ChainFile> files);
    // Assembles already opened files, in this order, into a chain.
    static Result<Chain> from_files(std::vector<std::shared_ptr<const FileInner>> files);

    const std::vector<std::shared_ptr<const FileInner>>& files() const { return files_; }
    // One entry per file plus one: entry i is the global number of file i's first event.
    const std::vector<uint64_t>& file_starts() const { return file_starts_; }
    uint64_t event_count() const { return file_starts_.back(); }
    const Dict& dictionary() const { return *dictionary_; }
    const TagRegistry& tags() const { return *tags_; }
    const ConfigStore& configuration() const { return *configuration_; }
    const std::optional<Filter>& filter() const { return filter_; }
    const std::optional<std::vector<uint64_t>>& record_tag_set() const { return record_tag_set_; }

    // A copy sharing every file and all metadata, restricted by `filter` in place of this chain's
    // own. A required bank missing from the dictionary is `UnknownSchema`.
    Result<Chain> filtered(Filter filter) const;

    // Where global event `entry` lies; none when the chain has no such event.
    std::optional<EventLocation> locate(uint64_t entry) const;

    // The one decoded record kept for random access, shared with every filtered copy.
    RecordCache& record_cache() const { return *cache_; }

    // Columns of the events in `range` (all without one) that the filter keeps, read on
    // `threads` workers: 0 the process-wide pool, 1 the calling thread, more a pool of that many.
    Result<ColumnarResult> read_columns(const Selection& selection,
                                        const std::optional<EventRange>& range,
                                        uint64_t threads) const {
        return brevla::read_columns(*this, selection, range, threads);
    }
    // Columns of the events numbered `entries`, one result event per entry; no filter applies.
    Result<ColumnarResult> read_columns_at(const Selection& selection,
                                           std::span<const uint64_t> entries,
                                           uint64_t threads) const {
        return brevla::read_columns_at(*this, selection, entries, threads);
    }

    // The tag of every event in `range` that the filter keeps, aligned with `read_columns`.
    Result<std::vector<uint32_t>> event_tags(const std::optional<EventRange>& range,
                                             uint64_t threads) const {
        return brevla::event_tags(*this, range, threads);
    }
    // The global number of every event in `range` that the filter keeps, aligned likewise.
    Result<std::vector<uint64_t>> event_entries(const std::optional<EventRange>& range,
                                                uint64_t threads) const {
        return brevla::event_entries(*this, range, threads);
    }

    // Every event the filter keeps, whole, one at a time in chain order. Cheap: nothing is read
    // before the first call of `next`.
    ChainEventIter events() const { return ChainEventIter(*this); }

    // Records in the chain, counted from the files' record indexes.
    uint64_t record_count() const;
    // The header of every record in `files` × index order, 56 bytes read per record, in parallel
    // on the process-wide pool; errors are located at the record.
    Result<std::vector<RecordHeader>> record_headers() const;
    // Decompressed payload size of every record, in the same order, from its header alone.
    Result<std::vector<uint64_t>> record_decompressed_sizes() const;
    // The compression codes each file's records use, once each and ascending, in file order,
    // from the record headers.
    Result<std::vector<std::vector<uint32_t>>> file_compression_codes() const;

  private:
    Chain() = default;

    std::vector<std::shared_ptr<const FileInner>> files_;
    std::vector<uint64_t> file_starts_{0};
    std::shared_ptr<const Dict> dictionary_;
    std::shared_ptr<const TagRegistry> tags_;
    std::shared_ptr<const ConfigStore> configuration_;
    std::optional<Filter> filter_;
    std::optional<std::vector<uint64_t>> record_tag_set_;
    std::shared_ptr<RecordCache> cache_ = std::make_shared<RecordCache>();
};

}  // namespace brevla

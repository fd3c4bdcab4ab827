// Chain assembly: parallel opening, the dictionary merge with its consistency checks, and the
// global event numbering.
#include "read/chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "error/utf8.hpp"
#include "file/file_pool.hpp"
#include "read/metadata_cache.hpp"
#include "read/parallel.hpp"
#include "wire/record.hpp"

namespace brevla {

namespace fs = std::filesystem;

namespace {

struct NoScratch {};

// Two schemas match only when their ids, row sizes and column counts agree and every column has
// the same name, type, count and offset; the bank names are not compared here, since the caller
// pairs schemas by name.
bool same_layout(const Schema& a, const Schema& b) {
    if (a.group() != b.group() || a.item() != b.item() || a.row_size() != b.row_size() ||
        a.column_count() != b.column_count()) {
        return false;
    }
    for (size_t i = 0; i < a.column_count(); ++i) {
        const SchemaEntry& x = a.entry(i);
        const SchemaEntry& y = b.entry(i);
        if (x.name != y.name || x.type != y.type || x.count != y.count || x.offset != y.offset) {
            return false;
        }
    }
    return true;
}

// Paths in messages are shown as text, with invalid UTF-8 replaced.
std::string display(const fs::path& path) {
    std::string out;
    const std::string& s = path.native();
    // Walks the path one UTF-8 sequence at a time; a byte that starts no valid sequence becomes
    // one replacement character, and the walk moves on by a single byte so the bytes after it are
    // still read as text.
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

// Schemas are merged in file order, and the first file to declare a bank fixes its layout. A later
// file may repeat a bank only with the same layout. A new name may not take an id already held;
// for example, "y" at (1, 2) after "x" at (1, 2) fails and names "x".
Result<std::shared_ptr<const Dict>> merge_dictionaries(
    const std::vector<std::shared_ptr<const FileInner>>& files) {
    auto merged = std::make_shared<Dict>();
    std::map<uint32_t, std::string> names_by_id;
    // Files sharing a dictionary (opened through one cache) need merging once.
    std::unordered_set<const Dict*> merged_already;
    for (const auto& file : files) {
        // Keyed by the dictionary's address, so a shared dictionary is walked only the first time
        // it is met.
        if (!merged_already.insert(file->dictionary.get()).second) continue;
        for (const Schema& schema : *file->dictionary) {
            if (const Schema* earlier = merged->get(schema.name())) {
                if (same_layout(*earlier, schema)) continue;
                return fail(err::SchemaParse{fmt::format(
                    "chain file {} declares bank {} with a different layout than an earlier "
                    "file; reading them together would decode columns against the wrong schema",
                    display(file->path), schema.name())});
            }
            if (auto it = names_by_id.find(schema.key()); it != names_by_id.end()) {
                return fail(err::SchemaParse{fmt::format(
                    "chain file {} declares bank {} with id ({}, {}), which an earlier file "
                    "already uses for {}; banks are located by id, so one would be decoded as "
                    "the other",
                    display(file->path), schema.name(), schema.group(), schema.item(),
                    it->second)});
            }
            // `try_add` can still refuse a schema that passed both checks above, and that error
            // ends the merge.
            BREVLA_TRY(merged->try_add(schema));
            names_by_id.emplace(schema.key(), schema.name());
        }
    }
    return std::shared_ptr<const Dict>(std::move(merged));
}

// The first non-empty one of the files' registries or stores, else the first file's.
template <typename T>
std::shared_ptr<const T> first_non_empty(const std::vector<std::shared_ptr<const FileInner>>& files,
                                         std::shared_ptr<const T> FileInner::*member) {
    // Callers must pass at least one file, because the fallback reads `files.front()`;
    // `from_files` returns before reaching here when the list is empty.
    for (const auto& file : files) {
        if (!((*file).*member)->empty()) return (*file).*member;
    }
    return (*files.front()).*member;
}

}  // namespace

Result<Chain> Chain::from_paths(std::span<const fs::path> paths) {
    return from_sources(std::vector<ChainFile>(paths.begin(), paths.end()));
}

Result<Chain> Chain::from_sources(std::span<const ChainFile> files) {
    // The descriptor pool is set up here, on one thread, rather than by the first worker.
    descriptor_pool_capacity();
    // One cache is shared by every worker's `open` and lives until the map returns, so files with
    // identical metadata can share one dictionary, which the merge then walks once.
    MetadataCache cache;
    BREVLA_ASSIGN_OR_RETURN(
        auto opened,
        (parallel_map<std::shared_ptr<const FileInner>, NoScratch>(
            files.size(), 0, [&](size_t i, NoScratch&) -> Result<std::shared_ptr<const FileInner>> {
                if (const auto* path = std::get_if<fs::path>(&files[i])) {
                    return FileInner::open(*path, &cache);
                }
                // An entry that is already opened is passed through as is, without touching the
                // cache.
                return std::get<std::shared_ptr<const FileInner>>(files[i]);
            })));
    return from_files(std::move(opened));
}

Result<Chain> Chain::from_files(std::vector<std::shared_ptr<const FileInner>> files) {
    Chain chain;
    // An empty chain still gets empty metadata, so the accessors always have something to
    // dereference; `file_starts_` stays {0}, which makes `event_count` 0.
    if (files.empty()) {
        chain.dictionary_ = std::make_shared<const Dict>();
        chain.tags_ = std::make_shared<const TagRegistry>();
        chain.configuration_ = std::make_shared<const ConfigStore>();
        return chain;
    }
    BREVLA_ASSIGN_OR_RETURN(chain.dictionary_, merge_dictionaries(files));
    chain.tags_ = first_non_empty(files, &FileInner::tags);
    chain.configuration_ = first_non_empty(files, &FileInner::configuration);
    for (const auto& file : files) {
        // Prefix sums over event counts, seeded by the initial 0. For example, files of 3, 0 and 5
        // events give {0, 3, 3, 8}.
        chain.file_starts_.push_back(chain.file_starts_.back() + file->index.total_events);
    }
    chain.files_ = std::move(files);
    return chain;
}

Result<Chain> Chain::filtered(Filter filter) const {
    // Every required bank is checked before `resolve` runs. Any missing one fails the call and
    // leaves this chain unchanged.
    for (const std::string& name : filter.require) {
        BREVLA_TRY(dictionary_->require(name));
    }
    filter.resolve(*dictionary_);
    Chain copy = *this;
    // The reset runs first, so an empty `record_tag` in the new filter clears a tag set inherited
    // from this chain rather than keeping it.
    copy.record_tag_set_.reset();
    if (!filter.record_tag.empty()) copy.record_tag_set_ = filter.record_tag;
    copy.filter_ = std::move(filter);
    return copy;
}

// The search covers only the starts of real files and leaves out the final total. With starts {0,
// 3, 3, 8}, entry 3 falls in file 2, skipping the empty file 1, at local 0. Entry 8 reaches file 2
// at local 5, which is not below 5, so the result is none. An empty chain gives none at once.
std::optional<EventLocation> Chain::locate(uint64_t entry) const {
    // The last file starting at or before the entry: an empty file shares its start with the
    // next one and is passed over.
    const auto after = std::upper_bound(
        file_starts_.begin(), file_starts_.begin() + static_cast<ptrdiff_t>(files_.size()), entry);
    if (after == file_starts_.begin()) return std::nullopt;
    const auto file = static_cast<size_t>(after - file_starts_.begin()) - 1;
    const FileEventIndex& index = files_[file]->index;
    const uint64_t local = entry - file_starts_[file];
    if (local >= index.total_events) return std::nullopt;
    // Picks the last record whose first event is at or before `local`; the index's records are
    // searched as ordered by `first_event`.
    const auto record = std::upper_bound(
        index.records.begin(), index.records.end(), local,
        [](uint64_t event, const IndexedRecord& r) { return event < r.first_event; });
    const auto r = static_cast<size_t>(record - index.records.begin()) - 1;
    return EventLocation{file, r, static_cast<uint32_t>(local - index.records[r].first_event)};
}

uint64_t Chain::record_count() const {
    uint64_t n = 0;
    for (const auto& file : files_)
        n += file->index.records.size();
    return n;
}

// Every file's records are flattened in file order and then index order, so result i matches span
// i, and the parallel map reads them independently.
Result<std::vector<RecordHeader>> Chain::record_headers() const {
    struct Span {
        const FileInner* file;
        uint64_t offset;
    };
    std::vector<Span> spans;
    for (const auto& file : files_) {
        for (const IndexedRecord& r : file->index.records)
            spans.push_back({file.get(), r.offset});
    }
    return parallel_map<RecordHeader, NoScratch>(
        spans.size(), 0, [&](size_t i, NoScratch&) -> Result<RecordHeader> {
            const Span& s = spans[i];
            // The size check runs before the subtraction, so `file_size - kHeaderSize` cannot wrap
            // for a file shorter than a header.
            if (s.file->file_size < kHeaderSize || s.offset > s.file->file_size - kHeaderSize) {
                return fail(err::CorruptRecord{s.offset, "record header past EOF"});
            }
            HeaderBytes raw;
            BREVLA_TRY(s.file->reader->read_exact_at(raw.data(), raw.size(), s.offset));
            auto header = RecordHeader::parse(raw);
            // Header errors carry offsets inside the header; locate them at the record.
            if (!header) return fail(at_offset(std::move(header).error(), s.offset));
            return *header;
        });
}

Result<std::vector<uint64_t>> Chain::record_decompressed_sizes() const {
    BREVLA_ASSIGN_OR_RETURN(const std::vector<RecordHeader> headers, record_headers());
    std::vector<uint64_t> sizes;
    sizes.reserve(headers.size());
    for (const RecordHeader& header : headers)
        sizes.push_back(header.uncompressed_length());
    return sizes;
}

// Walks the headers in the same flattened order as `record_headers`, using `next` as a cursor that
// advances by each file's record count; sort followed by unique leaves each code once, in
// ascending order.
Result<std::vector<std::vector<uint32_t>>> Chain::file_compression_codes() const {
    BREVLA_ASSIGN_OR_RETURN(const std::vector<RecordHeader> headers, record_headers());
    std::vector<std::vector<uint32_t>> codes;
    codes.reserve(files_.size());
    size_t next = 0;
    for (const auto& file : files_) {
        std::vector<uint32_t>& used = codes.emplace_back();
        for (size_t r = 0; r < file->index.records.size(); ++r, ++next)
            used.push_back(headers[next].compression_code);
        std::ranges::sort(used);
        used.erase(std::ranges::unique(used).begin(), used.end());
    }
    return codes;
}

}  // namespace brevla

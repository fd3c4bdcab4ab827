// In-place event tag patching: every update located and checked against the file before the first
// write, then one 4-byte write per update.
#include "read/tag_patch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "compress/compression.hpp"
#include "event/event.hpp"
#include "file/local_file.hpp"
#include "read/chain.hpp"
#include "wire/record_header.hpp"

namespace brevla {

namespace {

// Position of `EH_TAG` in the event header.
constexpr uint64_t kTagAt = 8;
// The index array is read in pieces so that a header declaring gigabytes of index in a short file
// fails at the end of the file instead of allocating the whole declared size first.
constexpr uint32_t kIndexEntriesPerRead = 16 * 1024;
constexpr std::string_view kMagicMismatch = "event header magic mismatch during in-place tag patch";

uint32_t saturating_add(uint32_t a, uint32_t b) {
    return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

// The patch for one update; no file is touched.
Result<TagPatch> locate(const Chain& chain, const TagUpdate& update) {
    const auto at = chain.locate(update.entry);
    if (!at) return fail(err::EventIndexOutOfRange{update.entry, chain.event_count()});
    // A tag written by an index that numbers events wrongly would land on another event.
    BREVLA_TRY(chain.files()[at->file]->check_numbering(at->record));
    const uint64_t offset = chain.files()[at->file]->index.records[at->record].offset;
    return TagPatch{at->file, offset, at->event, update.tag};
}

using LayoutCache = std::map<std::pair<uint64_t, uint64_t>, RecordLayout>;

// Opens the patch's file and reads its record's layout unless an earlier patch did, checks the
// event header, and returns the file offset of the event's tag word. Errors are not yet wrapped
// with the path.
Result<uint64_t> prepare(const FileInner& inner, const TagPatch& patch,
                         std::shared_ptr<LocalFile>& file, LayoutCache& layouts) {
    // The checks read through the descriptor that is written, so they see the file that changes
    // even if the path was replaced since the chain opened it.
    if (!file) {
        BREVLA_ASSIGN_OR_RETURN(file, LocalFile::open(inner.path, LocalFile::Access::ReadWrite));
    }
    auto cached = layouts.find({patch.file, patch.record_offset});
    if (cached == layouts.end()) {
        BREVLA_ASSIGN_OR_RETURN(RecordLayout layout,
                                read_record_layout(*file, patch.record_offset));
        // A scan indexes a record that runs past the end of the file; a tag word written there
        // would grow the file instead of patching an event.
        BREVLA_ASSIGN_OR_RETURN(const uint64_t file_size, file->size());
        if (patch.record_offset > file_size ||
            layout.record_length > file_size - patch.record_offset) {
            return fail(err::CorruptRecord{patch.record_offset, "record extends past EOF"});
        }
        cached =
            layouts.emplace(std::pair{patch.file, patch.record_offset}, std::move(layout)).first;
    }
    const RecordLayout& layout = cached->second;
    auto start = event_start_in_record(layout, patch.event);
    if (!start) return fail(at_offset(std::move(start).error(), patch.record_offset));
    const uint64_t event_offset = patch.record_offset + *start;
    // An event too short for its header has no tag word of its own to overwrite.
    if (layout.starts[patch.event + 1] - layout.starts[patch.event] < kEventHeaderSize) {
        return fail(err::CorruptRecord{event_offset, kMagicMismatch});
    }
    std::array<uint8_t, 4> magic;
    BREVLA_TRY(file->read_exact_at(magic.data(), magic.size(), event_offset));
    if (read_u32_swapped_if(magic, 0, layout.big_endian) != kEventMagic) {
        return fail(err::CorruptRecord{event_offset, kMagicMismatch});
    }
    return event_offset + kTagAt;
}

}  // namespace

Result<RecordLayout> read_record_layout(const ReadAt& file, uint64_t record_offset) {
    HeaderBytes raw;
    BREVLA_TRY(file.read_exact_at(raw.data(), raw.size(), record_offset));
    auto header = RecordHeader::parse(raw);
    if (!header) return fail(at_offset(std::move(header).error(), record_offset));
    if (header->compression_code != 0) {
        BREVLA_ASSIGN_OR_RETURN(const std::string_view name, code_name(header->compression_code));
        return fail(err::InPlaceTagUnsupported{record_offset, std::string(name)});
    }
    if (header->index_length > header->record_length - header->header_length) {
        return fail(err::CorruptRecord{record_offset, "index array larger than record payload"});
    }

    RecordLayout layout;
    layout.data_start = uint64_t{header->header_length} + header->data_start();
    layout.big_endian = header->big_endian;
    layout.record_length = header->record_length;
    const uint32_t entries = header->index_length / 4;
    layout.starts.reserve(std::min(entries, kIndexEntriesPerRead) + 1);
    layout.starts.push_back(0);
    ByteBuffer chunk;
    uint64_t at = record_offset + header->header_length;
    for (uint32_t done = 0; done < entries;) {
        const uint32_t count = std::min(entries - done, kIndexEntriesPerRead);
        chunk.resize(size_t{count} * 4);
        BREVLA_TRY(file.read_exact_at(chunk.data(), chunk.size(), at));
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t length = read_u32_swapped_if(chunk, 4 * i, layout.big_endian);
            layout.starts.push_back(saturating_add(layout.starts.back(), length));
        }
        done += count;
        at += chunk.size();
    }
    return layout;
}

Result<uint64_t> event_start_in_record(const RecordLayout& layout, uint32_t event) {
    if (uint64_t{event} + 1 >= layout.starts.size()) {
        return fail(
            err::CorruptRecord{0, "event index past record event count during in-place tag patch"});
    }
    // An index that is not the record's own (a header whose lengths disagree) can place an event
    // in the next record; its tag word must not be written there.
    if (layout.data_start + layout.starts[event + 1] > layout.record_length) {
        return fail(
            err::CorruptRecord{0, "event past the end of its record during in-place tag patch"});
    }
    return layout.data_start + layout.starts[event];
}

Status patch_event_tags(const Chain& chain, std::span<const TagUpdate> updates) {
    std::vector<TagPatch> patches;
    patches.reserve(updates.size());
    for (const TagUpdate& update : updates) {
        BREVLA_ASSIGN_OR_RETURN(TagPatch patch, locate(chain, update));
        patches.push_back(patch);
    }

    std::vector<std::shared_ptr<LocalFile>> files(chain.files().size());
    LayoutCache layouts;
    std::vector<uint64_t> tag_offsets;
    tag_offsets.reserve(patches.size());
    for (const TagPatch& patch : patches) {
        const FileInner& inner = *chain.files()[patch.file];
        auto tag_offset = prepare(inner, patch, files[patch.file], layouts);
        if (!tag_offset) return fail(with_path(std::move(tag_offset).error(), inner.path));
        tag_offsets.push_back(*tag_offset);
    }

    for (size_t i = 0; i < patches.size(); ++i) {
        const TagPatch& patch = patches[i];
        // The tag is written in the byte order of the record it lives in.
        const RecordLayout& layout = layouts.at({patch.file, patch.record_offset});
        std::array<uint8_t, 4> word;
        store_le(word.data(), layout.big_endian ? std::byteswap(patch.tag) : patch.tag);
        if (auto written = write_all_at(files[patch.file]->fd(), word, tag_offsets[i]); !written) {
            return fail(with_path(std::move(written).error(), chain.files()[patch.file]->path));
        }
    }
    return {};
}

}  // namespace brevla

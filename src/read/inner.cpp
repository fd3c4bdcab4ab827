// File opening: strict about the file header and scanned record headers, forgiving about the
// dictionary record; the trailer's index taken when it indexes every record, else the whole records
// a scan finds, with the reason; and the check, when records are first read, of a trailer's event
// counts against the records' headers.
#include "read/inner.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "file/file_pool.hpp"
#include "read/metadata_cache.hpp"
#include "read/metadata_records.hpp"
#include "wire/file_header.hpp"
#include "wire/record.hpp"

namespace brevla {

namespace {

// A dictionary record that cannot be fetched or decoded leaves the metadata empty.
SharedMetadata read_metadata(const ReadAt& reader, uint64_t file_size, uint64_t offset,
                             MetadataCache* cache) {
    ByteBuffer raw;
    auto header = read_record_into(reader, file_size, offset, raw);
    if (!header) return SharedMetadata::from({});
    auto parse = [&]() -> FileMetadata {
        Record record;
        if (!record.load_with_header(raw, *header, nullptr)) return {};
        return read_dictionary_record(record);
    };
    if (!cache) return SharedMetadata::from(parse());
    return cache->get(raw, parse);
}

// A file's record index and how it was found.
struct FoundIndex {
    FileEventIndex index;
    IndexSource source = IndexSource::Trailer;
    std::string trailer_fault;
};

// Whether two indexes give the same records the same events; rows without events aside, which a
// scan leaves out.
bool same_records(const FileEventIndex& a, const FileEventIndex& b) {
    auto with_events = [](const FileEventIndex& index) {
        std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> out;
        for (const IndexedRecord& r : index.records) {
            if (r.event_count != 0) out.emplace_back(r.offset, r.length, r.event_count);
        }
        return out;
    };
    return with_events(a) == with_events(b);
}

// The record index of a file: its trailer's, when it has one that indexes every record; else what
// a scan of its record headers finds, and why the trailer could not serve.
Result<FoundIndex> find_index(const ReadAt& reader, uint64_t file_size, const FileHeader& header) {
    const uint64_t data_start = header.data_start();
    const uint64_t trailer_position = header.trailer_position;
    auto scanned = [&](IndexSource source, uint64_t limit,
                       std::string fault = {}) -> Result<FoundIndex> {
        BREVLA_ASSIGN_OR_RETURN(FileEventIndex index,
                                build_index_by_scanning(reader, file_size, data_start, limit));
        return FoundIndex{std::move(index), source, std::move(fault)};
    };
    if (trailer_position == 0) return scanned(IndexSource::NoTrailer, 0);
    // The trailer is written after every data record: the records a file cut before it still
    // holds whole are what can be read of it.
    if (trailer_position >= file_size) return scanned(IndexSource::CutShort, 0);

    auto trailer = read_trailer(reader, file_size, trailer_position, data_start);
    Status checked = trailer ? check_rows_without_events(reader, file_size, trailer->index)
                             : Status(fail(std::move(trailer).error()));
    if (!checked) {
        return scanned(IndexSource::DamagedTrailer, trailer_position, checked.error().message());
    }
    if (!trailer->tiled) {
        // Rows that leave gaps may be a writer's that skips records without events, or rows
        // that lost records: a scan that finds more tells. A scan that fails finds nothing against
        // the trailer.
        auto found = build_index_by_scanning(reader, file_size, data_start, trailer_position);
        if (found && !same_records(*found, trailer->index)) {
            return FoundIndex{std::move(*found), IndexSource::DamagedTrailer,
                              "its rows leave out records the file holds"};
        }
    }
    trailer->index.unindexed_tail = file_size - std::min(trailer->end, file_size);
    return FoundIndex{std::move(trailer->index), IndexSource::Trailer, {}};
}

// Whether the `tail` bytes at the end of the file begin with a file header.
bool tail_is_file(const ReadAt& reader, uint64_t file_size, uint64_t tail) {
    if (tail < kHeaderSize) return false;
    HeaderBytes raw;
    if (!reader.read_exact_at(raw.data(), raw.size(), file_size - tail)) return false;
    return FileHeader::parse(raw, tail).has_value();
}

// Parses the file through `reader`; the file keeps `kept` for later reads (the same reader, or
// the pooled form of a descriptor opened for this).
Result<std::shared_ptr<const FileInner>> open_unwrapped(const std::filesystem::path& path,
                                                        const ReadAt& reader,
                                                        std::shared_ptr<const ReadAt> kept,
                                                        uint64_t file_size, MetadataCache* cache) {
    if (file_size < kHeaderSize) return fail(err::FileTooSmall{file_size, kHeaderSize});
    HeaderBytes raw;
    BREVLA_TRY(reader.read_exact_at(raw.data(), raw.size(), 0));
    BREVLA_ASSIGN_OR_RETURN(const FileHeader header, FileHeader::parse(raw, file_size));
    SharedMetadata meta = read_metadata(reader, file_size, header.header_length, cache);
    BREVLA_ASSIGN_OR_RETURN(FoundIndex found, find_index(reader, file_size, header));
    const bool scanned = found.source != IndexSource::Trailer;

    auto inner = std::make_shared<FileInner>();
    inner->path = path;
    inner->index = std::move(found.index);
    inner->user_register = header.user_register;
    inner->trailer_position = header.trailer_position;
    inner->file_number = header.file_number;
    inner->header_length = header.header_length;
    inner->record_count = header.record_count;
    inner->index_length = header.index_length;
    inner->bit_info = header.bit_info;
    inner->user_header_length = header.user_header_length;
    inner->user_int_1 = header.user_int_1;
    inner->user_int_2 = header.user_int_2;
    inner->big_endian = header.big_endian;
    inner->reader = std::move(kept);
    inner->dictionary = std::move(meta.dictionary);
    inner->tags = std::move(meta.tags);
    inner->configuration = std::move(meta.configuration);
    inner->file_size = file_size;
    inner->index_source = found.source;
    inner->trailer_fault = std::move(found.trailer_fault);
    inner->tail_is_file = tail_is_file(reader, file_size, inner->index.unindexed_tail);
    if (scanned) inner->numbered_records.store(inner->index.records.size());
    return inner;
}

}  // namespace

Status FileInner::check_numbering(size_t record) const {
    const size_t checked = numbered_records.load(std::memory_order_acquire);
    if (record < checked) return {};
    for (size_t r = checked; r <= record; ++r) {
        const IndexedRecord& row = index.records[r];
        // Rows without events were compared when the file was opened.
        if (row.event_count == 0) continue;
        auto header = read_record_header(*reader, file_size, row.offset);
        if (!header) return fail(with_path(at_offset(std::move(header).error(), row.offset), path));
        if (header->event_count != row.event_count) {
            return fail(with_path(
                err::IndexMismatch{row.offset, row.event_count, header->event_count}, path));
        }
    }
    size_t seen = checked;
    while (seen <= record &&
           !numbered_records.compare_exchange_weak(seen, record + 1, std::memory_order_acq_rel)) {
    }
    return {};
}

SharedMetadata SharedMetadata::from(FileMetadata meta) {
    return {std::make_shared<const Dict>(std::move(meta.dictionary)),
            std::make_shared<const TagRegistry>(std::move(meta.tags)),
            std::make_shared<const ConfigStore>(std::move(meta.configuration))};
}

Result<std::shared_ptr<const FileInner>> FileInner::open(const std::filesystem::path& path,
                                                         MetadataCache* cache) {
    auto file = PooledFile::open_with_descriptor(path);
    if (!file) return fail(with_path(std::move(file).error(), path));
    const uint64_t size = file->file->size();
    auto inner = open_unwrapped(path, *file->descriptor, std::move(file->file), size, cache);
    if (!inner) return fail(with_path(std::move(inner).error(), path));
    return inner;
}

Result<std::shared_ptr<const FileInner>> FileInner::open_reader(
    const std::filesystem::path& path, std::shared_ptr<const ReadAt> reader, uint64_t file_size,
    MetadataCache* cache) {
    const ReadAt& parse = *reader;
    auto inner = open_unwrapped(path, parse, std::move(reader), file_size, cache);
    if (!inner) return fail(with_path(std::move(inner).error(), path));
    return inner;
}

Result<FileEventIndex> build_index_by_scanning(const ReadAt& file, uint64_t file_size,
                                               uint64_t start, uint64_t limit) {
    FileEventIndex index;
    uint64_t position = start;
    while (position <= file_size && file_size - position >= kHeaderSize) {
        HeaderBytes raw;
        BREVLA_TRY(file.read_exact_at(raw.data(), raw.size(), position));
        auto header = RecordHeader::parse(raw);
        if (!header) return fail(at_offset(std::move(header).error(), position));
        if (header->record_length == 0) break;
        if (header->index_length < uint64_t{header->event_count} * 4) {
            return fail(err::CorruptRecord{
                position, "record event_count exceeds what its index array can hold"});
        }
        if (header->record_length > UINT64_MAX - position) {
            return fail(err::CorruptRecord{position, "record length overflows file offset"});
        }
        if (header->record_length > file_size - position) break;  // cut short
        if (header->event_count > 0 && position != limit) {
            BREVLA_ASSIGN_OR_RETURN(const bool trailer,
                                    is_trailer_record(file, file_size, position, *header));
            if (!trailer) index.append(position, header->record_length, header->event_count);
        }
        position += header->record_length;
    }
    if (position < file_size) index.unindexed_tail = file_size - position;
    return index;
}

}  // namespace brevla

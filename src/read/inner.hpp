// Opening one file: header, record index, dictionary, tag names and configuration, read once and
// shared by everything that reads the file afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "file/read_at.hpp"
#include "schema/config_store.hpp"
#include "schema/dict.hpp"
#include "tag/registry.hpp"
#include "wire/event_index.hpp"

namespace brevla {

class MetadataCache;

// How a file's record index was found.
enum class IndexSource : uint8_t {
    Trailer,         // the trailer its writer finished the file with
    NoTrailer,       // a scan: the header names no trailer, so its writer never finished the file
    CutShort,        // a scan: the file ends before the trailer its header names
    DamagedTrailer,  // a scan: the trailer cannot be read or does not index the file's records
};

struct FileInner {
    std::filesystem::path path;
    FileEventIndex index;
    uint64_t user_register = 0;
    uint64_t trailer_position = 0;
    uint32_t file_number = 0;
    uint32_t header_length = 0;
    uint32_t record_count = 0;
    uint32_t index_length = 0;
    uint32_t bit_info = 0;
    uint32_t user_header_length = 0;
    uint32_t user_int_1 = 0;
    uint32_t user_int_2 = 0;
    bool big_endian = false;
    std::shared_ptr<const ReadAt> reader;
    std::shared_ptr<const Dict> dictionary;
    std::shared_ptr<const TagRegistry> tags;
    std::shared_ptr<const ConfigStore> configuration;
    uint64_t file_size = 0;
    IndexSource index_source = IndexSource::Trailer;
    // What was wrong with a damaged trailer.
    std::string trailer_fault;
    // Whether the bytes the index leaves at the end of the file begin with a file header: another
    // file appended to this one, as `cat` joins files.
    bool tail_is_file = false;
    // Index rows [0, numbered_records) were found to give their records the event counts of the
    // records' own headers; a scanned index took its counts from the headers, so all of it is.
    mutable std::atomic<size_t> numbered_records{0};

    // Checks that the index numbers the events of record `record` truly: every row up to it must
    // give its record the event count of the record's header. Each row is compared once per file,
    // reading its record's 56-byte header; threads that race may both compare. A disagreement is
    // `IndexMismatch` naming that row's record; every error comes back wrapped with the path.
    Status check_numbering(size_t record) const;

    // Opens `path`; every error comes back wrapped with the path. Files opened with one `cache`
    // share the metadata of identical dictionary records.
    static Result<std::shared_ptr<const FileInner>> open(const std::filesystem::path& path,
                                                         MetadataCache* cache = nullptr);
    // The same over an already open reader of `file_size` bytes (tests count its reads).
    static Result<std::shared_ptr<const FileInner>> open_reader(
        const std::filesystem::path& path, std::shared_ptr<const ReadAt> reader, uint64_t file_size,
        MetadataCache* cache = nullptr);
};

// Indexes the records from `start` to the end of the file by reading their headers (and the first
// bank of a record that may be a trailer); the record at `limit` (the trailer's position, or 0) and
// any trailer record met on the way are left out. A record that runs past the end of the file is
// left out too, and the bytes from it on are the index's `unindexed_tail`.
Result<FileEventIndex> build_index_by_scanning(const ReadAt& file, uint64_t file_size,
                                               uint64_t start, uint64_t limit);

}  // namespace brevla

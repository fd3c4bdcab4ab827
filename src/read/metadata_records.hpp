// Reading the two records that frame a file's data: the dictionary record (schemas, tag names,
// configuration) and the trailer (the record index).
#pragma once

#include <cstdint>

#include "error/error.hpp"
#include "file/read_at.hpp"
#include "schema/config_store.hpp"
#include "schema/dict.hpp"
#include "tag/registry.hpp"
#include "wire/event_index.hpp"
#include "wire/record.hpp"

namespace brevla {

struct FileMetadata {
    Dict dictionary;
    TagRegistry tags;
    ConfigStore configuration;
};

// Reads every event of a decoded dictionary record, forgivingly: what cannot be parsed is skipped.
FileMetadata read_dictionary_record(const Record& record);

// A trailer's record index, and where the trailer record ends.
struct TrailerIndex {
    FileEventIndex index;
    uint64_t end = 0;  // the file offset just past the trailer record
    // Whether its rows lie back to back from the first data record to the trailer, as writers that
    // leave no gaps write them. Rows that leave gaps are only as good as a scan that agrees.
    bool tiled = false;
};

// Reads the trailer's record index: rows that point before the data records or at the trailer
// itself are passed over, the others must follow one another in file order without overlap. Every
// trailer error is `CorruptRecord` at `trailer_position`.
Result<TrailerIndex> read_trailer(const ReadAt& reader, uint64_t file_size,
                                  uint64_t trailer_position, uint64_t data_start);

// Checks every row of a trailer's `index` that gives its record no events against the record's
// header, reading 56 bytes per such row: no read ever loads a record its row calls empty, so a row
// that hides a record's events is found here or never. A disagreement is `IndexMismatch`.
Status check_rows_without_events(const ReadAt& reader, uint64_t file_size,
                                 const FileEventIndex& index);

// Whether the record at `position` with header `header` is a trailer: a standard record whose one
// event opens with the record index bank. Reads the 8 bytes of that bank's header in an
// uncompressed record; decodes a compressed one (other writers compress their trailers) only when
// its event is as long as an index event, and reads nothing of any other record.
Result<bool> is_trailer_record(const ReadAt& reader, uint64_t file_size, uint64_t position,
                               const RecordHeader& header);

}  // namespace brevla

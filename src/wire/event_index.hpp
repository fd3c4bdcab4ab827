// The record index of one file: where each data record lies and which events it holds.
#pragma once

#include <cstdint>
#include <vector>

namespace brevla {

struct IndexedRecord {
    uint64_t offset;       // file offset of the record header
    uint64_t length;       // record length in bytes
    uint64_t first_event;  // file-local number of the record's first event
    uint32_t event_count;
};

struct FileEventIndex {
    std::vector<IndexedRecord> records;
    uint64_t total_events = 0;
    // Bytes at the end of the file that no whole record holds, which are not read: a scanned file
    // cut short or one its writer was stopped in, or bytes after a trailer.
    uint64_t unindexed_tail = 0;

    // Appends a record numbered after all earlier ones.
    void append(uint64_t offset, uint64_t length, uint32_t event_count) {
        records.push_back({offset, length, total_events, event_count});
        total_events += event_count;
    }
};

}  // namespace brevla

// Fuzz target: the record index of a file, from a trailer record at the start of the input and by
// scanning the input's record headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memory_reader.hpp"
#include "read/inner.hpp"
#include "read/metadata_records.hpp"

namespace {

using namespace brevla;

// An index the readers will walk must lie within the file, its records in file order.
void check_index(const FileEventIndex& index, uint64_t file_size) {
    uint64_t events = 0;
    uint64_t end = 0;
    for (const IndexedRecord& r : index.records) {
        if (r.offset > file_size || r.length > file_size - r.offset) std::abort();
        if (r.offset < end) std::abort();
        end = r.offset + r.length;
        if (r.first_event != events) std::abort();
        events += r.event_count;
    }
    if (events != index.total_events) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::MemoryReader file(data, size);
    // Rows pointing at the trailer itself, or before the data start, are skipped.
    for (uint64_t data_start : {uint64_t{0}, uint64_t{56}}) {
        if (auto trailer = read_trailer(file, size, 0, data_start))
            check_index(trailer->index, size);
    }
    if (auto index = build_index_by_scanning(file, size, 0, 0)) (void)index->records.size();
    return 0;
}

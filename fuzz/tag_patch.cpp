// Fuzz target: in-place tag patches on a copy of the input written to a temporary file, checked by
// what the patch changed in the file and by the tags read back after reopening it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "read/chain.hpp"
#include "read/tag_patch.hpp"
#include "wire/record_header.hpp"

namespace {

using namespace brevla;
namespace fs = std::filesystem;

fs::path scratch_path() {
    const char* dir = std::getenv("TMPDIR");
    const fs::path base =
        fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::path(dir ? dir : "/tmp");
    return base / ("brevla_fuzz_tag_patch_" + std::to_string(::getpid()) + ".hipo");
}

// Removes the scratch file however the run ends.
struct ScratchFile {
    fs::path path = scratch_path();
    ~ScratchFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

std::vector<uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a: updates that follow the input without taking any of its bytes away from the file.
uint64_t hash(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 0x100000001b3;
    return h;
}

std::vector<TagUpdate> updates_for(uint64_t events, uint64_t h) {
    if (events == 0) return {{0, 1}};
    return {{0, static_cast<uint32_t>(h)},
            {events - 1, static_cast<uint32_t>(h >> 32)},
            {(h >> 8) % events, static_cast<uint32_t>(h >> 16)},
            // The same entry again: the later tag is the one kept.
            {0, static_cast<uint32_t>(~h)}};
}

// The length the header of the record at `offset` gives, which the patch and the readers go by
// (a trailer's row may say otherwise); 0 when there is no such header.
uint64_t record_length(const uint8_t* data, size_t size, uint64_t offset) {
    if (offset > size || size - offset < kHeaderSize) return 0;
    auto header = RecordHeader::parse(Bytes(data + offset, size - offset));
    return header ? header->record_length : 0;
}

// Whether the data records lie apart from each other and from the file's other records, so that
// writing into one cannot change another.
bool records_apart(const FileInner& file, const uint8_t* data, size_t size) {
    uint64_t end = file.header_length + uint64_t{file.user_header_length};
    for (const IndexedRecord& r : file.index.records) {
        if (r.offset < end) return false;
        end = r.offset + record_length(data, size, r.offset);
    }
    return file.trailer_position == 0 || file.trailer_position >= end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScratchFile scratch;
    {
        std::ofstream out(scratch.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::vector<fs::path> paths = {scratch.path};
    auto chain = Chain::from_paths(paths);
    if (!chain) return 0;
    const std::vector<TagUpdate> updates = updates_for(chain->event_count(), hash(data, size));
    const bool patched = patch_event_tags(*chain, updates).has_value();

    // Only tag words of the patched events' records may have changed, and only on success.
    const std::vector<uint8_t> after = read_all(scratch.path);
    if (after.size() != size) std::abort();
    const FileInner& file = *chain->files().front();
    for (size_t i = 0; i < size; ++i) {
        if (after[i] == data[i]) continue;
        if (!patched) std::abort();
        bool inside = false;
        for (const TagUpdate& u : updates) {
            const auto at = chain->locate(u.entry);
            const uint64_t offset = file.index.records[at->record].offset;
            inside = inside || (i >= offset && i - offset < record_length(data, size, offset));
        }
        if (!inside) std::abort();
    }

    auto reopened = Chain::from_paths(paths);
    if (!reopened) return 0;
    auto tags = reopened->event_tags(std::nullopt, 1);
    if (!patched || !tags || tags->size() != chain->event_count() ||
        !records_apart(file, data, size))
        return 0;
    for (size_t k = 0; k < updates.size(); ++k) {
        bool last = true;
        for (size_t later = k + 1; later < updates.size(); ++later)
            last = last && updates[later].entry != updates[k].entry;
        if (last && (*tags)[updates[k].entry] != updates[k].tag) std::abort();
    }
    return 0;
}

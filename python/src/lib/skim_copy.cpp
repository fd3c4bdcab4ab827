/*
 * Copies a chain's events one at a time into a core writer, and can do two things to each event on
 * the way: narrow it to a set of banks and overwrite its tag word. It also publishes a running
 * count that another thread can read. destination_among_inputs lets a caller refuse an output path
 * that is one of the inputs before any copying starts. skim_events pulls each event from the chain
 * iterator and rewrites its bytes in one of two reusable buffers. It then appends the raw bytes
 * and finishes the writer once the iterator runs dry.
 */
#include "lib/skim_copy.hpp"

#include <utility>

#include "bytes/local_file.hpp"
#include "event/event.hpp"
#include "event/select.hpp"
#include "read/iter.hpp"

namespace brevla::py {

namespace {

// Position of `EH_TAG` in the event header.
constexpr size_t kTagOffset = 8;

}  // namespace

// Scans the files in chain order and returns the chain's own path for the first one that
// `same_file` matches, rather than `dst` as given.
std::optional<std::filesystem::path> destination_among_inputs(const Chain& chain,
                                                              const std::filesystem::path& dst) {
    for (const auto& file : chain.files()) {
        if (same_file(dst, file->path)) return file->path;
    }
    return std::nullopt;
}

Result<WriteSummary> skim_events(const Chain& chain, WriterBuilder builder,
                                 std::optional<std::span<const uint32_t>> tags,
                                 std::atomic<uint64_t>* progress,
                                 std::optional<std::span<const uint32_t>> keep) {
    // The count is reset before the writer is built, so a Progress reused from an earlier call
    // reads 0 from the start of this one.
    if (progress != nullptr) progress->store(0, std::memory_order_relaxed);
    BREVLA_ASSIGN_OR_RETURN(Writer writer, std::move(builder).build());
    ChainEventIter events = chain.events();
    RawBuffer scratch;
    ByteBuffer kept;
    // `k` is the 0-based index of the event, used both to pick its tag and, plus one, as the
    // progress count.
    for (uint64_t k = 0;; ++k) {
        BREVLA_ASSIGN_OR_RETURN(std::optional<OwnedEvent> event, events.next());
        if (!event) break;
        BREVLA_ASSIGN_OR_RETURN(Bytes bytes, event->bytes());
        if (keep) {
            keep_structures(bytes, *keep, kept);
            bytes = Bytes(kept.data(), kept.size());
        }
        if (tags) {
            // With 2 tags, for example, the events at k = 0 and 1 take tags[0] and tags[1], and
            // every later event takes 0.
            const uint32_t tag = k < tags->size() ? (*tags)[k] : 0;
            if (bytes.size() < kEventHeaderSize) {
                // Such an event has no tag word; readers give it tag 0, so only 0 keeps it exact.
                if (tag != 0) {
                    return fail(err::CorruptRecord{
                        0, "an event shorter than its 16-byte header cannot carry a tag"});
                }
            } else if (keep) {
                // The tag word is 4 bytes at offset 8 of the 16-byte header.
                store_le(kept.data() + kTagOffset, tag);  // `bytes` views `kept`
            } else {
                // Without `keep`, `bytes` views the event's own data, so it is first copied into
                // `scratch`, which is reused across events, and the tag is stamped there.
                scratch.assign(bytes.begin(), bytes.end());
                store_le(scratch.data() + kTagOffset, tag);
                bytes = Bytes(scratch.data(), scratch.size());
            }
        }
        BREVLA_TRY(writer.append_raw(bytes));
        // This is stored only after append_raw succeeds, so the count never includes an event the
        // writer refused.
        if (progress != nullptr) progress->store(k + 1, std::memory_order_relaxed);
    }
    return Writer::finish(std::move(writer));
}

}  // namespace brevla::py

// The copy behind `Chain.skim`: a chain's events, optionally re-tagged, written through the core
// writer. Needs no interpreter, so the tests and benchmarks drive it directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "error/error.hpp"
#include "read/chain.hpp"
#include "write/writer.hpp"

namespace brevla::py {

// The first of the chain's files that `destination` names, if any: writing there would truncate
// events still to be read.
std::optional<std::filesystem::path> destination_among_inputs(const Chain& chain,
                                                              const std::filesystem::path& dst);

// Copies every event the chain yields into the file `builder` creates, in standard form. With
// `tags`, the k-th event's tag word is replaced by tags[k], or 0 beyond them. An error of reading
// or writing stops the copy; the writer then finishes what it has on a best-effort basis. With
// `progress`, the count of events handed to the writer is stored there after each event, from 0,
// for another thread to read while the copy runs. With `keep` (sorted keys group × 256 + item),
// each event keeps only the structures of those banks; the builder's schemas are the caller's to
// narrow alike.
Result<WriteSummary> skim_events(const Chain& chain, WriterBuilder builder,
                                 std::optional<std::span<const uint32_t>> tags,
                                 std::atomic<uint64_t>* progress = nullptr,
                                 std::optional<std::span<const uint32_t>> keep = std::nullopt);

}  // namespace brevla::py

// Skim: the events a chain yields (after its filter) copied into a new file, re-encoded, with new
// tags or only some banks if asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compress/compression.hpp"
#include "error/error.hpp"
#include "read/chain.hpp"
#include "write/writer.hpp"

namespace brevla::ops {

struct SkimOptions {
    std::filesystem::path destination;
    Compression compression;
    // One new tag word per copied event, in the order the chain yields them.
    std::optional<std::span<const uint32_t>> tags;
    // The output's tag names with `tags`; without them the chain's own are kept.
    std::vector<std::pair<std::string, uint32_t>> tag_names;
    // Keep only these banks, in every event and in the output's dictionary.
    std::optional<std::vector<std::string>> banks;
    // The output's user configuration; none by default.
    std::vector<std::pair<std::string, std::string>> configuration;
    // Set to the count of events handed to the writer after each one, for another thread to show.
    std::atomic<uint64_t>* progress = nullptr;
    // As `WriterBuilder::compression_threads`: 1 builds every record on the calling thread.
    uint32_t compression_threads = 0;
};

// Copies the chain's events to `options.destination`. Refused before anything is created: a
// destination that is one of the chain's files, an unknown bank, a refused tag name, a
// configuration pair a file cannot hold. With tags
// whose count differs from the events copied, the output is removed and the error says so.
Result<WriteSummary> skim(const Chain& chain, const SkimOptions& options);

}  // namespace brevla::ops

// The skim's set-up (output dictionary, tag names, kept banks) and its copy loop: events in
// standard form, cut to the kept banks and re-tagged in one reused buffer, in records of their
// source record's tag.
#include "ops/skim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "event/event.hpp"
#include "event/select.hpp"
#include "ops/destination.hpp"
#include "read/iter.hpp"
#include "write/meta.hpp"

namespace brevla::ops {

namespace {

// Position of `EH_TAG` in the event header.
constexpr size_t kTagOffset = 8;

// The output's tag names: the chain's without new tags, else the given ones in order.
Result<TagRegistry> output_tags(const Chain& chain, const SkimOptions& options) {
    if (!options.tags) return chain.tags();
    TagRegistry registry;
    for (const auto& [name, bit] : options.tag_names)
        BREVLA_TRY(registry.insert(name, bit));
    return registry;
}

// The kept banks' schemas in dictionary order, and their sorted keys.
Result<std::pair<Dict, std::vector<uint32_t>>> kept_banks(const Dict& dictionary,
                                                          std::span<const std::string> banks) {
    for (const std::string& name : banks)
        BREVLA_TRY(dictionary.require(name));
    Dict kept;
    std::vector<uint32_t> keys;
    for (const Schema& schema : dictionary) {
        if (std::ranges::find(banks, schema.name()) == banks.end()) continue;
        BREVLA_TRY(kept.try_add(schema));
        keys.push_back(schema.key());
    }
    std::ranges::sort(keys);
    return std::pair{std::move(kept), std::move(keys)};
}

// The copy loop: each event in standard form, cut to the kept banks, re-tagged.
Status copy_into(const Chain& chain, Writer& writer, const SkimOptions& options,
                 std::optional<std::span<const uint32_t>> keep) {
    const auto tags = options.tags;
    ChainEventIter events = chain.events();
    ByteBuffer scratch;
    for (uint64_t k = 0;; ++k) {
        BREVLA_ASSIGN_OR_RETURN(std::optional<OwnedEvent> event, events.next());
        if (!event) break;
        BREVLA_ASSIGN_OR_RETURN(Bytes bytes, event->bytes());
        if (keep) {
            keep_structures(bytes, *keep, scratch);
            bytes = Bytes(scratch.data(), scratch.size());
        }
        if (tags) {
            const uint32_t tag = k < tags->size() ? (*tags)[k] : 0;
            if (bytes.size() < kEventHeaderSize) {
                // Such an event has no tag word; readers give it tag 0, so only 0 keeps it exact.
                if (tag != 0) {
                    return fail(err::CorruptRecord{
                        0, "an event shorter than its 16-byte header cannot carry a tag"});
                }
            } else {
                if (!keep) scratch.assign(bytes.begin(), bytes.end());
                store_le(scratch.data() + kTagOffset, tag);
                bytes = Bytes(scratch.data(), scratch.size());
            }
        }
        BREVLA_TRY(writer.set_record_tag(event->record_tag()));
        BREVLA_TRY(writer.append_raw(bytes));
        if (options.progress != nullptr) options.progress->store(k + 1, std::memory_order_relaxed);
    }
    return {};
}

// Copies every event; an error leaves the output finished as far as it got, an interrupt
// removes it.
Result<WriteSummary> copy_events(const Chain& chain, Writer writer, const SkimOptions& options,
                                 std::optional<std::span<const uint32_t>> keep) {
    Status copied = copy_into(chain, writer, options, keep);
    if (!copied && copied.error().without_paths().kind() == ErrorKind::Interrupted) {
        Writer::abandon(std::move(writer));
        std::error_code ignored;
        std::filesystem::remove(options.destination, ignored);
    }
    if (!copied) return fail(std::move(copied).error());
    return Writer::finish(std::move(writer));
}

}  // namespace

Result<WriteSummary> skim(const Chain& chain, const SkimOptions& options) {
    if (options.progress != nullptr) options.progress->store(0, std::memory_order_relaxed);
    BREVLA_TRY(check_destination(chain, options.destination, "skim", "input"));
    for (const auto& [key, value] : options.configuration)
        BREVLA_TRY(check_config_entry(key, value));
    WriterBuilder builder;
    builder.configuration = options.configuration;
    builder.destination = options.destination;
    builder.compression = options.compression;
    builder.compression_threads = options.compression_threads;
    builder.tags = output_tags(chain, options);
    std::optional<std::vector<uint32_t>> keep;
    if (options.banks) {
        BREVLA_ASSIGN_OR_RETURN(auto kept, kept_banks(chain.dictionary(), *options.banks));
        builder.schemas(kept.first);
        keep = std::move(kept.second);
    } else {
        builder.schemas(chain.dictionary());
    }
    BREVLA_ASSIGN_OR_RETURN(Writer writer, std::move(builder).build());
    BREVLA_ASSIGN_OR_RETURN(
        const WriteSummary summary,
        copy_events(chain, std::move(writer), options,
                    keep ? std::optional<std::span<const uint32_t>>(*keep) : std::nullopt));
    if (options.tags && summary.events != options.tags->size()) {
        std::error_code ignored;
        std::filesystem::remove(options.destination, ignored);
        return fail(err::InvalidArgument{fmt::format(
            "tags has {} entries but the (filtered) chain yields {} events; compute tags from the "
            "same chain/filter (e.g. f.event_tags() or f.arrays()). The partial output was "
            "removed.",
            options.tags->size(), summary.events)});
    }
    return summary;
}

}  // namespace brevla::ops

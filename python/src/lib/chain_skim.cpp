// `Chain.skim`: the arguments converted and the tag array copied with the interpreter lock held,
// then `ops::skim` without it.
#include "lib/chain_skim.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compress/compression_name.hpp"
#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/chain.hpp"
#include "lib/numpy.hpp"
#include "lib/progress.hpp"
#include "lib/ref.hpp"
#include "lib/summary.hpp"
#include "ops/skim.hpp"

namespace brevla::py {

const char kSkimDoc[] =
    "skim($self, dst, compression=\"lz4percolumn\", tags=None, tag_names=None, *, "
    "progress=None, banks=None, config=None)\n--\n\n"
    "Copy the (filtered) chain to `dst`, re-compressing with `compression` (\"none\", \"lz4\", "
    "\"lz4best\", \"gzip\", \"lz4perbank\", \"lz4percolumn\", ...), and return a dict of the "
    "events, records and bytes written. With `tags`, a uint32 array aligned one to one with the "
    "events the chain yields (the same order and length as event_tags() and the wrapper's "
    "arrays()), each event's per-event tag is overwritten with the corresponding value, "
    "producing a tagged file, while `tag_names` (a [(name, bit)] list) records the output's tag "
    "registry so the file is self-describing; without `tags` the chain's own tag names are kept. "
    "A length mismatch raises ValueError and removes the output. `dst` may not be one of the "
    "chain's own files (ValueError), since writing it would destroy the events being copied. "
    "`progress`, a _brevla.Progress, counts the events written while the copy runs, for another "
    "thread to show. `banks`, a list of bank names, keeps only those banks in every event and in "
    "the output's dictionary (events are kept, even when none of their banks is); an unknown "
    "name raises KeyError. `config`, a [(key, value)] list, is the output's user configuration "
    "(none by default). Ctrl-C (or `progress.cancel()`) stops the copy at the next record "
    "and removes the partial output.";

namespace {

using TagName = std::pair<std::string, uint32_t>;

// Each item is a (name, bit) tuple, with bit an unsigned 32-bit number. For example [("good", 0),
// ("hot", 3)] gives two TagName pairs in list order.
std::optional<std::vector<TagName>> to_tag_names(PyObject* obj) {
    return to_list<TagName>(obj, "tag_names", [](PyObject* item) -> std::optional<TagName> {
        if (!check_tuple(item, 2, "tag_names entry")) return std::nullopt;
        auto name = to_string(PyTuple_GET_ITEM(item, 0), "tag_names name");
        if (!name) return std::nullopt;
        auto bit = to_unsigned<uint32_t>(PyTuple_GET_ITEM(item, 1), "tag_names bit");
        if (!bit) return std::nullopt;
        return TagName{std::move(*name), *bit};
    });
}

// A copy of the tag words, so that changing the array during the copy changes nothing.
std::optional<std::vector<uint32_t>> to_tag_words(PyObject* obj) {
    // fit_tag_words checks the array and fitted_bytes takes its raw bytes; a failure is reported
    // against `tags` as not being a 1-D uint32 NumPy array.
    const auto raw = fitted_bytes(fit_tag_words(obj), obj, "tags", "a 1-D uint32 NumPy array");
    if (!raw) return std::nullopt;
    // The word count is the byte count divided by four, so 12 bytes make three tags.
    std::vector<uint32_t> tags(raw->size() / sizeof(uint32_t));
    // The copy is skipped when empty, since passing a possibly null data pointer to memcpy is
    // undefined even for zero bytes.
    if (!raw->empty()) std::memcpy(tags.data(), raw->data(), raw->size());
    return tags;
}

// The copy's optional settings: the output's tag names, the banks kept, its configuration.
bool add_settings(ops::SkimOptions& options, PyObject* names, PyObject* banks, PyObject* config) {
    // Each setting is left unset when its argument is None. The first failing conversion returns
    // false with options partly filled, and the caller then returns null.
    if (!is_none(names)) {
        auto given = to_tag_names(names);
        if (!given) return false;
        options.tag_names = std::move(*given);
    }
    if (!is_none(banks)) {
        options.banks = to_list<std::string>(
            banks, "banks", [](PyObject* item) { return to_string(item, "banks"); });
        // options.banks is itself optional, so an empty one here means the list conversion failed.
        if (!options.banks) return false;
    }
    if (!is_none(config)) {
        auto pairs = to_string_pairs(config, "config", "config entry");
        if (!pairs) return false;
        options.configuration = std::move(*pairs);
    }
    return true;
}

}  // namespace

PyObject* chain_skim(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dst",      "compression", "tags",   "tag_names",
                                     "progress", "banks",       "config", nullptr};
    PyObject* dst_obj = nullptr;
    PyObject* compression_obj = nullptr;
    PyObject* tags_obj = nullptr;
    PyObject* names_obj = nullptr;
    PyObject* progress_obj = nullptr;
    PyObject* banks_obj = nullptr;
    PyObject* config_obj = nullptr;
    // The "$" makes progress, banks and config keyword-only; the other arguments may be given by
    // position.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO$OOO:skim", const_cast<char**>(keywords),
                                     &dst_obj, &compression_obj, &tags_obj, &names_obj,
                                     &progress_obj, &banks_obj, &config_obj)) {
        return nullptr;
    }
    ops::SkimOptions options;
    // Borrowed from the call's arguments, which outlive the copy.
    PyProgress* progress = nullptr;
    // options.progress points at the object's own `events` field, not at a copy, so the count can
    // be seen through the Progress object itself.
    if (!is_none(progress_obj)) {
        progress = as_progress(progress_obj);
        if (progress == nullptr) return nullptr;
        options.progress = &progress->events;
    }
    auto dst = to_path(dst_obj, "dst");
    if (!dst) return nullptr;
    options.destination = std::move(*dst);
    // The compression name is only read here. It is parsed after the other options, so a bad name
    // is reported only once every other argument has converted.
    auto compression_name = to_string_or(compression_obj, "compression", kDefaultCompression);
    if (!compression_name) return nullptr;
    std::optional<std::vector<uint32_t>> tags;
    if (!is_none(tags_obj)) {
        tags = to_tag_words(tags_obj);
        if (!tags) return nullptr;
        // `tags` is a local of this call and lasts until ops::skim returns.
        options.tags = *tags;
    }
    if (!add_settings(options, names_obj, banks_obj, config_obj)) return nullptr;
    auto compression = parse_compression(*compression_name);
    if (!compression) return raise(std::move(compression).error());
    options.compression = *compression;
    const Chain& chain = chain_of(self);
    // The progress object's `cancelled` flag goes to interruptible as a second stop signal; when
    // there is no progress object, null is passed.
    Result<WriteSummary> summary = interruptible([&] { return ops::skim(chain, options); },
                                                 progress ? &progress->cancelled : nullptr);
    if (!summary) return raise(std::move(summary).error());
    return summary_dict(*summary);
}

}  // namespace brevla::py

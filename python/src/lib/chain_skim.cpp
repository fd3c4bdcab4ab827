// Arguments converted and the tag array copied with the interpreter lock held; the copy itself,
// through the core writer, without it.
#include "lib/chain_skim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/chain.hpp"
#include "lib/compression_name.hpp"
#include "lib/numpy.hpp"
#include "lib/progress.hpp"
#include "lib/ref.hpp"
#include "lib/skim_copy.hpp"

namespace brevla::py {

const char kSkimDoc[] =
    "skim($self, dst, compression=\"lz4percolumn\", tags=None, tag_names=None, *, "
    "progress=None, banks=None)\n--\n\n"
    "Copy the (filtered) chain to `dst`, re-compressing with `compression` (\"none\", \"lz4\", "
    "\"lz4best\", \"gzip\", \"lz4perbank\", \"lz4percolumn\", ...), and return a dict of the "
    "events, records and bytes written. With `tags`, a uint32 array aligned one to one with the "
    "events the chain yields (the same order and length as event_tags() and the wrapper's "
    "arrays()), each event's per-event tag is overwritten with the corresponding value, "
    "producing a tagged file, while `tag_names` (a [(name, bit)] list) records the output's tag "
    "registry so the file is self-describing; without `tags` the chain's own tag names are kept. "
    "A length mismatch raises ValueError and removes the output. `dst` may not be one of the "
    "chain's own files (ValueError), since writing it would destroy the events being copied. "
    "`progress`, a brevla.Progress, counts the events written while the copy runs, for another "
    "thread to show. `banks`, a list of bank names, keeps only those banks in every event and in "
    "the output's dictionary (events are kept, even when none of their banks is); an unknown "
    "name raises KeyError.";

namespace {

namespace fs = std::filesystem;

using TagName = std::pair<std::string, uint32_t>;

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

// The output's tag names: the chain's without new tags, else `names` in order, the first refused
// one held as the builder's error so that nothing is created.
Result<TagRegistry> output_tags(const Chain& chain, bool retagged,
                                const std::vector<TagName>& names) {
    if (!retagged) return chain.tags();
    TagRegistry registry;
    for (const auto& [name, bit] : names)
        BREVLA_TRY(registry.insert(name, bit));
    return registry;
}

PyObject* summary_dict(const WriteSummary& summary) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] :
         {std::pair{"events", summary.events}, std::pair{"records", summary.records},
          std::pair{"bytes", summary.bytes}}) {
        Ref number(PyLong_FromUnsignedLongLong(value));
        if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return nullptr;
    }
    return dict.release();
}

}  // namespace

PyObject* chain_skim(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dst",      "compression", "tags", "tag_names",
                                     "progress", "banks",       nullptr};
    PyObject* dst_obj = nullptr;
    PyObject* compression_obj = nullptr;
    PyObject* tags_obj = nullptr;
    PyObject* names_obj = nullptr;
    PyObject* progress_obj = nullptr;
    PyObject* banks_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO$OO:skim", const_cast<char**>(keywords),
                                     &dst_obj, &compression_obj, &tags_obj, &names_obj,
                                     &progress_obj, &banks_obj)) {
        return nullptr;
    }
    // Borrowed from the call's arguments, which outlive the copy.
    std::atomic<uint64_t>* progress = nullptr;
    if (!is_none(progress_obj)) {
        progress = progress_counter(progress_obj);
        if (progress == nullptr) return nullptr;
    }
    auto dst = to_path(dst_obj, "dst");
    if (!dst) return nullptr;
    auto compression_name = to_string_or(compression_obj, "compression", kDefaultCompression);
    if (!compression_name) return nullptr;
    const bool retagged = !is_none(tags_obj);
    ArrayFit fit = ArrayFit::Fits;
    if (retagged) {
        fit = fit_tag_words(tags_obj);
        if (fit == ArrayFit::Error) return nullptr;
        if (fit == ArrayFit::Mismatch) {
            PyErr_Format(PyExc_TypeError, "tags must be a 1-D uint32 NumPy array, not %.100s",
                         Py_TYPE(tags_obj)->tp_name);
            return nullptr;
        }
    }
    std::vector<TagName> names;
    if (!is_none(names_obj)) {
        auto given = to_tag_names(names_obj);
        if (!given) return nullptr;
        names = std::move(*given);
    }
    auto compression = parse_compression(*compression_name);
    if (!compression) return value_error(compression.error());
    std::optional<std::vector<uint32_t>> tags;
    if (retagged) {
        if (fit == ArrayFit::Unusable) {
            PyErr_SetString(PyExc_TypeError, "tags must be contiguous and aligned");
            return nullptr;
        }
        const Bytes raw = array_bytes(tags_obj);
        tags.emplace(raw.size() / sizeof(uint32_t));
        if (!raw.empty()) std::memcpy(tags->data(), raw.data(), raw.size());
    }

    const Chain& chain = chain_of(self);
    // The kept banks' schemas, in dictionary order, and their sorted keys.
    std::optional<Dict> kept_schemas;
    std::vector<uint32_t> keep;
    if (!is_none(banks_obj)) {
        auto banks = to_list<std::string>(banks_obj, "banks",
                                          [](PyObject* item) { return to_string(item, "banks"); });
        if (!banks) return nullptr;
        for (const std::string& name : *banks) {
            if (chain.dictionary().get(name) == nullptr) {
                PyErr_SetString(PyExc_KeyError,
                                fmt::format("unknown bank {}", quote_text(name)).c_str());
                return nullptr;
            }
        }
        kept_schemas.emplace();
        for (const Schema& schema : chain.dictionary()) {
            if (std::ranges::find(*banks, schema.name()) == banks->end()) continue;
            auto added = kept_schemas->try_add(schema);
            if (!added) return raise(std::move(added).error());
            keep.push_back(schema.key());
        }
        std::ranges::sort(keep);
    }
    const fs::path destination(std::move(*dst));
    struct Outcome {
        std::optional<fs::path> input;  // the input file `destination` would overwrite
        Result<WriteSummary> summary = WriteSummary{};
    };
    Outcome outcome = without_gil([&] {
        Outcome o;
        o.input = destination_among_inputs(chain, destination);
        if (o.input) return o;
        WriterBuilder builder;
        builder.destination = destination;
        builder.compression = *compression;
        builder.schemas(kept_schemas ? *kept_schemas : chain.dictionary());
        builder.tags = output_tags(chain, retagged, names);
        o.summary = skim_events(
            chain, std::move(builder),
            tags ? std::optional<std::span<const uint32_t>>(*tags) : std::nullopt, progress);
        return o;
    });
    if (outcome.input) {
        return value_error(fmt::format(
            "skim destination {} is the input file {}; writing it would destroy the events "
            "still to be copied",
            quote_path(destination), quote_path(*outcome.input)));
    }
    if (!outcome.summary) return raise(std::move(outcome.summary).error());
    if (tags && outcome.summary->events != tags->size()) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        return value_error(fmt::format(
            "tags has {} entries but the (filtered) chain yields {} events; compute tags from the "
            "same chain/filter (e.g. f.event_tags() or f.arrays()). The partial output was "
            "removed.",
            tags->size(), outcome.summary->events));
    }
    return summary_dict(*outcome.summary);
}

}  // namespace brevla::py

// The core writer: events in, a HIPO file out (file header, dictionary record, data records cut
// to a budget and built in the configured layout, trailer), records compressed on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes/bytes.hpp"
#include "compress/compression.hpp"
#include "error/error.hpp"
#include "schema/dict.hpp"
#include "tag/registry.hpp"
#include "write/columns.hpp"

namespace brevla {

inline constexpr uint32_t kDefaultMaxRecordEvents = 1000000;
// The largest record budget and event: a record's stored payload, compressed or not, must stay
// below the 2^30 bytes its header can describe.
inline constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 29;
inline constexpr uint64_t kMaxEventBytes = uint64_t{1} << 29;

// `InvalidArgument` for a record budget of 0 or above `kMaxRecordBytes`.
Status check_record_budget(uint64_t bytes);

class Writer;

// What `Writer::finish` reports.
struct WriteSummary {
    uint64_t events = 0;
    uint64_t records = 0;
    uint64_t bytes = 0;
};

// The settings of a writer, set field by field before `build`.
struct WriterBuilder {
    std::filesystem::path destination;
    Compression compression{Layout::Standard, Codec::Lz4, kDefaultZstdLevel};
    // None: 32 MiB for lz4hc per bank or per column at level 3, else 8 MiB.
    std::optional<uint64_t> max_record_bytes;
    uint32_t max_record_events = kDefaultMaxRecordEvents;
    // The tag names to write, or the error met while naming them.
    Result<TagRegistry> tags = TagRegistry{};
    std::vector<std::pair<std::string, std::string>> configuration;
    // 0: compressed records are built on the process-wide pool while events keep arriving, a few
    // at a time; 1, or codec none: each record is built on the calling thread when it is cut. The
    // file is the same.
    uint32_t compression_threads = 0;

    // The schemas written into the dictionary record and used to split banks into columns.
    void schemas(const Dict& dictionary) { dictionary_ = dictionary; }

    // Creates (or truncates) the destination and writes the file header and dictionary record.
    // Errors of that are wrapped with the destination's path; a refused tag name creates nothing.
    Result<Writer> build() &&;

    // The record budget in effect.
    uint64_t record_budget() const;

  private:
    std::optional<Dict> dictionary_;
};

// Accepts whole events one at a time and writes them in records. Used by one thread at a time.
// Destroying a writer that was not finished finishes it on a best-effort basis, printing one
// message on standard error if that fails.
class Writer {
  public:
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // Appends one complete event (event header and banks), cutting a record first when the
    // pending events and this one would pass the budget. An event above `kMaxEventBytes` is
    // refused and the writer goes on as before.
    Status append_raw(Bytes event);
    // The same for an event the caller assembles in place: room for it behind the pending events,
    // which the caller fills whole before any other call. The bytes are those of the event as
    // `append_raw` would take it.
    Result<MutableBytes> append_event(uint64_t size);
    // Appends a batch of events given as columns, cutting records where `append_event` would cut
    // them (by the events' standard sizes), so that the file is the one their standard forms
    // make. Standard records take each event laid out in place; by-bank and per-column records
    // take each bank's data straight into their streams. Every bank must have the schema of its
    // (group, item) in the writer's dictionary. Refused whole for a schema not the dictionary's;
    // an interruption stops it after the events appended so far.
    // A pending record of whole events is cut before a columnar one starts, and the other way
    // round.
    Status append_columns(const CheckedBatch& checked);
    // The record tag of the events appended from now on (0 until set): pending events of another
    // tag are cut into a record of their own first.
    Status set_record_tag(uint64_t tag);

    // Writes the pending events, the trailer, and patches the file header; idempotent.
    Status finalize();

    // Finalizes and reports the events and records written and the file's length.
    static Result<WriteSummary> finish(Writer writer);

    // Writes the events appended so far and stops without a trailer or the header's trailer
    // position, so that every reader takes the file for one its writer never finished; reports
    // the events, records and bytes the file holds.
    static Result<WriteSummary> leave_unfinished(Writer writer);

    // Stops without finishing: records still being built are waited for, nothing more is
    // written, and the file is left for the caller to remove.
    static void abandon(Writer writer);

    const std::filesystem::path& path() const;

  private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    friend struct WriterBuilder;

    std::unique_ptr<State> state_;
};

}  // namespace brevla

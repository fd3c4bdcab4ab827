// A file written from batches of columns: schemas and configuration declared first, then batches
// appended, each alone or, in decorate mode, over the events of a source, one batch event per
// source event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compress/compression.hpp"
#include "error/error.hpp"
#include "ops/batch.hpp"
#include "ops/declarations.hpp"
#include "read/chain.hpp"
#include "write/writer.hpp"

namespace brevla::ops {

class WriteSession {
  public:
    // A new file at `destination`; nothing is created before the first batch or `close`.
    // `InvalidArgument` for a record budget a record cannot hold.
    static Result<WriteSession> create(std::filesystem::path destination, Compression compression,
                                       std::optional<uint64_t> max_record_bytes);
    // A copy of every event of `source` (a file, directory or pattern) with banks added. The
    // source's schemas are declared already; `destination` may not be one of its files.
    static Result<WriteSession> decorate(std::filesystem::path destination, Compression compression,
                                         std::optional<uint64_t> max_record_bytes,
                                         std::string_view source);

    WriteSession(WriteSession&&) noexcept;
    WriteSession& operator=(WriteSession&&) noexcept;
    // Finishes the file on a best-effort basis, as the core writer does; a decorate session
    // short of its source's events removes its output instead, since it is no copy of it, and a
    // session that failed while writing a batch leaves its file unfinished.
    ~WriteSession();

    // Before the first batch only.
    // The bank's (group, item) as declared.
    Result<std::pair<uint16_t, uint8_t>> declare(std::string_view bank, uint16_t group,
                                                 std::optional<uint8_t> item,
                                                 std::span<const ColumnDeclaration> columns);
    Status add_config(std::string key, std::string value);
    // Names a tag bit of the file; the registry's rules refuse a name or bit.
    Status add_tag_name(std::string_view name, uint32_t bit);

    // Checks the whole batch, then writes it. A refused batch changes nothing; an error while
    // writing (the disk, a source event) leaves the session refusing further batches.
    Status extend(std::span<const BankInput> banks, const BatchOptions& options);

    // Finishes the file and reports what it holds; after success, reports the events appended
    // and no records or bytes. A decorate session short of its source's events is refused and
    // may go on. A session that failed while writing a batch is refused, and its file is left
    // unfinished: part of the batch may be in it.
    Result<WriteSummary> close();

    // Stops with the file unfinished (no trailer), for a writer whose caller failed: every reader
    // then warns that the file is incomplete. Reports what the file holds; nothing when no file
    // was made or it was closed already. The session takes nothing more.
    Result<WriteSummary> leave_unfinished();

    // Events appended by successful batches.
    uint64_t appended() const;

  private:
    struct State;
    explicit WriteSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace brevla::ops

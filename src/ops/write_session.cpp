// The write session's lifecycle: declarations, the core writer built at the first batch, batches
// checked then written, the decorate source followed event by event, and the finish.
#include "ops/write_session.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ops/destination.hpp"
#include "read/source.hpp"
#include "write/meta.hpp"

namespace brevla::ops {

namespace fs = std::filesystem;

// The session holds this state through a unique_ptr, so a moved-from session has a null `state_`,
// which the destructor checks before touching anything.
struct WriteSession::State {
    fs::path destination;
    Compression compression;
    std::optional<uint64_t> max_record_bytes;
    Declarations declarations;
    std::vector<std::pair<std::string, std::string>> configuration;
    TagRegistry tags;
    // Empty until the first extend() or close() builds it. Once it exists, declarations, tag names
    // and configuration are locked through before_first_batch().
    std::optional<Writer> core;
    // Decorate mode: the source, its event count and the events still to copy.
    std::optional<Chain> source;
    uint64_t source_events = 0;
    // append_batch advances this as batches are written, so each batch is paired with the next
    // source events in order.
    std::optional<ChainEventIter> source_events_left;
    // Counts events written by successful batches only. In decorate mode it is compared with
    // `source_events` to decide whether the file is complete.
    uint64_t appended = 0;
    bool closed = false;
    // Why the session takes no more events: a batch failed while being written, or a close
    // failed while finishing; the file must not be created again.
    std::optional<std::string> broken;

    bool decorating() const { return source.has_value(); }

    Status usable() const {
        if (broken) return fail(err::InvalidArgument{*broken});
        return {};
    }

    // Builds the writer once, from the declarations, configuration and tags present at that
    // moment; later calls return at once. In decorate mode the destination is checked against the
    // source again right before the file is created.
    Status build_core() {
        if (core) return {};
        BREVLA_TRY(usable());
        if (source) BREVLA_TRY(check_destination(*source, destination, "decorate", "source"));
        WriterBuilder builder;
        builder.destination = destination;
        builder.compression = compression;
        builder.max_record_bytes = max_record_bytes;
        builder.schemas(declarations.dictionary());
        builder.configuration = configuration;
        builder.tags = tags;
        BREVLA_ASSIGN_OR_RETURN(Writer built, std::move(builder).build());
        core.emplace(std::move(built));
        return {};
    }

    // A broken session is refused too, so a session that failed cannot be reconfigured and started
    // again.
    Status before_first_batch(std::string_view what) const {
        if (core || broken) {
            return fail(err::InvalidArgument{
                fmt::format("cannot {} after the first extend()/write", what)});
        }
        return {};
    }
};

WriteSession::WriteSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
WriteSession::WriteSession(WriteSession&&) noexcept = default;
WriteSession& WriteSession::operator=(WriteSession&&) noexcept = default;

// A moved-from session, or one that never built its writer, has nothing to clean up. For example,
// with a source of 100 events and 60 appended, leave_unfinished() removes the partial file rather
// than let it be finished.
WriteSession::~WriteSession() {
    if (!state_ || !state_->core) return;
    const State& s = *state_;
    if (s.broken || (s.decorating() && s.appended != s.source_events)) (void)leave_unfinished();
    // Otherwise the core writer's destructor finishes the file.
}

Result<WriteSession> WriteSession::create(fs::path destination, Compression compression,
                                          std::optional<uint64_t> max_record_bytes) {
    // The budget is checked before any state exists, so a bad value creates nothing.
    if (max_record_bytes) BREVLA_TRY(check_record_budget(*max_record_bytes));
    auto state = std::make_unique<State>();
    state->destination = std::move(destination);
    state->compression = compression;
    state->max_record_bytes = max_record_bytes;
    return WriteSession(std::move(state));
}

Result<WriteSession> WriteSession::decorate(fs::path destination, Compression compression,
                                            std::optional<uint64_t> max_record_bytes,
                                            std::string_view source) {
    BREVLA_ASSIGN_OR_RETURN(WriteSession session,
                            create(std::move(destination), compression, max_record_bytes));
    BREVLA_ASSIGN_OR_RETURN(const std::vector<fs::path> paths, resolve_one(source));
    BREVLA_ASSIGN_OR_RETURN(Chain chain, Chain::from_paths(paths));
    State& s = *session.state_;
    BREVLA_TRY(check_destination(chain, s.destination, "decorate", "source"));
    // Seeding the declarations from the source's dictionary keeps new banks off the source's names
    // and (group, item) pairs. It also starts their automatic items above the source's largest.
    s.declarations = Declarations(chain.dictionary());
    s.source_events = chain.event_count();
    s.source_events_left.emplace(chain.events());
    s.source.emplace(std::move(chain));
    return session;
}

Result<std::pair<uint16_t, uint8_t>> WriteSession::declare(
    std::string_view bank, uint16_t group, std::optional<uint8_t> item,
    std::span<const ColumnDeclaration> columns) {
    BREVLA_TRY(state_->before_first_batch("declare a schema"));
    BREVLA_TRY(state_->declarations.declare(bank, group, item, columns));
    // declare() succeeded, so the bank is in the dictionary, either newly added or as an identical
    // earlier declaration. The returned pair reports the item it was given, including an automatic
    // one.
    const Schema& declared = *state_->declarations.dictionary().get(bank);
    return std::pair{declared.group(), declared.item()};
}

Status WriteSession::add_tag_name(std::string_view name, uint32_t bit) {
    BREVLA_TRY(state_->before_first_batch("name a tag bit"));
    return state_->tags.insert(name, bit);
}

Status WriteSession::add_config(std::string key, std::string value) {
    BREVLA_TRY(state_->before_first_batch("add config"));
    BREVLA_TRY(check_config_entry(key, value));
    state_->configuration.emplace_back(std::move(key), std::move(value));
    return {};
}

Status WriteSession::extend(std::span<const BankInput> banks, const BatchOptions& options) {
    State& s = *state_;
    if (s.closed) return fail(err::InvalidArgument{"writer is closed"});
    BREVLA_TRY(s.usable());
    BREVLA_ASSIGN_OR_RETURN(const CheckedBatch checked,
                            check_batch(s.declarations, banks, options));
    const ColumnBatch& batch = checked.batch();
    // For example, with a source of 100 events, 90 appended and a batch of 20, the total of 110 is
    // refused before anything is written, and the session stays usable.
    if (s.decorating() && s.appended + batch.events > s.source_events) {
        return fail(
            err::InvalidArgument{fmt::format("extending {} events past the source file's {} events",
                                             s.appended + batch.events, s.source_events)});
    }
    // Building only after the batch and count checks pass means a refused batch neither creates
    // the file nor locks the declarations.
    BREVLA_TRY(s.build_core());
    Status written =
        append_batch(*s.core, checked, s.source_events_left ? &*s.source_events_left : nullptr);
    // Only a failure while writing marks the session broken; a failed check above does not.
    if (!written) {
        // Part of the batch may be written, and in decorate mode the source has moved on: a
        // later batch could only be paired with the wrong source events.
        s.broken = fmt::format(
            "an earlier extend() failed while writing its events ({}); the writer takes no more",
            written.error().message());
        return written;
    }
    s.appended += batch.events;
    return {};
}

Result<WriteSummary> WriteSession::close() {
    State& s = *state_;
    // A decorate session short of its source is refused without being closed or broken, so further
    // extend() calls can still complete it.
    if (s.decorating() && !s.closed && s.appended != s.source_events) {
        return fail(err::InvalidArgument{
            fmt::format("decorate covered {} of the source's {} events; provide data for all "
                        "events",
                        s.appended, s.source_events)});
    }
    // A repeated close() reports only the events count, with the other fields zero.
    if (s.closed) return WriteSummary{s.appended, 0, 0};
    if (s.broken) {
        // Part of a batch may be in the file: finished, it would pass for a whole one.
        if (s.core) (void)leave_unfinished();
        return fail(err::InvalidArgument{*s.broken});
    }
    // A close() with no extend() still builds the writer, so the file is created with its
    // declarations and no events.
    BREVLA_TRY(s.build_core());
    // The writer is moved out before finishing, so a failed finish leaves no writer for the
    // destructor. `broken` then refuses every later use.
    Writer core = std::move(*s.core);
    s.core.reset();
    Result<WriteSummary> summary = Writer::finish(std::move(core));
    if (!summary) {
        s.broken = "the writer failed to finish its file and cannot be used again";
        return summary;
    }
    s.closed = true;
    return summary;
}

Result<WriteSummary> WriteSession::leave_unfinished() {
    State& s = *state_;
    // With no writer built, or the file already finished, there is nothing to leave and an empty
    // summary is returned.
    if (s.closed || !s.core) return WriteSummary{};
    Writer core = std::move(*s.core);
    s.core.reset();
    // An earlier reason is kept, so later errors still name the first failure.
    if (!s.broken) s.broken = "the writer left its file unfinished and cannot be used again";
    if (s.decorating() && s.appended != s.source_events) {
        // Short of its source, the copy is none: it goes, as when the session is dropped.
        Writer::abandon(std::move(core));
        std::error_code ignored;
        fs::remove(s.destination, ignored);
        return WriteSummary{};
    }
    return Writer::leave_unfinished(std::move(core));
}

uint64_t WriteSession::appended() const {
    return state_->appended;
}

}  // namespace brevla::ops

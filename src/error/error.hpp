// The core library's one error type: a closed set of kinds with typed fields and fixed messages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevla {

class HipoError;

namespace err {

// An operating-system or file-layer failure. `code` is the errno value when there is one, else 0.
struct Io {
    int code;
    std::string description;
};
struct FileTooSmall {
    uint64_t actual;
    uint64_t min;
};
struct BadMagic {
    uint64_t offset;
    uint32_t found;
    uint32_t expected;
};
struct UnsupportedVersion {
    uint32_t version;
};
struct UnknownCompression {
    uint32_t code;
};
struct UnknownSchema {
    std::string name;
};
struct UnknownColumn {
    std::string schema;
    std::string column;
};
struct TypeMismatch {
    std::string schema;
    std::string column;
    std::string_view expected;  // static text: the type asked for
    std::string_view actual;    // static text: the stored type
};
struct ColumnLengthMismatch {
    std::string schema;
    std::string column;
    uint32_t expected;
    uint32_t actual;
};
struct BankTooLarge {
    std::string schema;
    uint64_t size;
    uint64_t max;
};
struct CorruptRecord {
    uint64_t offset;  // 0 while the record's position is not yet known
    std::string_view reason;
};
struct InvalidTagName {
    std::string name;
    std::string_view reason;
};
struct EventIndexOutOfRange {
    uint64_t index;
    uint64_t total;
};
struct InPlaceTagUnsupported {
    uint64_t offset;
    std::string compression;
};
struct InvalidUsage {
    std::string_view what;
};
struct Compression {
    std::string_view message;
};
struct ThreadPool {
    std::string message;
};
struct DecompressUnderflow {
    uint64_t produced;
    uint64_t expected;
};
struct SchemaParse {
    std::string message;
};
struct InvalidGlob {
    std::string pattern;
    std::string reason;
};
// A value given by the caller that cannot be written or used as it is; the message says why.
struct InvalidArgument {
    std::string message;
};
// The caller asked the work to stop (see `Interrupt`).
struct Interrupted {};
// A row of the file's record index gives a record another event count than the record's header;
// it locates itself (`offset` is the record's).
struct IndexMismatch {
    uint64_t offset;
    uint64_t indexed;
    uint64_t stored;
};
struct Path {
    std::filesystem::path path;
    std::unique_ptr<HipoError> source;
};
struct AtOffset {
    uint64_t offset;
    std::unique_ptr<HipoError> source;
};

}  // namespace err

// Declaration order of the kinds; `HipoError::kind()` returns one of these.
enum class ErrorKind : uint8_t {
    Io,
    FileTooSmall,
    BadMagic,
    UnsupportedVersion,
    UnknownCompression,
    UnknownSchema,
    UnknownColumn,
    TypeMismatch,
    ColumnLengthMismatch,
    BankTooLarge,
    CorruptRecord,
    InvalidTagName,
    EventIndexOutOfRange,
    InPlaceTagUnsupported,
    InvalidUsage,
    Compression,
    ThreadPool,
    DecompressUnderflow,
    SchemaParse,
    InvalidGlob,
    InvalidArgument,
    Interrupted,
    IndexMismatch,
    Path,
    AtOffset,
};

class HipoError {
  public:
    using Variant = std::variant<
        err::Io, err::FileTooSmall, err::BadMagic, err::UnsupportedVersion, err::UnknownCompression,
        err::UnknownSchema, err::UnknownColumn, err::TypeMismatch, err::ColumnLengthMismatch,
        err::BankTooLarge, err::CorruptRecord, err::InvalidTagName, err::EventIndexOutOfRange,
        err::InPlaceTagUnsupported, err::InvalidUsage, err::Compression, err::ThreadPool,
        err::DecompressUnderflow, err::SchemaParse, err::InvalidGlob, err::InvalidArgument,
        err::Interrupted, err::IndexMismatch, err::Path, err::AtOffset>;

    template <typename Kind>
    requires std::is_constructible_v<Variant, Kind&&> HipoError(Kind&& kind)
        : v_(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

    HipoError(HipoError&&) noexcept = default;
    HipoError& operator=(HipoError&&) noexcept = default;
    HipoError(const HipoError&) = delete;
    HipoError& operator=(const HipoError&) = delete;

    ErrorKind kind() const { return static_cast<ErrorKind>(v_.index()); }

    template <typename Kind>
    const Kind* as() const {
        return std::get_if<Kind>(&v_);
    }
    const Variant& variant() const { return v_; }

    // The wrapped error of a `Path` or `AtOffset` decoration, else null.
    const HipoError* source() const;

    // The kind after peeling every `Path` decoration (`AtOffset` is not peeled).
    const HipoError& without_paths() const;

    // The rendered message; decorations prefix their location to the inner message.
    std::string message() const;
    // `Kind { field: value, ... }`, for diagnostics only.
    std::string debug() const;

  private:
    Variant v_;
};

// Wraps an error with the file it happened in; always wraps, also an error that already has a path.
HipoError with_path(HipoError error, std::filesystem::path path);

// Locates an error at a record's file offset; the innermost location wins, and an error that
// carries its own record offset (`IndexMismatch`) or belongs to no record (`Interrupted`) is kept
// as it is.
HipoError at_offset(HipoError error, uint64_t record_offset);

// An `Io` error from an errno value, e.g. after a failed system call.
HipoError io_error_from_errno(int code);

// Text between double quotation marks with `"`, `\` and control characters escaped.
std::string quote_text(std::string_view text);
// A path rendered like a quoted string; bytes that are not valid UTF-8 are shown as `\xNN`.
std::string quote_path(const std::filesystem::path& path);

template <typename T>
using Result = std::expected<T, HipoError>;
using Status = Result<void>;

inline std::unexpected<HipoError> fail(HipoError error) {
    return std::unexpected<HipoError>(std::move(error));
}

}  // namespace brevla

#define BREVLA_CONCAT_INNER(a, b) a##b
#define BREVLA_CONCAT(a, b) BREVLA_CONCAT_INNER(a, b)

// Returns the error of a failed `Result`/`Status` expression from the enclosing function.
#define BREVLA_TRY(expr)                                                       \
    do {                                                                       \
        auto&& brevla_try_result_ = (expr);                                    \
        if (!brevla_try_result_)                                               \
            return ::std::unexpected(::std::move(brevla_try_result_).error()); \
    } while (false)

#define BREVLA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)              \
    auto&& tmp = (expr);                                          \
    if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
    lhs = *::std::move(tmp)

// `BREVLA_ASSIGN_OR_RETURN(auto x, f());` binds the value of a successful `Result` or returns its
// error.
#define BREVLA_ASSIGN_OR_RETURN(lhs, expr) \
    BREVLA_ASSIGN_OR_RETURN_IMPL(BREVLA_CONCAT(brevla_result_, __COUNTER__), lhs, expr)

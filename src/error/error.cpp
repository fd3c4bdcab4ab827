// Messages, debug rendering and the location decorations of `HipoError`.
#include "error/error.hpp"

#include "error/utf8.hpp"

#include <fmt/format.h>

#include <system_error>

namespace brevla {

namespace {

constexpr uint32_t kMaxSupportedVersion = 6;
constexpr uint64_t kRecordHeaderBytes = 56;

// Wraps `text` in double quotes while walking it one UTF-8 sequence at a time, using the length
// `utf8_sequence_length` gives at each position. The result is always printable and can be read
// back unambiguously: for example, the bytes `a`, `"`, 0x80 render as `"a\"\x80"`.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t len = utf8_sequence_length(text, i);
        // A length of 0 means the byte starts no sequence. It is shown as `\xNN` and the walk
        // steps one byte, so the next byte gets its own chance to start a sequence.
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            i += 1;
            continue;
        }
        if (len == 1) {
            // Of the one-byte characters, only the quote, the backslash and these three controls
            // get short escapes; the quote and backslash must be escaped so the closing quote
            // stays unambiguous.
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += fmt::format("\\u{{{:x}}}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
        } else if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // C1 control characters U+0080..U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
        } else {
            // Every other valid multi-byte sequence is copied unchanged, so non-ASCII text stays
            // readable.
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

// Builds the user-facing text. `std::visit` needs one overload per variant alternative with a
// common return type, so a kind added to `HipoError::Variant` does not compile until it is handled
// here and in `DebugVisitor`.
struct MessageVisitor {
    std::string operator()(const err::Io& e) const { return "io error: " + e.description; }
    std::string operator()(const err::FileTooSmall& e) const {
        return fmt::format("file is too small: {} bytes (need at least {})", e.actual, e.min);
    }
    std::string operator()(const err::BadMagic& e) const {
        // Offsets print in hex, and the magic words print as 0x plus 8 hex digits (`{:#010x}`
        // counts the prefix in its width of 10).
        return fmt::format("invalid HIPO magic at offset {:#x}: got {:#010x}, expected {:#010x}",
                           e.offset, e.found, e.expected);
    }
    std::string operator()(const err::UnsupportedVersion& e) const {
        // The bound shown comes from this file's constant, not from the error, which carries only
        // the version it found.
        return fmt::format("unsupported HIPO version: {} (this build supports up to {})", e.version,
                           kMaxSupportedVersion);
    }
    std::string operator()(const err::UnknownCompression& e) const {
        return fmt::format("unknown compression type: {}", e.code);
    }
    std::string operator()(const err::UnknownSchema& e) const {
        return fmt::format("schema {} not found in dictionary", quote_text(e.name));
    }
    std::string operator()(const err::UnknownColumn& e) const {
        return fmt::format("schema {} has no column {}", quote_text(e.schema),
                           quote_text(e.column));
    }
    std::string operator()(const err::TypeMismatch& e) const {
        return fmt::format("type mismatch in {}.{}: bank stores {}, asked for {}",
                           quote_text(e.schema), quote_text(e.column), quote_text(e.actual),
                           quote_text(e.expected));
    }
    std::string operator()(const err::ColumnLengthMismatch& e) const {
        return fmt::format("column length mismatch in {}.{}: schema declares length {}, got {}",
                           quote_text(e.schema), quote_text(e.column), e.expected, e.actual);
    }
    std::string operator()(const err::BankTooLarge& e) const {
        // The limit in the text is `e.max` as the caller set it; only the wording names the 24-bit
        // field.
        return fmt::format(
            "bank {} holds {} bytes of data, over the {}-byte limit a HIPO structure header can "
            "describe (24-bit size field); split it across events or banks",
            quote_text(e.schema), e.size, e.max);
    }
    std::string operator()(const err::CorruptRecord& e) const {
        return fmt::format("corrupt record at offset {:#x}: {}", e.offset, e.reason);
    }
    std::string operator()(const err::InvalidTagName& e) const {
        return fmt::format("invalid tag name {}: {}", quote_text(e.name), e.reason);
    }
    std::string operator()(const err::EventIndexOutOfRange& e) const {
        return fmt::format("event index {} out of range: the chain has {} events", e.index,
                           e.total);
    }
    std::string operator()(const err::InPlaceTagUnsupported& e) const {
        return fmt::format(
            "cannot update the event tag in place: the record at offset {:#x} is {}-compressed, "
            "so the tag lives inside a compressed block \u2014 only uncompressed "
            "(\"none\") records can be patched in place; rewrite the file with skim(tags=...) "
            "instead",
            e.offset, e.compression);
    }
    std::string operator()(const err::InvalidUsage& e) const {
        return fmt::format("invalid usage: {}", e.what);
    }
    std::string operator()(const err::Compression& e) const {
        return fmt::format("compression error: {}", e.message);
    }
    std::string operator()(const err::ThreadPool& e) const {
        return "could not create the reader thread pool: " + e.message;
    }
    std::string operator()(const err::DecompressUnderflow& e) const {
        return fmt::format("decompression underflow: produced {} bytes, expected {}", e.produced,
                           e.expected);
    }
    std::string operator()(const err::SchemaParse& e) const {
        return "schema parse error: " + e.message;
    }
    std::string operator()(const err::InvalidGlob& e) const {
        return fmt::format("invalid glob pattern {}: {}", quote_text(e.pattern), e.reason);
    }
    // Returned with no prefix, because the message was written by the caller to say the whole
    // problem.
    std::string operator()(const err::InvalidArgument& e) const { return e.message; }
    std::string operator()(const err::Interrupted&) const { return "interrupted"; }
    std::string operator()(const err::IndexMismatch& e) const {
        return fmt::format(
            "record index disagrees with the record at offset {:#x}: the index gives it {} events, "
            "its header {}",
            e.offset, e.indexed, e.stored);
    }
    // Decorations prefix their location and recurse into `source`, so nesting reads outermost
    // first, e.g. `file "a.hipo": record at offset 0x40: corrupt record ...`.
    std::string operator()(const err::Path& e) const {
        return fmt::format("file {}: {}", quote_path(e.path), e.source->message());
    }
    std::string operator()(const err::AtOffset& e) const {
        return fmt::format("record at offset {:#x}: {}", e.offset, e.source->message());
    }
};

// Renders a struct-like form for diagnostics. Strings go through `quote_text`, while offsets stay
// in decimal, unlike the hex in `MessageVisitor`.
struct DebugVisitor {
    static std::string q(std::string_view s) { return quote_text(s); }

    std::string operator()(const err::Io& e) const {
        return fmt::format("Io({})", q(e.description));
    }
    std::string operator()(const err::FileTooSmall& e) const {
        return fmt::format("FileTooSmall {{ actual: {}, min: {} }}", e.actual, e.min);
    }
    std::string operator()(const err::BadMagic& e) const {
        return fmt::format("BadMagic {{ offset: {}, found: {}, expected: {} }}", e.offset, e.found,
                           e.expected);
    }
    std::string operator()(const err::UnsupportedVersion& e) const {
        return fmt::format("UnsupportedVersion {{ version: {} }}", e.version);
    }
    std::string operator()(const err::UnknownCompression& e) const {
        return fmt::format("UnknownCompression({})", e.code);
    }
    std::string operator()(const err::UnknownSchema& e) const {
        return fmt::format("UnknownSchema {{ name: {} }}", q(e.name));
    }
    std::string operator()(const err::UnknownColumn& e) const {
        return fmt::format("UnknownColumn {{ schema: {}, column: {} }}", q(e.schema), q(e.column));
    }
    std::string operator()(const err::TypeMismatch& e) const {
        return fmt::format("TypeMismatch {{ schema: {}, column: {}, expected: {}, actual: {} }}",
                           q(e.schema), q(e.column), q(e.expected), q(e.actual));
    }
    std::string operator()(const err::ColumnLengthMismatch& e) const {
        return fmt::format(
            "ColumnLengthMismatch {{ schema: {}, column: {}, expected: {}, actual: {} }}",
            q(e.schema), q(e.column), e.expected, e.actual);
    }
    std::string operator()(const err::BankTooLarge& e) const {
        return fmt::format("BankTooLarge {{ schema: {}, size: {}, max: {} }}", q(e.schema), e.size,
                           e.max);
    }
    std::string operator()(const err::CorruptRecord& e) const {
        return fmt::format("CorruptRecord {{ offset: {}, reason: {} }}", e.offset, q(e.reason));
    }
    std::string operator()(const err::InvalidTagName& e) const {
        return fmt::format("InvalidTagName {{ name: {}, reason: {} }}", q(e.name), q(e.reason));
    }
    std::string operator()(const err::EventIndexOutOfRange& e) const {
        return fmt::format("EventIndexOutOfRange {{ index: {}, total: {} }}", e.index, e.total);
    }
    std::string operator()(const err::InPlaceTagUnsupported& e) const {
        return fmt::format("InPlaceTagUnsupported {{ offset: {}, compression: {} }}", e.offset,
                           q(e.compression));
    }
    std::string operator()(const err::InvalidUsage& e) const {
        return fmt::format("InvalidUsage {{ what: {} }}", q(e.what));
    }
    std::string operator()(const err::Compression& e) const {
        return fmt::format("Compression({})", q(e.message));
    }
    std::string operator()(const err::ThreadPool& e) const {
        return fmt::format("ThreadPool({})", q(e.message));
    }
    std::string operator()(const err::DecompressUnderflow& e) const {
        return fmt::format("DecompressUnderflow {{ produced: {}, expected: {} }}", e.produced,
                           e.expected);
    }
    std::string operator()(const err::SchemaParse& e) const {
        return fmt::format("SchemaParse({})", q(e.message));
    }
    std::string operator()(const err::InvalidGlob& e) const {
        return fmt::format("InvalidGlob {{ pattern: {}, reason: {} }}", q(e.pattern), q(e.reason));
    }
    std::string operator()(const err::InvalidArgument& e) const {
        return fmt::format("InvalidArgument({})", q(e.message));
    }
    std::string operator()(const err::Interrupted&) const { return "Interrupted"; }
    std::string operator()(const err::IndexMismatch& e) const {
        return fmt::format("IndexMismatch {{ offset: {}, indexed: {}, stored: {} }}", e.offset,
                           e.indexed, e.stored);
    }
    std::string operator()(const err::Path& e) const {
        // Nested errors render by their own `debug()`, so a chain of decorations nests its braces.
        return fmt::format("Path {{ path: {}, source: {} }}", quote_path(e.path),
                           e.source->debug());
    }
    std::string operator()(const err::AtOffset& e) const {
        return fmt::format("AtOffset {{ offset: {}, source: {} }}", e.offset, e.source->debug());
    }
};

}  // namespace

// Only the two decoration kinds own an inner error; every other kind is a leaf.
const HipoError* HipoError::source() const {
    if (const auto* p = as<err::Path>()) return p->source.get();
    if (const auto* a = as<err::AtOffset>()) return a->source.get();
    return nullptr;
}

// Loops because `with_path` always wraps, so one error can carry several `Path` layers. It stops
// at the first non-`Path` kind, which may be an `AtOffset`.
const HipoError& HipoError::without_paths() const {
    const HipoError* e = this;
    while (const auto* p = e->as<err::Path>())
        e = p->source.get();
    return *e;
}

std::string HipoError::message() const {
    return std::visit(MessageVisitor{}, v_);
}

std::string HipoError::debug() const {
    return std::visit(DebugVisitor{}, v_);
}

// The inner error moves to the heap because a variant cannot hold its own type by value.
HipoError with_path(HipoError error, std::filesystem::path path) {
    return err::Path{std::move(path), std::make_unique<HipoError>(std::move(error))};
}

// Attaches a record's file offset to an error, either by filling an offset the error leaves open
// or by wrapping it in `AtOffset`.
HipoError at_offset(HipoError error, uint64_t record_offset) {
    switch (error.kind()) {
        // Errors that already carry a location, or that belong to no record, return untouched. The
        // innermost location therefore wins when `at_offset` is applied again on the way out.
        case ErrorKind::Path:
        case ErrorKind::AtOffset:
        case ErrorKind::IndexMismatch:
        case ErrorKind::Interrupted:
            return error;
        case ErrorKind::BadMagic: {
            const auto& m = *error.as<err::BadMagic>();
            // An offset below the record header size is read as relative to the record and shifted
            // in place instead of wrapped. Offset 4 in a record at 0x2000 becomes 0x2004, while
            // offset 60 falls through and is wrapped.
            if (m.offset < kRecordHeaderBytes) {
                return err::BadMagic{m.offset + record_offset, m.found, m.expected};
            }
            break;
        }
        case ErrorKind::CorruptRecord: {
            const auto& c = *error.as<err::CorruptRecord>();
            // Offset 0 marks a position not yet known and is replaced by the record's offset. A
            // nonzero offset is kept, and the error is wrapped below.
            if (c.offset == 0) return err::CorruptRecord{record_offset, c.reason};
            break;
        }
        default:
            break;
    }
    // Every remaining case, including the `BadMagic` and `CorruptRecord` ones that were not
    // rewritten, keeps its own fields and gains the record offset as a prefix.
    return err::AtOffset{record_offset, std::make_unique<HipoError>(std::move(error))};
}

// The system category gives the platform's text for the errno value, and the code is kept for
// callers that test it.
HipoError io_error_from_errno(int code) {
    return err::Io{code, std::system_category().message(code)};
}

std::string quote_text(std::string_view text) {
    std::string out;
    // The extra two bytes are for the quotes; escapes can still grow the string beyond this.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string quote_path(const std::filesystem::path& path) {
    // The native form is handed over as raw bytes, so a name that is not UTF-8 shows its stray
    // bytes as `\xNN` instead of failing.
    return quote_text(path.native());
}

}  // namespace brevla

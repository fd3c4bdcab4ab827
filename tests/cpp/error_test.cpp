/*
 * Checks how HipoError renders and classifies itself. A parameterised table builds one error of
 * each err:: kind, plus the with_path and at_offset wrappers, and compares message() with the
 * exact expected text. Separate tests cover the quoting helpers used inside those messages and the
 * rules by which at_offset decides to wrap, rebase or pass through an error. They also cover the
 * debug() format and how py::error_class peels wrappers to choose an error class. Each case builds
 * its own error, so no state is shared between tests.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "error/error_class.hpp"

namespace brevla {
namespace {

// One message case. name becomes the gtest parameter name, so it must be unique and made only of
// letters, digits or underscores. make is a plain function pointer, so only captureless lambdas or
// free functions can fill it. message is the full expected text.
struct MessageCase {
    const char* name;
    HipoError (*make)();
    const char* message;
};

// Shared by the Path cases and the error_class test, so that wrapping can be checked around a
// known inner message.
HipoError unknown_schema() {
    return err::UnknownSchema{"REC::Particle"};
}

// The expected texts fix several rules. Offsets print as 0x-prefixed hex, and BadMagic's found and
// expected values are zero-padded to 8 digits (0x100 becomes 0x00000100). The Io code is left out
// and only its text shown. InvalidArgument prints its text with no prefix. Names inside messages
// are quoted with escapes, so p"x appears as "p\"x". Each with_path adds its prefix outside, so
// wrapping with "a" and then "b" reads "file \"b\": file \"a\": ...".
const MessageCase kMessages[] = {
    {"Io",
     [] -> HipoError {
         return err::Io{2, "No such file or directory"};
     },
     "io error: No such file or directory"},
    {"FileTooSmall",
     [] -> HipoError {
         return err::FileTooSmall{10, 56};
     },
     "file is too small: 10 bytes (need at least 56)"},
    {"BadMagic",
     [] -> HipoError {
         return err::BadMagic{0x1c, 0x100, 0xc0da0100};
     },
     "invalid HIPO magic at offset 0x1c: got 0x00000100, expected 0xc0da0100"},
    {"UnsupportedVersion", [] -> HipoError { return err::UnsupportedVersion{7}; },
     "unsupported HIPO version: 7 (this build supports up to 6)"},
    {"UnknownCompression", [] -> HipoError { return err::UnknownCompression{15}; },
     "unknown compression type: 15"},
    {"UnknownSchema", unknown_schema, "schema \"REC::Particle\" not found in dictionary"},
    {"UnknownColumn",
     [] -> HipoError {
         return err::UnknownColumn{"a::b", "p\"x"};
     },
     "schema \"a::b\" has no column \"p\\\"x\""},
    {"TypeMismatch",
     [] -> HipoError {
         return err::TypeMismatch{"a::b", "px", "int", "float"};
     },
     "type mismatch in \"a::b\".\"px\": bank stores \"float\", asked for \"int\""},
    {"ColumnLengthMismatch",
     [] -> HipoError {
         return err::ColumnLengthMismatch{"a::b", "px", 3, 4};
     },
     "column length mismatch in \"a::b\".\"px\": schema declares length 3, got 4"},
    {"BankTooLarge",
     [] -> HipoError {
         return err::BankTooLarge{"a::b", 16777216, 16777215};
     },
     "bank \"a::b\" holds 16777216 bytes of data, over the 16777215-byte limit a HIPO structure "
     "header can describe (24-bit size field); split it across events or banks"},
    {"CorruptRecord",
     [] -> HipoError {
         return err::CorruptRecord{0x2a4, "truncated"};
     },
     "corrupt record at offset 0x2a4: truncated"},
    {"InvalidTagName",
     [] -> HipoError {
         return err::InvalidTagName{"a\tb", "bad"};
     },
     "invalid tag name \"a\\tb\": bad"},
    {"EventIndexOutOfRange",
     [] -> HipoError {
         return err::EventIndexOutOfRange{10, 5};
     },
     "event index 10 out of range: the chain has 5 events"},
    {"InPlaceTagUnsupported",
     [] -> HipoError {
         return err::InPlaceTagUnsupported{0x40, "lz4"};
     },
     "cannot update the event tag in place: the record at offset 0x40 is lz4-compressed, so the "
     "tag lives inside a compressed block \u2014 only uncompressed (\"none\") records can be "
     "patched in place; rewrite the file with skim(tags=...) instead"},
    {"InvalidUsage", [] -> HipoError { return err::InvalidUsage{"writer is finished"}; },
     "invalid usage: writer is finished"},
    {"Compression", [] -> HipoError { return err::Compression{"lz4 failed"}; },
     "compression error: lz4 failed"},
    {"ThreadPool", [] -> HipoError { return err::ThreadPool{"no threads"}; },
     "could not create the reader thread pool: no threads"},
    {"DecompressUnderflow",
     [] -> HipoError {
         return err::DecompressUnderflow{5, 8};
     },
     "decompression underflow: produced 5 bytes, expected 8"},
    {"SchemaParse", [] -> HipoError { return err::SchemaParse{"bad letter"}; },
     "schema parse error: bad letter"},
    {"InvalidGlob",
     [] -> HipoError {
         return err::InvalidGlob{"a[", "unclosed"};
     },
     "invalid glob pattern \"a[\": unclosed"},
    {"InvalidArgument", [] -> HipoError { return err::InvalidArgument{"no such bank"}; },
     "no such bank"},
    {"Interrupted", [] -> HipoError { return err::Interrupted{}; }, "interrupted"},
    {"IndexMismatch",
     [] -> HipoError {
         return err::IndexMismatch{0x2a4, 100, 135};
     },
     "record index disagrees with the record at offset 0x2a4: the index gives it 100 events, its "
     "header 135"},
    {"Path", [] -> HipoError { return with_path(unknown_schema(), "/d/f.hipo"); },
     "file \"/d/f.hipo\": schema \"REC::Particle\" not found in dictionary"},
    {"AtOffset", [] -> HipoError { return at_offset(err::UnsupportedVersion{9}, 0x38); },
     "record at offset 0x38: unsupported HIPO version: 9 (this build supports up to 6)"},
    {"PathAroundAtOffset",
     [] -> HipoError {
         return with_path(at_offset(err::FileTooSmall{1, 2}, 0x10), "x");
     },
     "file \"x\": record at offset 0x10: file is too small: 1 bytes (need at least 2)"},
    {"TwoPaths", [] -> HipoError { return with_path(with_path(unknown_schema(), "a"), "b"); },
     "file \"b\": file \"a\": schema \"REC::Particle\" not found in dictionary"},
};

class MessageTest : public testing::TestWithParam<MessageCase> {};

// Each run calls the factory afresh, so no error object is shared between cases.
TEST_P(MessageTest, RendersTemplate) {
    EXPECT_EQ(GetParam().make().message(), GetParam().message);
}

// The name generator reuses each case's name field, which gives readable test names such as
// AllKinds/MessageTest.BadMagic.
INSTANTIATE_TEST_SUITE_P(AllKinds, MessageTest, testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Quote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quote_text("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quote_text("\t\r\n"), R"("\t\r\n")");
    EXPECT_EQ(quote_text(std::string_view("\x01\x7f\0", 3)), R"("\u{1}\u{7f}\u{0}")");
    EXPECT_EQ(quote_text("\xc2\x85"), R"("\u{85}")");
    EXPECT_EQ(quote_text("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");
}

// Unlike quote_text, bytes that are not valid UTF-8 appear as \xNN, and a lead byte with nothing
// after it (\xc3 at the end) counts as invalid.
TEST(Quote, PathsShowInvalidUtf8AsByteEscapes) {
    EXPECT_EQ(quote_path("/tmp/\xff\xfe.hipo"), R"("/tmp/\xff\xfe.hipo")");
    EXPECT_EQ(quote_path("/tmp/\xc3"), R"("/tmp/\xc3")");
}

TEST(AtOffset, LeavesLocatedErrorsUntouched) {
    HipoError located = at_offset(err::CorruptRecord{0, "r"}, 0x100);
    located = at_offset(std::move(located), 0x200);
    // The first location is kept; a later one can only wrap it, never replace it.
    EXPECT_EQ(located.message(), "record at offset 0x200: corrupt record at offset 0x100: r");

    // at_offset applied to an error that is already AtOffset returns it unchanged: the kind stays
    // AtOffset, the message shows only 0x10, and 0x20 is dropped.
    HipoError wrapped = at_offset(at_offset(err::Io{5, "eio"}, 0x10), 0x20);
    ASSERT_EQ(wrapped.kind(), ErrorKind::AtOffset);
    EXPECT_EQ(wrapped.message(), "record at offset 0x10: io error: eio");

    // An error already carrying a path keeps Path as its outermost kind after at_offset.
    HipoError pathed = at_offset(with_path(err::Io{5, "eio"}, "f"), 0x20);
    EXPECT_EQ(pathed.kind(), ErrorKind::Path);

    // A disagreeing index row names its own record, which need not be the one being read.
    HipoError mismatch = at_offset(err::IndexMismatch{0x100, 1, 2}, 0x200);
    ASSERT_EQ(mismatch.kind(), ErrorKind::IndexMismatch);
    EXPECT_EQ(mismatch.as<err::IndexMismatch>()->offset, 0x100u);

    // An interrupted read is no fault of the record it stopped at.
    EXPECT_EQ(at_offset(err::Interrupted{}, 0x200).kind(), ErrorKind::Interrupted);
}

TEST(AtOffset, RebasesRecordRelativeMagicOnly) {
    // A BadMagic offset of 28 is taken as relative to the record and is rebased in place: 28 +
    // 0x2a4 = 0x2c0, while found and the kind are kept.
    HipoError inside = at_offset(err::BadMagic{28, 1, 2}, 0x2a4);
    ASSERT_EQ(inside.kind(), ErrorKind::BadMagic);
    EXPECT_EQ(inside.as<err::BadMagic>()->offset, 0x2c0u);
    EXPECT_EQ(inside.as<err::BadMagic>()->found, 1u);

    // At offset 56 the magic is not rebased and is wrapped in AtOffset instead. CorruptRecord is
    // wrapped the same way even with a small offset.
    HipoError beyond = at_offset(err::BadMagic{56, 1, 2}, 0x2a4);
    EXPECT_EQ(beyond.kind(), ErrorKind::AtOffset);

    HipoError known = at_offset(err::CorruptRecord{8, "r"}, 0x2a4);
    EXPECT_EQ(known.kind(), ErrorKind::AtOffset);
}

// debug() uses a struct form with field names for kinds that have several fields, and a tuple form
// for kinds with one field. Path nests its inner error's debug form as source.
TEST(Debug, NamesKindAndFields) {
    EXPECT_EQ(HipoError(err::FileTooSmall{1, 56}).debug(), "FileTooSmall { actual: 1, min: 56 }");
    EXPECT_EQ(HipoError(err::UnknownCompression{9}).debug(), "UnknownCompression(9)");
    EXPECT_EQ(with_path(err::SchemaParse{"x"}, "p").debug(),
              R"(Path { path: "p", source: SchemaParse("x") })");
}

// error_class looks through any number of with_path layers and classifies the inner error, so
// UnknownSchema stays KeyError and Io stays OSError. An AtOffset layer is not looked through: Io
// at an offset becomes CorruptFileError. IndexMismatch is CorruptFileError even under a path, and
// ThreadPool falls to the base BrevlaError.
TEST(ErrorClass, PeelsPathsButNotOffsets) {
    using py::error_class;
    using py::ErrorClass;
    EXPECT_EQ(error_class(with_path(with_path(unknown_schema(), "a"), "b")), ErrorClass::KeyError);
    EXPECT_EQ(error_class(with_path(err::Io{2, "x"}, "a")), ErrorClass::OSError);
    EXPECT_EQ(error_class(at_offset(err::Io{2, "x"}, 8)), ErrorClass::CorruptFileError);
    EXPECT_EQ(error_class(err::ThreadPool{"x"}), ErrorClass::BrevlaError);
    EXPECT_EQ(error_class(err::EventIndexOutOfRange{1, 1}), ErrorClass::IndexError);
    EXPECT_EQ(error_class(err::TypeMismatch{"a", "b", "int", "float"}), ErrorClass::TypeError);
    EXPECT_EQ(error_class(with_path(err::IndexMismatch{8, 1, 2}, "a")),
              ErrorClass::CorruptFileError);
    // Kinds about bad caller input or unsupported requests that must all map to ValueError. The
    // debug() text in the failure message shows which one did not.
    std::vector<HipoError> value_errors;
    value_errors.emplace_back(err::UnknownCompression{9});
    value_errors.emplace_back(err::ColumnLengthMismatch{"a", "b", 1, 2});
    value_errors.emplace_back(err::InPlaceTagUnsupported{0, "gzip"});
    value_errors.emplace_back(err::SchemaParse{"x"});
    value_errors.emplace_back(err::InvalidGlob{"a", "b"});
    value_errors.emplace_back(err::InvalidArgument{"x"});
    value_errors.emplace_back(err::BankTooLarge{"a::b", 16777216, 16777215});
    for (const HipoError& e : value_errors) {
        EXPECT_EQ(error_class(e), ErrorClass::ValueError) << e.debug();
    }
}

}  // namespace
}  // namespace brevla

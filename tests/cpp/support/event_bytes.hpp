// Byte-level builders for HIPO events, structures and bank data, laid out from the format tables
// without any of the library's own writing code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace brevla::testing {

using Buffer = std::vector<uint8_t>;

// "EVNT" as a little-endian u32.
inline constexpr uint32_t kEvntMagic = 0x544E5645;
inline constexpr uint8_t kBankType = 11;

// Appends little-endian values one byte at a time.
class ByteWriter {
  public:
    ByteWriter& u8(uint8_t v);
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    ByteWriter& i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }
    ByteWriter& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    ByteWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    ByteWriter& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    ByteWriter& f32(float v);
    ByteWriter& f64(double v);
    ByteWriter& text(std::string_view s);
    ByteWriter& zeros(size_t n);
    ByteWriter& bytes(std::span<const uint8_t> b);

    size_t size() const { return out_.size(); }
    const Buffer& buffer() const { return out_; }
    Buffer take() { return std::move(out_); }

  private:
    Buffer out_;
};

// The 16-byte event header: magic, event_length, EH_TAG, reserved.
Buffer event_header(uint32_t event_length, uint32_t tag, uint32_t magic = kEvntMagic,
                    uint32_t reserved = 0);

// The 8-byte structure header; `data_size` keeps its low 24 bits, `format_length` fills the top 8.
Buffer structure_header(uint16_t group, uint8_t item, uint8_t type, uint32_t data_size,
                        uint8_t format_length = 0);

// One column's values in row order; an array column lists each row's elements consecutively.
using ColumnValues = std::variant<std::vector<int8_t>, std::vector<int16_t>, std::vector<int32_t>,
                                  std::vector<float>, std::vector<double>, std::vector<int64_t>>;

// Bank data: every column's values, column after column (column-major).
Buffer bank_data(const std::vector<ColumnValues>& columns);

// Composite data: the format text cut or NUL-padded to `format_length` bytes (0: the text's own
// length), then the row bytes.
Buffer composite_data(std::string_view format, std::span<const uint8_t> rows,
                      size_t format_length = 0);

// One structure as it is to be written; `data_size` declares a size other than the data's.
struct StructureSpec {
    uint16_t group = 0;
    uint8_t item = 0;
    uint8_t type = kBankType;
    Buffer data;
    uint8_t format_length = 0;
    std::optional<uint32_t> data_size;
};

// Builds one event, well formed by default; the switches produce broken variants.
class EventBuilder {
  public:
    EventBuilder& tag(uint32_t tag);
    EventBuilder& magic(uint32_t magic);
    EventBuilder& reserved(uint32_t reserved);
    // Declares this event_length instead of the true one.
    EventBuilder& event_length(uint32_t declared);
    EventBuilder& structure(StructureSpec structure);
    // A bank: type 11, format_length 0.
    EventBuilder& bank(uint16_t group, uint8_t item, Buffer data);
    // A composite: format text padded to `format_length` (0: the text's length) before the rows.
    EventBuilder& composite(uint16_t group, uint8_t item, std::string_view format,
                            std::span<const uint8_t> rows, uint8_t format_length = 0);
    // Raw bytes after the structures, counted in the true event_length.
    EventBuilder& trailing(Buffer raw);
    // Cuts the finished bytes to at most this many.
    EventBuilder& truncate(size_t size);

    Buffer build() const;

  private:
    uint32_t tag_ = 0;
    uint32_t magic_ = kEvntMagic;
    uint32_t reserved_ = 0;
    std::optional<uint32_t> event_length_;
    std::vector<StructureSpec> structures_;
    Buffer trailing_;
    std::optional<size_t> truncate_;
};

}  // namespace brevla::testing

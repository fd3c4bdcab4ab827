// Byte-level builders for HIPO events, structures and bank data.
#include "support/event_bytes.hpp"

#include <algorithm>
#include <bit>

namespace brevla::testing {

// All of these writers append to one buffer and return the writer, so calls chain; `take()` moves
// the buffer out.
ByteWriter& ByteWriter::u8(uint8_t v) {
    out_.push_back(v);
    return *this;
}

// Low byte first: 0x1234 becomes 34 12.
ByteWriter& ByteWriter::u16(uint16_t v) {
    for (int shift = 0; shift < 16; shift += 8)
        out_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

ByteWriter& ByteWriter::u64(uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8)
        out_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

// Writes the float's IEEE bit pattern as a little-endian u32.
ByteWriter& ByteWriter::f32(float v) {
    return u32(std::bit_cast<uint32_t>(v));
}

ByteWriter& ByteWriter::f64(double v) {
    return u64(std::bit_cast<uint64_t>(v));
}

// Writes the characters as they are, with no length prefix and no terminator.
ByteWriter& ByteWriter::text(std::string_view s) {
    for (const char c : s)
        out_.push_back(static_cast<uint8_t>(c));
    return *this;
}

ByteWriter& ByteWriter::zeros(size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
}

ByteWriter& ByteWriter::bytes(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

Buffer event_header(uint32_t event_length, uint32_t tag, uint32_t magic, uint32_t reserved) {
    return ByteWriter().u32(magic).u32(event_length).u32(tag).u32(reserved).take();
}

Buffer structure_header(uint16_t group, uint8_t item, uint8_t type, uint32_t data_size,
                        uint8_t format_length) {
    // Only the low 24 bits of the size are kept, and the format length takes the top byte: size
    // 0x1000005 with format length 3 gives 0x03000005.
    const uint32_t size_word = (data_size & 0xFFFFFF) | (uint32_t{format_length} << 24);
    return ByteWriter().u16(group).u8(item).u8(type).u32(size_word).take();
}

namespace {

// The overloads choose the width from each element's type, so every `ColumnValues` alternative is
// written at its own width.
void put(ByteWriter& w, int8_t v) {
    w.i8(v);
}
void put(ByteWriter& w, int16_t v) {
    w.i16(v);
}
void put(ByteWriter& w, int32_t v) {
    w.i32(v);
}
void put(ByteWriter& w, float v) {
    w.f32(v);
}
void put(ByteWriter& w, double v) {
    w.f64(v);
}
void put(ByteWriter& w, int64_t v) {
    w.i64(v);
}

}  // namespace

// Columns are written back to back, with no per-column header or alignment: int16 {1, 2} then
// float {0.5} gives 4 + 4 = 8 bytes.
Buffer bank_data(const std::vector<ColumnValues>& columns) {
    ByteWriter w;
    for (const ColumnValues& column : columns) {
        std::visit(
            [&](const auto& values) {
                for (const auto v : values)
                    put(w, v);
            },
            column);
    }
    return w.take();
}

Buffer composite_data(std::string_view format, std::span<const uint8_t> rows,
                      size_t format_length) {
    // With format "ifs", a format length of 5 gives 'i' 'f' 's' 0 0 before the rows, and a format
    // length of 2 gives only "if".
    const size_t length = format_length == 0 ? format.size() : format_length;
    ByteWriter w;
    w.text(format.substr(0, length)).zeros(length - std::min(length, format.size())).bytes(rows);
    return w.take();
}

EventBuilder& EventBuilder::tag(uint32_t tag) {
    tag_ = tag;
    return *this;
}

EventBuilder& EventBuilder::magic(uint32_t magic) {
    magic_ = magic;
    return *this;
}

EventBuilder& EventBuilder::reserved(uint32_t reserved) {
    reserved_ = reserved;
    return *this;
}

EventBuilder& EventBuilder::event_length(uint32_t declared) {
    event_length_ = declared;
    return *this;
}

EventBuilder& EventBuilder::structure(StructureSpec structure) {
    structures_.push_back(std::move(structure));
    return *this;
}

EventBuilder& EventBuilder::bank(uint16_t group, uint8_t item, Buffer data) {
    return structure(StructureSpec{group, item, kBankType, std::move(data), 0, std::nullopt});
}

EventBuilder& EventBuilder::composite(uint16_t group, uint8_t item, std::string_view format,
                                      std::span<const uint8_t> rows, uint8_t format_length) {
    // The length is worked out here so that the data's padding and the header's top byte use the
    // same value.
    const uint8_t length = format_length == 0 ? static_cast<uint8_t>(format.size()) : format_length;
    return structure(StructureSpec{group, item, kBankType, composite_data(format, rows, length),
                                   length, std::nullopt});
}

EventBuilder& EventBuilder::trailing(Buffer raw) {
    // Calls add up: each call's bytes go after those already given.
    trailing_.insert(trailing_.end(), raw.begin(), raw.end());
    return *this;
}

EventBuilder& EventBuilder::truncate(size_t size) {
    truncate_ = size;
    return *this;
}

// Structures are written in the order they were added, each with its `data_size` override or its
// true size, and the trailing bytes follow them.
Buffer EventBuilder::build() const {
    ByteWriter body;
    for (const StructureSpec& s : structures_) {
        const auto size = s.data_size.value_or(static_cast<uint32_t>(s.data.size()));
        body.bytes(structure_header(s.group, s.item, s.type, size, s.format_length)).bytes(s.data);
    }
    body.bytes(trailing_);
    // The true length is the 16-byte header plus the whole body: one bank of 8 data bytes gives 16
    // + 8 + 8 = 32.
    const auto true_length = static_cast<uint32_t>(16 + body.size());
    ByteWriter event;
    event.bytes(event_header(event_length_.value_or(true_length), tag_, magic_, reserved_))
        .bytes(body.buffer());
    Buffer out = event.take();
    // Truncation comes last, so the declared length still describes the whole event; a size at or
    // past the end changes nothing.
    if (truncate_ && *truncate_ < out.size()) out.resize(*truncate_);
    return out;
}

}  // namespace brevla::testing

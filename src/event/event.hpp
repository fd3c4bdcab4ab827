// Standard-form events: the event header, structure headers, the event tag and the structure walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "bytes/bytes.hpp"

namespace brevla {

inline constexpr size_t kEventHeaderSize = 16;
inline constexpr size_t kStructureHeaderSize = 8;
// "EVNT" read as a little-endian u32.
inline constexpr uint32_t kEventMagic = 0x544E5645;
// The largest `data_size` the 24-bit size field can hold.
inline constexpr uint32_t kMaxDataSize = 0xFFFFFF;
// Structure types this system writes: schema banks, dictionary schemas and tags, the trailer index.
inline constexpr uint8_t kBankStructureType = 11;
// Structure type of the configuration strings of the dictionary record.
inline constexpr uint8_t kConfigStructureType = 6;

// The banks of the dictionary record, by (group, item): schema texts (JSON and text forms), the
// tag names, and the key and value of each configuration pair; and the trailer's index bank.
inline constexpr uint16_t kSchemaGroup = 120;
inline constexpr uint8_t kJsonSchemaItem = 1;
inline constexpr uint8_t kTextSchemaItem = 2;
inline constexpr uint8_t kTagRegistryItem = 3;
inline constexpr uint16_t kConfigGroup = 32555;
inline constexpr uint8_t kConfigKeyItem = 1;
inline constexpr uint8_t kConfigValueItem = 2;
inline constexpr uint16_t kTrailerGroup = 32111;
inline constexpr uint8_t kTrailerItem = 1;

// The 16-byte header that opens every standard event.
struct EventHeader {
    uint32_t magic;
    uint32_t event_length;  // bytes of the whole event, this header included
    uint32_t tag;           // EH_TAG
    uint32_t reserved;

    // The header at the start of `event`; none when fewer than 16 bytes are there.
    static std::optional<EventHeader> parse(Bytes event);
};

// The 8-byte header in front of every structure's data.
struct StructureHeader {
    uint16_t group;
    uint8_t item;
    uint8_t type;
    uint32_t data_size;     // low 24 bits of the size word
    uint8_t format_length;  // top 8 bits of the size word; non-zero for composites

    // The header at the start of `bytes`; none when fewer than 8 bytes are there.
    static std::optional<StructureHeader> parse(Bytes bytes);
};

// One structure of an event: its header fields and a view of its data, borrowed from the buffer
// the event lives in.
struct Structure {
    uint16_t group;
    uint8_t item;
    uint8_t type;
    uint8_t format_length;
    uint32_t data_size;
    Bytes data;
};

// The tag of a standard event: EH_TAG, or 0 when the bytes cannot hold an event header.
uint32_t event_tag(Bytes event);

// Range-for support for a walk with `std::optional<Structure> next()`:
// `for (const Structure& s : walk)`.
template <typename Walk>
class WalkRange {
  public:
    struct End {};
    class Iterator {
      public:
        explicit Iterator(Walk& walk) : walk_(&walk), current_(walk.next()) {}
        const Structure& operator*() const { return *current_; }
        const Structure* operator->() const { return &*current_; }
        Iterator& operator++() {
            current_ = walk_->next();
            return *this;
        }
        bool operator==(End) const { return !current_.has_value(); }

      private:
        Walk* walk_;
        std::optional<Structure> current_;
    };
    Iterator begin() { return Iterator(static_cast<Walk&>(*this)); }
    End end() const { return {}; }
};

// Walks the structures of one standard event in stored order. Malformed input ends the walk
// silently; the structures before the fault are still yielded, and an ended walk stays ended.
class StructureIter : public WalkRange<StructureIter> {
  public:
    // A walk bounded by both the bytes and `event_length`.
    explicit StructureIter(Bytes event) : bytes_(event) {
        if (event.size() < kEventHeaderSize) return;
        const size_t limit = std::min<size_t>(event.size(), load_le<uint32_t>(event.data() + 4));
        // An event_length below the header leaves nothing to walk.
        if (limit > kEventHeaderSize) {
            cursor_ = kEventHeaderSize;
            limit_ = limit;
        }
    }
    // Structures borrow from the event, so a temporary buffer would leave them dangling.
    explicit StructureIter(ByteBuffer&& event) = delete;

    // Defined here: every reader walks every event, and a call per structure would show.
    std::optional<Structure> next() {
        // limit_ never exceeds the byte count, so staying inside it keeps every read in bounds.
        if (limit_ - cursor_ < kStructureHeaderSize) {
            cursor_ = limit_;
            return std::nullopt;
        }
        const uint8_t* head = bytes_.data() + cursor_;
        const uint32_t size_word = load_le<uint32_t>(head + 4);
        const uint32_t data_size = size_word & kMaxDataSize;
        const size_t data_at = cursor_ + kStructureHeaderSize;
        if (data_size > limit_ - data_at) {
            cursor_ = limit_;
            return std::nullopt;
        }
        cursor_ = data_at + data_size;
        return Structure{load_le<uint16_t>(head),
                         head[2],
                         head[3],
                         static_cast<uint8_t>(size_word >> 24),
                         data_size,
                         bytes_.subspan(data_at, data_size)};
    }

  private:
    Bytes bytes_;
    // limit_ is min(byte count, event_length); the walk has ended once cursor_ == limit_.
    size_t cursor_ = 0;
    size_t limit_ = 0;
};

// The first structure of a standard event with this (group, item), whatever its kind.
std::optional<Structure> find_structure(Bytes event, uint16_t group, uint8_t item);
std::optional<Structure> find_structure(ByteBuffer&& event, uint16_t group, uint8_t item) = delete;

}  // namespace brevla

// What the by-bank and per-column record layouts share: the owned section, the bank directory
// (descriptors, event tags, presence bitmap, per-event bank offsets) and decoding one stream.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bytes/bytes.hpp"
#include "bytes/huge_pages.hpp"
#include "containers/once_cell.hpp"
#include "error/error.hpp"
#include "event/event.hpp"
#include "file/read_at.hpp"
#include "wire/record_header.hpp"

namespace brevla {

// One bank of a columnar record: the structure header fields that apply to it in every event.
struct BankDescriptor {
    uint16_t group = 0;
    uint8_t item = 0;
    uint8_t type = 0;
    uint8_t format_length = 0;

    bool operator==(const BankDescriptor&) const = default;
};

// One stored stream: its compressed bytes within the section and its uncompressed length.
struct StreamRange {
    uint64_t offset = 0;
    uint32_t compressed_length = 0;
    uint32_t length = 0;
};

// One stream's stored bytes in its record's file and how they decode: what a reader keeps of a
// record whose streams it decodes after the record's events are read, so that the record need not
// outlive that read.
struct StoredStream {
    std::shared_ptr<const ReadAt> file;
    uint64_t offset = 0;  // in the file
    StreamRange range;    // its lengths (`range.offset` is within the record's section)
    uint8_t code = 0;

    // Reads and decodes the stream into `out`, which holds exactly its uncompressed length.
    Status decode_into(MutableBytes out) const;
};

// Every event of a columnar record in standard form, back to back: event e is
// [offsets[e], offsets[e + 1]) of `bytes`.
struct StandardForm {
    RawBuffer bytes;
    std::vector<uint64_t> offsets;

    Bytes event(uint32_t e) const {
        return Bytes(bytes).subspan(offsets[e], offsets[e + 1] - offsets[e]);
    }
};

// The parts of a parsed columnar record that do not depend on how banks are cut into streams.
// Shared read-only between threads once parsed; only the stream cells of the layouts change.
class ColumnarRecord {
  public:
    // The fixed head of the section, which gives the directory's length.
    static constexpr size_t kSectionHeadSize = 20;
    // Where the directory of a record ends, from its first `header_length` + `kSectionHeadSize`
    // bytes (`head`).
    static uint64_t directory_end(Bytes head, uint32_t header_length) {
        return uint64_t{header_length} + kSectionHeadSize + read_u32(head, header_length + 12);
    }

    ColumnarRecord(ColumnarRecord&&) noexcept = default;
    ColumnarRecord(const ColumnarRecord&) = delete;
    ColumnarRecord& operator=(const ColumnarRecord&) = delete;

    const RecordHeader& header() const { return header_; }
    uint8_t code() const { return header_.compression_code; }
    uint32_t bank_count() const { return bank_count_; }
    uint32_t event_count() const { return event_count_; }

    // Banks in strictly increasing (group, item) order.
    std::span<const BankDescriptor> descriptors() const { return descriptors_; }
    // The index of bank (group, item), by binary search.
    std::optional<uint32_t> find_bank(uint16_t group, uint8_t item) const;

    // Whether bank `bank` occurs in event `event` (both below their counts).
    bool has_bank(uint32_t event, uint32_t bank) const {
        const size_t byte = size_t{event} * bitmap_stride_ + bank / 8;
        return (bitmap_[byte] >> (bank % 8)) & 1;
    }
    // E + 1 running sums of the bank's per-event sizes: the data of event e is
    // [offsets[e], offsets[e + 1]) of the bank's uncompressed data. Summed on first use, for a
    // read that selects a few banks of many.
    std::span<const uint32_t> offsets(uint32_t bank) const {
        const uint32_t* sums = offsets_[bank].get_or_build([&] { return running_sums(bank); });
        return {sums, size_t{event_count_} + 1};
    }
    // Bytes of bank `bank` in event `event`; 0 where absent.
    uint32_t bank_size(uint32_t event, uint32_t bank) const {
        const auto o = offsets(bank);
        return o[event + 1] - o[event];
    }

    std::span<const uint32_t> event_tags() const { return tags_; }
    uint32_t event_tag(uint32_t event) const { return tags_[event]; }

    // The section bytes after the record header, without the trailing padding; empty for a record
    // read from its file, whose streams stay there until they are decoded.
    Bytes section() const { return Bytes(storage_).subspan(section_start_, section_length_); }

  protected:
    // How one layout words its refusals and which codes and versions are its own.
    struct Format {
        std::array<uint8_t, 5> codes;
        std::array<uint8_t, 2> versions;
        // Bytes per bank before the event tags in the directory.
        uint32_t bank_bytes;
        std::string_view wrong_layout;
        std::string_view big_endian;
        // Empty: a short buffer is `FileTooSmall`.
        std::string_view short_buffer;
        std::string_view section_truncated;
        std::string_view version;
        std::string_view event_count;
        std::string_view directory_truncated;
        std::string_view directory_implausible;
        std::string_view directory_overflow;
        std::string_view unsorted;
        std::string_view stream_offset_overflow;
        std::string_view streams_past_end;
    };

    // Where a parse finds the record: all of it in memory (taken over when `owned` holds it), or
    // its bytes up to the end of the directory, with the streams left in `file` at `offset`.
    struct Source {
        Bytes record;
        ByteBuffer* owned = nullptr;
        std::shared_ptr<const ReadAt> file = nullptr;
        uint64_t offset = 0;
    };

    // The fixed head of the section.
    struct SectionHead {
        uint64_t start = 0;  // within the record bytes
        uint64_t length = 0;
        uint32_t packed_directory = 0;  // C
        uint32_t directory_length = 0;  // U
    };

    ColumnarRecord() = default;

    // The bytes of the record at `offset` of `file` that a parse needs before any stream: the
    // header, the section head and the directory (or as much of them as the record holds), read
    // into `buffer`.
    static Result<Bytes> read_up_to_directory(const ReadAt& file, uint64_t file_size,
                                              uint64_t offset, ByteBuffer& buffer);

    // Parses the header and the section head up to the directory's plausibility (every check
    // before the directory size); sets the header and the bank and event counts.
    Result<SectionHead> read_head(const Source& source, const Format& format);

    // The directory's size up to and including the per-event sizes, or `directory_overflow`.
    Result<uint64_t> table_size(const Format& format) const;

    // The decompressed directory, cut to at most U bytes.
    static Result<RawBuffer> read_directory(Bytes record, const SectionHead& head);

    // Reads the bank ids at the start of the directory (which holds them) and refuses banks that
    // are out of order.
    Status read_bank_ids(Bytes directory, const Format& format);
    // Format lengths from `at` when the directory holds them, else 0.
    void read_format_lengths(Bytes directory, uint64_t at);
    // Event tags from `at`, then the presence bitmap and the per-event sizes, which the record
    // keeps with `directory` for the per-bank offsets; the directory holds all of them.
    void read_events(RawBuffer directory, uint64_t at);
    // The sum of bank `bank`'s per-event sizes, as the last of its offsets.
    uint32_t bank_total(uint32_t bank) const;

    // Places the compressed streams back to back from the end of the directory and refuses any
    // that run past the section.
    static Status lay_out_streams(std::span<StreamRange> streams, const SectionHead& head,
                                  const Format& format);

    // Keeps the section: a copy, the whole record buffer taken over and trimmed to the record, or
    // for a record left in its file, where its streams are.
    void keep_section(Source source, const SectionHead& head);

    // Whether the stored bytes of one stream can decode to the length the directory states for it:
    // a length is not to be sized from before it passes.
    Status check_stream(const StreamRange& range) const;

    // The decoded bytes of one stream, decoding them into `cell` on first use.
    Result<Bytes> stream_bytes(const StreamRange& range, OnceCell<uint8_t[]>& cell) const;
    // The decoded bytes of one stream written into `out` (its exact length): copied from `cell`
    // when it holds them, else decoded into `out` without filling the cell.
    Status stream_into(const StreamRange& range, const OnceCell<uint8_t[]>& cell,
                       MutableBytes out) const;

    // Event `event` in standard form: its header with the event's tag, then each present bank in
    // descriptor order, its structure header followed by its data. `check(bank)` runs first for
    // every present bank, so that sizes are trusted only once the data behind them is known to
    // exist; `fill(bank, out)` then writes the bank's data into `out`.
    template <typename Check, typename Fill>
    Result<RawBuffer> assemble_event(uint32_t event, Check&& check, Fill&& fill) const {
        uint64_t length = kEventHeaderSize;
        for (uint32_t b = 0; b < bank_count_; ++b) {
            if (!has_bank(event, b)) continue;
            BREVLA_TRY(check(b));
            length += kStructureHeaderSize + bank_size(event, b);
        }
        for (uint32_t b = 0; b < bank_count_; ++b) {
            if (has_bank(event, b) && bank_size(event, b) > kMaxDataSize) {
                return fail(err::CorruptRecord{0, kEventTooLarge});
            }
        }
        if (length > std::numeric_limits<uint32_t>::max())
            return fail(err::CorruptRecord{0, kEventTooLarge});
        // Every byte is written below: headers, then each bank's data whole.
        RawBuffer out(length);
        uint8_t* p = out.data();
        store_le(p, kEventMagic);
        store_le(p + 4, static_cast<uint32_t>(length));
        store_le(p + 8, tags_[event]);
        store_le(p + 12, uint32_t{0});
        p += kEventHeaderSize;
        for (uint32_t b = 0; b < bank_count_; ++b) {
            if (!has_bank(event, b)) continue;
            const BankDescriptor& d = descriptors_[b];
            const uint32_t size = bank_size(event, b);
            store_le(p, d.group);
            p[2] = d.item;
            p[3] = d.type;
            store_le(p + 4, size | uint32_t{d.format_length} << 24);
            p += kStructureHeaderSize;
            BREVLA_TRY(fill(b, MutableBytes(p, size)));
            p += size;
        }
        return out;
    }

    // Every event in standard form, as `assemble_event` lays each out, into one buffer sized once:
    // `check(bank)` runs first for every bank present in some event, then `fill(event, bank, out)`
    // writes each present bank's data. A reader of many events rebuilds the record once this way
    // rather than event by event.
    template <typename Check, typename Fill>
    Result<std::unique_ptr<StandardForm>> assemble_record(Check&& check, Fill&& fill) const {
        auto form = std::make_unique<StandardForm>();
        form->offsets.resize(size_t{event_count_} + 1);
        std::vector<uint8_t> checked(bank_count_, 0);
        uint64_t total = 0;
        for (uint32_t e = 0; e < event_count_; ++e) {
            uint64_t length = kEventHeaderSize;
            for (uint32_t b = 0; b < bank_count_; ++b) {
                if (!has_bank(e, b)) continue;
                if (checked[b] == 0) {
                    BREVLA_TRY(check(b));
                    checked[b] = 1;
                }
                if (bank_size(e, b) > kMaxDataSize) {
                    return fail(err::CorruptRecord{0, kEventTooLarge});
                }
                length += kStructureHeaderSize + bank_size(e, b);
            }
            if (length > std::numeric_limits<uint32_t>::max()) {
                return fail(err::CorruptRecord{0, kEventTooLarge});
            }
            form->offsets[e] = total;
            total += length;
        }
        form->offsets[event_count_] = total;
        // Every byte is written below: headers, then each bank's data whole.
        form->bytes.resize(total);
        advise_huge_pages(form->bytes.data(), total);
        for (uint32_t e = 0; e < event_count_; ++e) {
            uint8_t* p = form->bytes.data() + form->offsets[e];
            store_le(p, kEventMagic);
            store_le(p + 4, static_cast<uint32_t>(form->offsets[e + 1] - form->offsets[e]));
            store_le(p + 8, tags_[e]);
            store_le(p + 12, uint32_t{0});
            p += kEventHeaderSize;
            for (uint32_t b = 0; b < bank_count_; ++b) {
                if (!has_bank(e, b)) continue;
                const BankDescriptor& d = descriptors_[b];
                const uint32_t size = bank_size(e, b);
                store_le(p, d.group);
                p[2] = d.item;
                p[3] = d.type;
                store_le(p + 4, size | uint32_t{d.format_length} << 24);
                p += kStructureHeaderSize;
                BREVLA_TRY(fill(e, b, MutableBytes(p, size)));
                p += size;
            }
        }
        return form;
    }

    // The file offset of a stream's stored bytes, for a record whose streams were left in its file.
    uint64_t stream_file_offset(const StreamRange& range) const {
        return section_offset_ + range.offset;
    }
    // Where a stream left in the record's file lies, unless `cell` holds it decoded already or the
    // record holds its section in memory.
    std::optional<StoredStream> stored_stream(const StreamRange& range,
                                              const OnceCell<uint8_t[]>& cell) const;

  private:
    // Bank `bank`'s per-event sizes, little-endian in the directory.
    const uint8_t* sizes(uint32_t bank) const {
        return directory_.data() + sizes_at_ + 4 * uint64_t{bank} * event_count_;
    }
    std::unique_ptr<uint32_t[]> running_sums(uint32_t bank) const;

    // Decodes one stream into `out`, which holds its uncompressed length.
    Status decode_stream(const StreamRange& range, MutableBytes out) const;

    static constexpr std::string_view kEventTooLarge =
        "columnar event too large for the standard event form";

    RecordHeader header_;
    uint32_t bank_count_ = 0;
    uint32_t event_count_ = 0;
    uint32_t bitmap_stride_ = 0;
    std::vector<BankDescriptor> descriptors_;
    // The tags are written whole once sized, so sizing them does not zero them.
    std::vector<uint32_t, DefaultInitAllocator<uint32_t>> tags_;
    std::vector<uint8_t> bitmap_;
    RawBuffer directory_;
    uint64_t sizes_at_ = 0;
    mutable std::vector<OnceCell<uint32_t[]>> offsets_;
    ByteBuffer storage_;
    uint64_t section_start_ = 0;
    uint64_t section_length_ = 0;
    // Set for a record whose streams were left in its file; they start at `section_offset_`.
    std::shared_ptr<const ReadAt> file_;
    uint64_t section_offset_ = 0;
};

}  // namespace brevla

// Fuzz target: one record, decoded by the layout its own compression code names, with every event
// rebuilt and every stream decoded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include "compress/compression.hpp"
#include "event/bank.hpp"
#include "event/composite.hpp"
#include "event/event.hpp"
#include "memory_reader.hpp"
#include "schema/dict.hpp"
#include "schemas.hpp"
#include "wire/by_bank.hpp"
#include "wire/per_column.hpp"
#include "wire/record.hpp"

namespace {

using namespace brevla;

// Built once, on the first call, from the seed schema texts and shared by every run; a text that
// fails to parse leaves its bank out.
const Dict& dictionary() {
    static const Dict dict = fuzz::seed_dictionary();
    return dict;
}

// Composites are checked wherever they appear, but banks are decoded only for group and item pairs
// the dictionary knows; 300/9 is the seed composite's bank.
void walk_standard_event(Bytes event) {
    (void)event_tag(event);
    for (const Structure& s : StructureIter(event)) {
        if (auto composite = composite_view(s)) (void)composite->rows;
        const Schema* schema = dictionary().find(s.group, s.item);
        if (!schema) continue;
        if (auto bank = BankView::make(*schema, s.data)) {
            for (size_t k = 0; k < bank->column_count(); ++k)
                (void)bank->column(k);
        }
    }
    (void)composite_by_id(event, 300, 9);
}

// Returns quietly when the record does not load; once it has loaded, the second decoding must
// succeed and match it byte for byte, or the run aborts.
void standard(Bytes bytes, const RecordHeader& header) {
    Record record;
    if (!record.load_with_header(bytes, header, &dictionary())) return;
    for (uint32_t i = 0; i < record.event_count(); ++i)
        walk_standard_event(record.event(i));
    // The same decoding into a reader's own buffers, as data records are read, gives the same.
    ByteBuffer payload;
    std::vector<uint32_t> offsets;
    if (!decode_record_into(bytes, payload, offsets, &dictionary())) std::abort();
    if (payload != record.payload || offsets != record.offsets) std::abort();
}

// Reads each bank stream alone, then each event's bank data, then rebuilds each event whole and
// walks it as a standard event.
void by_bank(const ByBankRecord& record) {
    for (uint32_t b = 0; b < record.bank_count(); ++b)
        (void)record.bank_stream(b);
    for (uint32_t e = 0; e < record.event_count(); ++e) {
        for (uint32_t b = 0; b < record.bank_count(); ++b)
            (void)record.bank_data(e, b);
        if (auto event = record.event_bytes(e)) walk_standard_event(*event);
    }
}

void per_column(const PerColumnRecord& record) {
    (void)record.layouts(dictionary());
    for (uint32_t b = 0; b < record.bank_count(); ++b) {
        // A stream count of zero is still walked as one column.
        const uint32_t columns =
            record.stream_count_field(b) == 0 ? 1 : record.stream_count_field(b);
        for (uint32_t c = 0; c < columns; ++c) {
            if (!record.check_column_stream(b, c)) continue;
            // The stream index is the bank's first stream from the stream table plus the column
            // number.
            const uint32_t stream = record.stream_table()[b] + c;
            // Decoded straight into place or through the stream's cell, the bytes are the same.
            ByteBuffer out(record.stream_length(stream));
            const bool direct = record.column_stream_into(b, c, out).has_value();
            const auto cell = record.column_stream(b, c);
            // The two results are compared only when both decodings succeed; either one failing on
            // its own is allowed.
            if (direct && cell && !std::ranges::equal(out, *cell)) std::abort();
        }
        (void)record.decode_bank(b);
    }
    for (uint32_t e = 0; e < record.event_count(); ++e) {
        for (uint32_t b = 0; b < record.bank_count(); ++b) {
            // Banks that fail to decode are skipped; the rest are rebuilt into a buffer of the
            // size the record gives for that event and bank.
            if (!record.decode_bank(b)) continue;
            ByteBuffer out(record.bank_size(e, b));
            (void)record.rebuild_bank_data(e, b, dictionary(), out);
        }
        if (auto event = record.event_bytes(e, dictionary())) walk_standard_event(*event);
    }
}

// The same record read from a file: the directory from the file's first bytes, streams on demand.
template <typename Columnar>
void from_file(const uint8_t* data, size_t size) {
    // The reader holds its own copy of the input, and the record is read from offset 0 with the
    // whole input as the file size.
    auto file = std::make_shared<const fuzz::MemoryReader>(data, size);
    ByteBuffer scratch;
    auto record = Columnar::read_from(file, file->size(), 0, scratch);
    if (!record) return;
    for (uint32_t e = 0; e < record->event_count(); ++e) {
        // Only the per-column form needs the dictionary to rebuild an event.
        if constexpr (std::is_same_v<Columnar, PerColumnRecord>) {
            (void)record->event_bytes(e, dictionary());
        } else {
            (void)record->event_bytes(e);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, size);
    // An input shorter than a record header, a header that does not parse or a code that names no
    // layout ends the run without any check.
    if (size < kHeaderSize) return 0;
    auto header = RecordHeader::parse(bytes);
    if (!header) return 0;
    auto layout = code_layout(header->compression_code);
    if (!layout) return 0;
    switch (*layout) {
        case Layout::Standard:
            standard(bytes, *header);
            break;
        case Layout::ByBank:
            if (auto record = ByBankRecord::parse(bytes)) by_bank(*record);
            // Parses the input again over an owned copy, from which only the section is read.
            if (auto record = ByBankRecord::parse_owned(ByteBuffer(bytes.begin(), bytes.end())))
                (void)record->section();
            from_file<ByBankRecord>(data, size);
            break;
        case Layout::PerColumn:
            if (auto record = PerColumnRecord::parse(bytes)) per_column(*record);
            if (auto record = PerColumnRecord::parse_owned(ByteBuffer(bytes.begin(), bytes.end())))
                (void)record->section();
            from_file<PerColumnRecord>(data, size);
            break;
    }
    return 0;
}

// Building one record's bytes from standard-form events, in the standard, by-bank or per-column
// layout.
#pragma once

#include <cstdint>
#include <span>

#include "bytes/bytes.hpp"
#include "compress/compression.hpp"
#include "error/error.hpp"
#include "schema/dict.hpp"
#include "write/columns.hpp"

namespace brevla {

// Buffers a writer reuses from record to record. Every build overwrites their contents and keeps
// their capacity, so steady-state building allocates only the record it returns; after an error
// their contents are unspecified.
struct BuildScratch {
    RawBuffer payload;
    RawBuffer compressed;
};

// One record's bytes, header included, exactly as long as the record. `events` are complete
// standard-form events. Dispatches on compression.layout: perchunk builds the standard record
// here (index array and events, compressed as one block), perbank and percolumn go to the two
// builders below with the same arguments. `dictionary` is used by the per-column layout only.
// Errors are those of `compress_at`, and `InvalidUsage` for a record whose sizes or counts its
// header or directory cannot state.
Result<ByteBuffer> build_record_bytes(std::span<const Bytes> events, const Dict& dictionary,
                                      uint64_t record_tag, uint64_t user_register,
                                      const Compression& compression, uint32_t record_number,
                                      BuildScratch& scratch);

// A standard record around a payload laid out already: the index array of `event_count` event
// lengths, then the events (`data_length` bytes). The payload is compressed as one block straight
// behind the header in the record's own buffer; the bytes are those `build_record_bytes` gives for
// the same events.
Result<RawBuffer> build_standard_record(Bytes payload, uint64_t event_count, uint64_t data_length,
                                        uint64_t record_tag, uint64_t user_register,
                                        const Compression& compression, uint32_t record_number);

// The columnar builders keep of each event only its tag (EH_TAG, 0 for an event shorter than 16
// bytes) and the structures a standard walk yields; bytes after the last complete structure are
// dropped, and banks are listed in (group, item) order. Each bank takes the type of its first
// occurrence in the record and the largest format_length of its occurrences. Streams are compressed
// with the layout's code for compression.codec, whatever compression.layout says.
//
// An event holding the same (group, item) twice cannot be stored as it is: the layouts keep one
// size per bank and event. Only the first occurrence is kept; later ones in the same event are
// skipped entirely (no data, no size, no say in type or format_length). That is exactly what
// readers of the standard layout see, since they take the first matching structure of an event,
// so every record built here reads back.
//
// The layouts also keep one structure type and one format_length per bank. A record in which a
// bank's occurrences differ in either (a composite whose format text changes length, a bank that
// is a composite in one event and plain in another) would read back changed, so it is built as a
// standard record with the same codec instead; readers take records of every layout in any file.

// The by-bank layout: one stream per bank behind a directory (version 2).
Result<ByteBuffer> build_by_bank_record_bytes(std::span<const Bytes> events, const Dict& dictionary,
                                              uint64_t record_tag, uint64_t user_register,
                                              const Compression& compression,
                                              uint32_t record_number, BuildScratch& scratch);

// The per-column layout (version 1): a bank whose schema `dictionary` holds, that is not a
// composite and whose size in every event is whole rows, is stored as one stream per schema
// column; any other bank is stored whole, as in the by-bank layout. A schema of 65536 columns,
// whose count the u16 stream-count field cannot hold, is stored whole too.
Result<ByteBuffer> build_per_column_record_bytes(std::span<const Bytes> events,
                                                 const Dict& dictionary, uint64_t record_tag,
                                                 uint64_t user_register,
                                                 const Compression& compression,
                                                 uint32_t record_number, BuildScratch& scratch);

// A by-bank or per-column record (as compression.layout says) of events given as columns: the
// bytes the builders above give for the same events in standard form, with the streams compressed
// where they were filled. Banks of a batch are never repeated in an event nor composites, and have
// one type, so every such record takes its layout.
Result<ByteBuffer> build_columns_record_bytes(const PendingColumns& pending, uint64_t record_tag,
                                              uint64_t user_register,
                                              const Compression& compression,
                                              uint32_t record_number, BuildScratch& scratch);

}  // namespace brevla

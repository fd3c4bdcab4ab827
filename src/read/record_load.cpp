// Record loading: the header names the layout; standard records are read whole and decompressed,
// columnar records only up to their directory.
#include "read/record_load.hpp"

#include <type_traits>

#include "compress/compression.hpp"
#include "event/event.hpp"
#include "wire/record.hpp"

namespace brevla {

// A standard view is passed on as it is, borrowing the reader's scratch buffers; a columnar record
// gives up its raw pointer, which stays valid only while the `LoadedRecord` that owns it lives.
RecordView view_of(const LoadedRecord& record) {
    return std::visit(
        [](const auto& r) -> RecordView {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, StandardView>) {
                return r;
            } else {
                return r.get();
            }
        },
        record);
}

// The standard alternative's view borrows the payload and offsets the `StandardRecord` owns, so
// the view must not outlive the `SharedRecord` it came from.
RecordView view_of(const SharedRecord& record) {
    return std::visit(
        [](const auto& r) -> RecordView {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>,
                                         std::shared_ptr<const StandardRecord>>) {
                return r->view();
            } else {
                return r.get();
            }
        },
        record);
}

std::shared_ptr<const void> owner_of(const LoadedRecord& record) {
    return std::visit(
        [](const auto& r) -> std::shared_ptr<const void> {
            // A standard view has no shared owner: its buffers belong to the reader's scratch and
            // are overwritten by its next load.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, StandardView>) {
                return nullptr;
            } else {
                return r;
            }
        },
        record);
}

std::shared_ptr<const void> owner_of(const SharedRecord& record) {
    // Every alternative is a `shared_ptr`, so each converts to a `shared_ptr<const void>` that
    // shares its control block and keeps the record alive.
    return std::visit([](const auto& r) -> std::shared_ptr<const void> { return r; }, record);
}

// The numbering check comes before any read. The header at the indexed offset then supplies the
// compression code, which picks the layout, and the record tag is kept in the scratch before
// decoding starts.
Result<LoadedRecord> load_record(const FileInner& file, size_t index, RecordScratch& scratch) {
    BREVLA_TRY(file.check_numbering(index));
    const IndexedRecord& record = file.index.records[index];
    BREVLA_ASSIGN_OR_RETURN(const RecordHeader header,
                            read_record_header(*file.reader, file.file_size, record.offset));
    BREVLA_ASSIGN_OR_RETURN(const Layout layout, code_layout(header.compression_code));
    scratch.record_tag = header.record_tag;
    switch (layout) {
        case Layout::Standard: {
            BREVLA_ASSIGN_OR_RETURN(
                const DecodedRecord decoded,
                decode_record_at(*file.reader, file.file_size, record.offset, header, scratch.raw,
                                 scratch.payload, scratch.offsets, file.dictionary.get()));
            // Borrows `scratch.payload` and `scratch.offsets`, so the next load through the same
            // scratch invalidates this view.
            return StandardView{scratch.payload, scratch.offsets, decoded.data_start};
        }
        case Layout::ByBank: {
            BREVLA_ASSIGN_OR_RETURN(
                ByBankRecord parsed,
                ByBankRecord::read_from(file.reader, file.file_size, record.offset, scratch.raw));
            return std::make_shared<const ByBankRecord>(std::move(parsed));
        }
        case Layout::PerColumn: {
            BREVLA_ASSIGN_OR_RETURN(PerColumnRecord parsed,
                                    PerColumnRecord::read_from(file.reader, file.file_size,
                                                               record.offset, scratch.raw));
            return std::make_shared<const PerColumnRecord>(std::move(parsed));
        }
    }
    // Only an out-of-range `Layout` value can leave the switch, since each of the three cases
    // returns.
    return fail(err::UnknownCompression{header.compression_code});
}

Result<SharedRecord> load_shared_record(const FileInner& file, size_t record,
                                        RecordScratch& scratch) {
    BREVLA_ASSIGN_OR_RETURN(LoadedRecord loaded, load_record(file, record, scratch));
    // The scratch's payload and offsets are moved into the owned record, so the scratch no longer
    // holds them after this call.
    if (const auto* standard = std::get_if<StandardView>(&loaded)) {
        return std::make_shared<const StandardRecord>(
            std::move(scratch.payload), std::move(scratch.offsets), standard->data_start);
    }
    if (auto* by_bank = std::get_if<std::shared_ptr<const ByBankRecord>>(&loaded)) {
        return std::move(*by_bank);
    }
    return std::move(std::get<std::shared_ptr<const PerColumnRecord>>(loaded));
}

// An error of kind `Path` already names its file and is returned unchanged. Any other error gets
// the record's offset and then the file's path, so a nested load is not located twice.
HipoError locate_load_error(HipoError error, const FileInner& file, uint64_t offset) {
    if (error.kind() == ErrorKind::Path) return error;
    return with_path(at_offset(std::move(error), offset), file.path);
}

namespace {

uint32_t event_count(const StandardView& v) {
    return v.event_count();
}
uint32_t event_count(const ColumnarRecord* r) {
    return r->event_count();
}

}  // namespace

uint32_t event_count_of(const RecordView& record) {
    return std::visit([](const auto& r) { return event_count(r); }, record);
}

uint32_t event_tag_of(const RecordView& record, uint32_t event) {
    if (const auto* standard = std::get_if<StandardView>(&record)) {
        // The standard tag is read from the event header by `event_tag`, which gives 0 when the
        // event is shorter than its header.
        return event_tag(standard->event(event));
    }
    if (const auto* by_bank = std::get_if<const ByBankRecord*>(&record)) {
        return (*by_bank)->event_tag(event);
    }
    return std::get<const PerColumnRecord*>(record)->event_tag(event);
}

Status check_indexed_events(const RecordView& record, const IndexedRecord& indexed) {
    // Only a shortfall fails. A record of 3 events indexed as holding 5 is refused, while one
    // indexed as holding 2 passes. The offset 0 in the error is left for `locate_load_error` to
    // replace.
    if (event_count_of(record) < indexed.event_count) {
        return fail(err::CorruptRecord{
            0, "record holds fewer events than the file's record index gives it"});
    }
    return {};
}

}  // namespace brevla

// Fetch planning walks the record index only; what it parses (record headers, per-column
// directories) comes from bytes already held, through the same parsers a read uses.
#include "read/fetch_plan.hpp"

#include <algorithm>
#include <memory>

#include "compress/compression.hpp"
#include "read/chain.hpp"
#include "wire/per_column.hpp"
#include "wire/record.hpp"

namespace brevla {

namespace {

// The layout of a record whose header is held, else none.
std::optional<Layout> held_layout(const FetchedFile& file, const IndexedRecord& record) {
    if (!file.holds({record.offset, kHeaderSize})) return std::nullopt;
    auto header = read_record_header(file, file.size(), record.offset);
    if (!header) return std::nullopt;
    auto layout = code_layout(header->compression_code);
    if (!layout) return std::nullopt;
    return *layout;
}

// How far a per-column record is first fetched, while its own directory's length is unknown:
// through the directory of a record of the same file whose head is held, with room to spare
// (records of one writer hold about as many events), so that most records need one round for
// their head and directory; else through its section head alone.
uint64_t first_columnar_fetch(const FetchedFile& file, const IndexedRecord& known) {
    const uint64_t head_only = kHeaderSize + ColumnarRecord::kSectionHeadSize;
    if (held_layout(file, known) != Layout::PerColumn) return head_only;
    auto header = read_record_header(file, file.size(), known.offset);
    const uint64_t head_end =
        header ? uint64_t{header->header_length} + head_only - kHeaderSize : 0;
    if (!header || head_end > known.length || !file.holds({known.offset, head_end})) {
        return head_only;
    }
    ByteBuffer head(head_end);
    if (!file.read_exact_at(head.data(), head.size(), known.offset)) return head_only;
    const uint64_t end = ColumnarRecord::directory_end(head, header->header_length);
    return std::max(head_only, end + end / 4 + 512);
}

// The indexes of the records of `file` (chain file `f`) that `span` touches, ascending.
std::vector<size_t> touched_records(const Chain& chain, size_t f, const RecordSpan& span) {
    const FileEventIndex& index = chain.files()[f]->index;
    std::vector<size_t> out;
    if (!span.range && span.entries.empty()) {
        for (size_t r = 0; r < index.records.size(); ++r)
            out.push_back(r);
        return out;
    }
    if (span.range) {
        const uint64_t first = chain.file_starts()[f];
        for (size_t r = 0; r < index.records.size(); ++r) {
            if (span.range->overlaps(first + index.records[r].first_event,
                                     index.records[r].event_count)) {
                out.push_back(r);
            }
        }
        return out;
    }
    for (const uint64_t entry : span.entries) {
        const auto at = chain.locate(entry);
        if (at && at->file == f) out.push_back(at->record);
    }
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
}

// What record `record` still needs for a read of `plans` (whole events without them).
void plan_record(const FetchedFile& file, const IndexedRecord& record,
                 const std::vector<BankPlan>* plans, std::optional<Layout> hint,
                 uint64_t first_columnar, std::vector<ByteRange>& out) {
    const ByteRange whole{record.offset, std::min(record.length, file.size() - record.offset)};
    if (plans != nullptr && plans->empty()) {
        const ByteRange header{record.offset, std::min<uint64_t>(whole.length, kHeaderSize)};
        if (!file.holds(header)) out.push_back(header);
        return;
    }
    const std::optional<Layout> layout = held_layout(file, record);
    const bool per_column =
        (layout ? *layout : hint.value_or(Layout::Standard)) == Layout::PerColumn;
    if (plans == nullptr || !per_column) {
        if (!file.holds(whole)) out.push_back(whole);
        return;
    }
    if (!layout) {
        out.push_back({record.offset, std::min(whole.length, first_columnar)});
        return;
    }
    // The directory's reader names what it lacks: the section head, then the directory.
    std::shared_ptr<const FetchedFile> view(std::shared_ptr<const FetchedFile>{}, &file);
    ByteBuffer scratch;
    file.take_missing();
    auto parsed = PerColumnRecord::read_from(view, file.size(), record.offset, scratch);
    if (!parsed) {
        std::vector<ByteRange> missing = file.take_missing();
        if (missing.empty()) missing.push_back(whole);  // damaged: the read reports it
        out.insert(out.end(), missing.begin(), missing.end());
        return;
    }
    for (const BankPlan& plan : *plans) {
        const auto bank = parsed->find_bank(plan.group, plan.item);
        if (!bank) continue;
        const auto need = [&](uint32_t column) {
            const auto range = parsed->stored_range(*bank, column);
            if (range && range->length != 0 && !file.holds(*range)) out.push_back(*range);
        };
        if (parsed->stream_count_field(*bank) == 0) {
            need(0);
            continue;
        }
        for (const ColPlan& column : plan.columns)
            need(column.index);
    }
}

}  // namespace

Result<std::vector<FileFetch>> plan_fetch(const Chain& chain, const Selection* selection,
                                          const RecordSpan& span, const Coalescing& coalescing) {
    std::optional<std::vector<BankPlan>> plans;
    if (selection != nullptr) {
        BREVLA_ASSIGN_OR_RETURN(plans, build_plan(chain.dictionary(), *selection));
    }
    std::vector<FileFetch> out;
    for (size_t f = 0; f < chain.files().size(); ++f) {
        const FileInner& inner = *chain.files()[f];
        const auto* file = dynamic_cast<const FetchedFile*>(inner.reader.get());
        if (file == nullptr) continue;
        const std::vector<size_t> touched = touched_records(chain, f, span);
        if (touched.empty()) continue;
        const auto& records = inner.index.records;
        std::optional<Layout> hint = held_layout(*file, records.front());
        for (size_t r : touched) {
            if (hint) break;
            hint = held_layout(*file, records[r]);
        }
        const uint64_t first_columnar = first_columnar_fetch(*file, records.front());
        std::vector<ByteRange> ranges;
        // Headers of the records before the first one read, whose numbering is checked first.
        const size_t checked = inner.numbered_records.load(std::memory_order_acquire);
        for (size_t r = checked; r < touched.front(); ++r) {
            const ByteRange header{records[r].offset, kHeaderSize};
            if (!file->holds(header)) ranges.push_back(header);
        }
        for (size_t r : touched) {
            plan_record(*file, records[r], plans ? &*plans : nullptr, hint, first_columnar, ranges);
        }
        if (ranges.empty()) continue;
        out.push_back({f, coalesce(std::move(ranges), coalescing.gap, coalescing.max_length)});
    }
    return out;
}

}  // namespace brevla

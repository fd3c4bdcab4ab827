// Batches of columns: checks made before anything is written, then the batch handed to the writer
// as columns, or, over a decorate source, events assembled one at a time straight into the
// writer's pending record.
#include "ops/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "error/interrupt.hpp"
#include "event/event.hpp"

namespace brevla::ops {

namespace {

HipoError invalid(std::string message) {
    return err::InvalidArgument{std::move(message)};
}

Result<ColumnBank> check_bank(const Declarations& declarations, const BankInput& bank,
                              std::optional<uint64_t>& events) {
    const Schema* schema = declarations.dictionary().get(bank.name);
    if (schema == nullptr) {
        return fail(invalid(fmt::format("unknown bank {}; declare it with new_bank() first",
                                        quote_text(bank.name))));
    }
    const std::span<const int64_t> offsets = bank.offsets;
    if (offsets.empty()) {
        return fail(
            invalid(fmt::format("bank {}: offsets must be non-empty", quote_text(bank.name))));
    }
    if (offsets.front() < 0 ||
        std::ranges::adjacent_find(offsets, std::greater<>{}) != offsets.end()) {
        return fail(invalid(fmt::format("bank {}: offsets must be non-negative and non-decreasing",
                                        quote_text(bank.name))));
    }
    if (!events) events = offsets.size() - 1;
    if (offsets.size() - 1 != *events) {
        return fail(invalid("all banks in one extend() must cover the same number of events"));
    }
    // A column given twice takes its last values; one left out is zeros.
    ColumnBank checked{schema, offsets, std::vector<Bytes>(schema->column_count())};
    for (const ColumnInput& column : bank.columns) {
        const auto index = schema->find_column(column.name);
        if (!index) {
            return fail(invalid(fmt::format("bank {} has no column {}", quote_text(bank.name),
                                            quote_text(column.name))));
        }
        const SchemaEntry& entry = schema->entry(*index);
        if (column.type != entry.type) {
            return fail(invalid(fmt::format("column {}: expected a contiguous 1-D {} array",
                                            quote_text(column.name), array_type_name(entry.type))));
        }
        const uint64_t count = column.values.size() / type_width(entry.type);
        const uint64_t implied = static_cast<uint64_t>(offsets.back()) * entry.count;
        if (count != implied) {
            return fail(invalid(
                fmt::format("bank {} column {}: {} values but offsets × inner-length imply {}",
                            quote_text(bank.name), quote_text(column.name), count, implied)));
        }
        checked.columns[*index] = column.values;
    }
    return checked;
}

}  // namespace

Result<CheckedBatch> check_batch(const Declarations& declarations, std::span<const BankInput> banks,
                                 const BatchOptions& options) {
    std::optional<uint64_t> events;
    ColumnBatch batch;
    for (const BankInput& bank : banks) {
        BREVLA_ASSIGN_OR_RETURN(ColumnBank checked, check_bank(declarations, bank, events));
        batch.banks.push_back(std::move(checked));
    }
    batch.events = events.value_or(0);
    // An event holds one bank per (group, item): a second could not be stored by the columnar
    // layouts, and readers read only the first.
    std::set<uint32_t> keys;
    for (const ColumnBank& bank : batch.banks) {
        const Schema& schema = *bank.schema;
        if (!keys.insert(schema.key()).second) {
            return fail(invalid(fmt::format(
                "banks of one extend() must differ in (group, item); {} repeats ({}, {})",
                quote_text(schema.name()), schema.group(), schema.item())));
        }
        if (declarations.from_source(schema.key())) {
            return fail(invalid(fmt::format(
                "bank {} has the (group, item) ({}, {}) of a bank of the source; decorate adds "
                "banks the source does not hold",
                quote_text(schema.name()), schema.group(), schema.item())));
        }
    }
    if (options.tags && options.tags->size() != batch.events) {
        return fail(
            invalid(fmt::format("tags must have one entry per event ({} tags for {} events)",
                                options.tags->size(), batch.events)));
    }
    if (options.tags) batch.tags = *options.tags;
    batch.skip_empty = options.skip_empty;
    return check_column_batch(std::move(batch));
}

Status append_batch(Writer& writer, const CheckedBatch& checked, ChainEventIter* source) {
    if (source == nullptr) return writer.append_columns(checked);
    const ColumnBatch& batch = checked.batch();
    for (uint64_t i = 0; i < batch.events; ++i) {
        if (interrupted()) return fail(err::Interrupted{});
        // The source event owns the bytes copied from it until the event is laid out.
        BREVLA_ASSIGN_OR_RETURN(std::optional<OwnedEvent> copied, source->next());
        if (!copied) {
            return fail(
                err::CorruptRecord{0, "source exhausted before all decorate events were written"});
        }
        BREVLA_ASSIGN_OR_RETURN(const Bytes bytes, copied->bytes());
        BREVLA_TRY(writer.set_record_tag(copied->record_tag()));
        const Bytes copied_banks =
            bytes.size() > kEventHeaderSize ? bytes.subspan(kEventHeaderSize) : Bytes{};
        const uint32_t tag = batch.tags.empty() ? copied->tag() : batch.tags[i];
        // The event is laid out once, straight into the writer's pending record: its header, the
        // source's banks, then each bank of the batch. `check_batch` has sized every bank already.
        // The source's structures may be composites, banks without a schema or repeats, and a
        // record where a bank's type or format changes is stored standard, so these events go to
        // the writer whole.
        const uint64_t size = kEventHeaderSize + copied_banks.size() + banks_size(batch, i);
        BREVLA_ASSIGN_OR_RETURN(const MutableBytes event, writer.append_event(size));
        uint8_t* p = write_event_header(event.data(), size, tag);
        if (!copied_banks.empty()) std::memcpy(p, copied_banks.data(), copied_banks.size());
        write_banks(batch, i, p + copied_banks.size());
    }
    return {};
}

}  // namespace brevla::ops

// Batches of columns: checks made before anything is written, then events assembled one at a time
// straight into the writer's pending record.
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

Result<CheckedBank> check_bank(const Declarations& declarations, const BankInput& bank,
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
    CheckedBank checked{schema, offsets, {}};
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
        checked.columns.emplace_back(*index, column.values);
    }
    return checked;
}

// Every bank of every event within the 24-bit size of a structure, and every event within what a
// record holds.
Status check_sizes(const CheckedBatch& batch, bool skip_empty) {
    for (uint64_t i = 0; i < batch.events; ++i) {
        uint64_t event = kEventHeaderSize;
        for (const CheckedBank& bank : batch.banks) {
            const auto rows = static_cast<uint64_t>(bank.offsets[i + 1] - bank.offsets[i]);
            if (rows == 0 && skip_empty) continue;
            const uint64_t row_size = bank.schema->row_size();
            const uint64_t size =
                rows > kMaxDataSize && row_size > 0 ? UINT64_MAX : rows * row_size;
            if (size > kMaxDataSize) {
                return fail(err::BankTooLarge{bank.schema->name(), size, kMaxDataSize});
            }
            event += kStructureHeaderSize + size;
        }
        if (event > kMaxEventBytes) {
            return fail(invalid(fmt::format(
                "event {} of the batch would hold {} bytes, above the largest a record holds, {} "
                "bytes",
                i, event, kMaxEventBytes)));
        }
    }
    return {};
}

}  // namespace

Result<CheckedBatch> check_batch(const Declarations& declarations, std::span<const BankInput> banks,
                                 const BatchOptions& options) {
    std::optional<uint64_t> events;
    CheckedBatch batch;
    for (const BankInput& bank : banks) {
        BREVLA_ASSIGN_OR_RETURN(CheckedBank checked, check_bank(declarations, bank, events));
        batch.banks.push_back(std::move(checked));
    }
    batch.events = events.value_or(0);
    // An event holds one bank per (group, item): a second could not be stored by the columnar
    // layouts, and readers read only the first.
    std::set<uint32_t> keys;
    for (const CheckedBank& bank : batch.banks) {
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
    BREVLA_TRY(check_sizes(batch, options.skip_empty));
    return batch;
}

namespace {

// One bank of a batch as its events' structures are laid out: per schema column, its values, or
// none for a column left out (zeros).
struct BankLayout {
    const CheckedBank* bank;
    std::vector<const uint8_t*> values;
    std::vector<uint64_t> widths;
    uint64_t row_size = 0;
};

std::vector<BankLayout> bank_layouts(const CheckedBatch& batch) {
    std::vector<BankLayout> layouts;
    layouts.reserve(batch.banks.size());
    for (const CheckedBank& bank : batch.banks) {
        const Schema& schema = *bank.schema;
        BankLayout& layout = layouts.emplace_back(BankLayout{&bank, {}, {}, schema.row_size()});
        layout.values.assign(schema.column_count(), nullptr);
        for (size_t j = 0; j < schema.column_count(); ++j)
            layout.widths.push_back(schema.entry(j).width());
        // A column given twice takes its last values.
        for (const auto& [index, values] : bank.columns)
            layout.values[index] = values.data();
    }
    return layouts;
}

}  // namespace

Status append_batch(Writer& writer, const CheckedBatch& batch, const BatchOptions& options,
                    ChainEventIter* source) {
    const std::vector<BankLayout> layouts = bank_layouts(batch);
    for (uint64_t i = 0; i < batch.events; ++i) {
        if (interrupted()) return fail(err::Interrupted{});
        uint32_t tag = 0;
        Bytes copied_banks;
        // The source event owns the bytes copied from it until the event is laid out.
        std::optional<OwnedEvent> copied;
        if (source != nullptr) {
            BREVLA_ASSIGN_OR_RETURN(std::optional<OwnedEvent> next, source->next());
            if (next) copied.emplace(std::move(*next));
            if (!copied) {
                return fail(err::CorruptRecord{
                    0, "source exhausted before all decorate events were written"});
            }
            BREVLA_ASSIGN_OR_RETURN(const Bytes bytes, copied->bytes());
            tag = copied->tag();
            BREVLA_TRY(writer.set_record_tag(copied->record_tag()));
            if (bytes.size() > kEventHeaderSize) copied_banks = bytes.subspan(kEventHeaderSize);
        }
        if (options.tags) tag = (*options.tags)[i];
        // The event is laid out once, straight into the writer's pending record: its header, the
        // source's banks, then each bank of the batch, its data column-major as banks are stored.
        // `check_batch` has sized every bank and event already.
        uint64_t size = kEventHeaderSize + copied_banks.size();
        for (const BankLayout& layout : layouts) {
            const std::span<const int64_t> offsets = layout.bank->offsets;
            const auto rows = static_cast<uint64_t>(offsets[i + 1] - offsets[i]);
            if (rows == 0 && options.skip_empty) continue;
            size += kStructureHeaderSize + rows * layout.row_size;
        }
        BREVLA_ASSIGN_OR_RETURN(const MutableBytes event, writer.append_event(size));
        uint8_t* p = event.data();
        store_le(p, kEventMagic);
        store_le(p + 4, static_cast<uint32_t>(size));
        store_le(p + 8, tag);
        store_le(p + 12, uint32_t{0});
        p += kEventHeaderSize;
        if (!copied_banks.empty()) std::memcpy(p, copied_banks.data(), copied_banks.size());
        p += copied_banks.size();
        for (const BankLayout& layout : layouts) {
            const std::span<const int64_t> offsets = layout.bank->offsets;
            const auto first = static_cast<uint64_t>(offsets[i]);
            const auto rows = static_cast<uint64_t>(offsets[i + 1] - offsets[i]);
            if (rows == 0 && options.skip_empty) continue;
            const Schema& schema = *layout.bank->schema;
            store_le(p, schema.group());
            p[2] = schema.item();
            p[3] = kBankStructureType;
            store_le(p + 4, static_cast<uint32_t>(rows * layout.row_size));
            p += kStructureHeaderSize;
            for (size_t j = 0; j < layout.values.size(); ++j) {
                const uint64_t length = rows * layout.widths[j];
                if (length == 0) continue;
                if (layout.values[j] != nullptr) {
                    std::memcpy(p, layout.values[j] + first * layout.widths[j], length);
                } else {
                    std::memset(p, 0, length);
                }
                p += length;
            }
        }
    }
    return {};
}

}  // namespace brevla::ops

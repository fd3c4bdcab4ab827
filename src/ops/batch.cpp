// Batches of columns: checks made before anything is written, then events assembled one at a time
// into one reused buffer.
#include "ops/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "error/interrupt.hpp"
#include "event/build.hpp"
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

Status append_batch(Writer& writer, const CheckedBatch& batch, const BatchOptions& options,
                    ChainEventIter* source) {
    std::vector<BankBuilder> builders;
    builders.reserve(batch.banks.size());
    for (const CheckedBank& bank : batch.banks)
        builders.emplace_back(*bank.schema);
    ByteBuffer event;
    for (uint64_t i = 0; i < batch.events; ++i) {
        if (interrupted()) return fail(err::Interrupted{});
        event.assign(kEventHeaderSize, 0);
        uint32_t tag = 0;
        if (source != nullptr) {
            BREVLA_ASSIGN_OR_RETURN(std::optional<OwnedEvent> copied, source->next());
            if (!copied) {
                return fail(err::CorruptRecord{
                    0, "source exhausted before all decorate events were written"});
            }
            BREVLA_ASSIGN_OR_RETURN(const Bytes bytes, copied->bytes());
            tag = copied->tag();
            if (bytes.size() > kEventHeaderSize)
                append_bytes(event, bytes.subspan(kEventHeaderSize));
        }
        if (options.tags) tag = (*options.tags)[i];
        for (size_t b = 0; b < batch.banks.size(); ++b) {
            const CheckedBank& bank = batch.banks[b];
            const auto first = static_cast<uint64_t>(bank.offsets[i]);
            const auto rows = static_cast<uint32_t>(bank.offsets[i + 1] - bank.offsets[i]);
            if (rows == 0 && options.skip_empty) continue;
            BankBuilder& builder = builders[b];
            builder.reset();
            builder.push_rows(rows);
            for (const auto& [index, values] : bank.columns) {
                const uint64_t width = bank.schema->entry(index).width();
                BREVLA_TRY(builder.set_column(index, values.subspan(first * width, rows * width)));
            }
            BREVLA_TRY(builder.finish_into(event));
        }
        write_u32_at(event, 0, kEventMagic);
        write_u32_at(event, 4, static_cast<uint32_t>(event.size()));
        write_u32_at(event, 8, tag);
        BREVLA_TRY(writer.append_raw(event));
    }
    return {};
}

}  // namespace brevla::ops

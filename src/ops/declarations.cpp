// Item numbering and identity checks of declared schemas.
#include "ops/declarations.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brevla::ops {

namespace {

uint8_t after(uint8_t item) {
    return item == 255 ? 255 : static_cast<uint8_t>(item + 1);
}

}  // namespace

Declarations::Declarations(const Dict& source) : dictionary_(source) {
    uint8_t largest = 0;
    for (const Schema& schema : dictionary_) {
        largest = std::max(largest, schema.item());
        source_keys_.insert(schema.key());
    }
    next_item_ = dictionary_.empty() ? 1 : after(largest);
}

bool Declarations::from_source(std::string_view name) const {
    const Schema* schema = dictionary_.get(name);
    return schema != nullptr && source_keys_.contains(schema->key());
}

Status Declarations::declare(std::string_view name, uint16_t group, std::optional<uint8_t> item,
                             std::span<const ColumnDeclaration> columns) {
    uint8_t assigned = next_item_;
    if (item) {
        assigned = *item;
        if (assigned >= next_item_) next_item_ = after(assigned);
    } else {
        next_item_ = after(next_item_);
    }
    BREVLA_TRY(check_bank_name(name));
    BREVLA_ASSIGN_OR_RETURN(const std::vector<ColumnSpec> specs, declared_columns(name, columns));
    // A dictionary giving one (group, item) to two banks cannot be read back, and a source's bank
    // given another identity would leave its copied data without a schema.
    if (from_source(name)) {
        return fail(err::InvalidArgument{fmt::format(
            "bank {} is a bank of the source; decorate adds banks the source does not hold",
            quote_text(name))});
    }
    // A second declaration that differs would silently change what the first one's caller
    // writes; the same one again is harmless.
    if (const Schema* declared = dictionary_.get(name); declared != nullptr) {
        const Schema again =
            Schema::from_columns(std::string(name), group, item.value_or(declared->item()), specs);
        if (again == *declared) return {};
        return fail(err::InvalidArgument{fmt::format(
            "bank {} is declared already, as ({}, {}) with other columns or another (group, "
            "item); a bank is declared once",
            quote_text(name), declared->group(), declared->item())});
    }
    if (const Schema* holder = dictionary_.find(group, assigned);
        holder != nullptr && holder->name() != name) {
        return fail(err::InvalidArgument{
            fmt::format("bank {} would share (group, item) ({}, {}) with bank {}; every bank "
                        "needs its own",
                        quote_text(name), group, assigned, quote_text(holder->name()))});
    }
    BREVLA_TRY(
        dictionary_.try_add(Schema::from_columns(std::string(name), group, assigned, specs)));
    return {};
}

}  // namespace brevla::ops

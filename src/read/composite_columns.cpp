// Walking a chain's events for one composite bank and converting its fields to column types.
#include "read/composite_columns.hpp"

#include <cstring>

#include "event/composite.hpp"
#include "read/chain.hpp"

namespace brevla {

namespace {

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// An integer field's value, sign-extended; none for a floating-point field.
std::optional<int64_t> integer_value(DataType type, const uint8_t* p) {
    switch (type) {
        case DataType::Byte:
            return load<int8_t>(p);
        case DataType::Short:
            return load<int16_t>(p);
        case DataType::Int:
            return load<int32_t>(p);
        case DataType::Long:
            return load<int64_t>(p);
        case DataType::Float:
        case DataType::Double:
            return std::nullopt;
    }
    return std::nullopt;
}

double numeric_value(DataType type, const uint8_t* p) {
    if (type == DataType::Float) return load<float>(p);
    if (type == DataType::Double) return load<double>(p);
    return static_cast<double>(*integer_value(type, p));
}

template <typename T>
void put(RawBuffer& out, T v) {
    append_le(out, v);
}

// Appends one value of a field of type `field` stored at `p`, with `room` bytes of row data from
// `p` on, to a column of another type; a missing field (null `p`) gives 0.
void append_converted(ColumnData& column, DataType field, const uint8_t* p, size_t room) {
    RawBuffer& out = column.bytes;
    if (p == nullptr) {
        out.resize(out.size() + type_width(column.type), 0);
        return;
    }
    switch (column.type) {
        case DataType::Byte:
            put(out, load<int8_t>(p));
            return;
        case DataType::Short:
            put(out, room >= 2 ? load<int16_t>(p) : int16_t{0});
            return;
        case DataType::Int: {
            const auto v = integer_value(field, p);
            put(out, v && field != DataType::Long ? static_cast<int32_t>(*v) : int32_t{0});
            return;
        }
        case DataType::Long:
            put(out, integer_value(field, p).value_or(0));
            return;
        case DataType::Float:
            put(out, static_cast<float>(numeric_value(field, p)));
            return;
        case DataType::Double:
            put(out, numeric_value(field, p));
            return;
    }
}

}  // namespace

Result<CompositeColumns> composite_columns(const Chain& chain, CompositeBank bank,
                                           std::optional<uint64_t> start,
                                           std::optional<uint64_t> stop) {
    CompositeColumns result;
    result.row_offsets.push_back(0);
    bool typed = false;
    ChainEventIter iter = chain.events();
    for (uint64_t position = 0;; ++position) {
        auto item = iter.next();
        if (item && !*item) break;
        if (stop && position >= *stop) break;
        // An error before the range is returned too: iteration ends after it, so dropping it
        // would pass off the events read so far as the whole range.
        if (!item) return fail(std::move(item).error());
        if (start && position < *start) continue;
        const OwnedEvent& event = **item;

        std::optional<BankId> id;
        if (const auto* name = std::get_if<std::string_view>(&bank)) {
            if (const Schema* schema = event.dictionary().get(*name))
                id = BankId{schema->group(), schema->item()};
        } else {
            id = std::get<BankId>(bank);
        }
        std::optional<CompositeView> composite;
        if (id) {
            BREVLA_ASSIGN_OR_RETURN(const Bytes bytes, event.bytes());
            composite = composite_by_id(bytes, id->group, id->item);
        }
        const uint32_t rows = composite ? composite->rows : 0;
        if (composite && !typed) {
            for (const CompositeField& field : composite->format.fields)
                result.columns.push_back({field.type, {}});
            typed = true;
        }
        for (size_t k = 0; rows != 0 && k < result.columns.size(); ++k) {
            ColumnData& column = result.columns[k];
            const CompositeField* field =
                k < composite->format.fields.size() ? &composite->format.fields[k] : nullptr;
            for (uint32_t r = 0; r < rows; ++r) {
                const size_t at = size_t{r} * composite->row_size() + (field ? field->offset : 0);
                const uint8_t* p = field ? composite->data.data() + at : nullptr;
                if (field && field->type == column.type) {
                    append_bytes(column.bytes, Bytes(p, type_width(field->type)));
                } else {
                    append_converted(column, field ? field->type : column.type, p,
                                     composite->data.size() - at);
                }
            }
        }
        result.row_offsets.push_back(result.row_offsets.back() + rows);
    }
    return result;
}

}  // namespace brevla

// Bank building: column checks, row storage and the finished structure.
#include "support/bank_builder.hpp"

#include <cstring>

#include "event/event.hpp"

namespace brevla {

// Only a pointer to the schema is kept, so the schema must outlive the builder.
BankBuilder::BankBuilder(const Schema& schema) : schema_(&schema) {}

void BankBuilder::push_rows(uint32_t n) {
    if (n == 0) return;
    const uint32_t before = rows_;
    // rows_ grows even when the bank becomes oversized, so check_size later reports the full
    // requested size.
    rows_ += n;
    // A bank past the structure size limit can only be refused: its data is never held.
    if (oversized()) return;
    // data_ stores each column's values for all rows contiguously, one column after another. It is
    // grown before the moves so they have room.
    data_.resize(uint64_t{rows_} * schema_->row_size(), 0);
    // Every column starts further on with more rows: move them, last first, and zero the rows
    // they gain.
    for (size_t j = schema_->column_count(); j-- > 0;) {
        const SchemaEntry& entry = schema_->entry(j);
        const uint64_t held = uint64_t{before} * entry.width();
        uint8_t* to = data_.data() + column_start(static_cast<uint16_t>(j));
        // memmove, because a column's old and new ranges can overlap.
        if (held != 0) std::memmove(to, data_.data() + uint64_t{before} * entry.offset, held);
        std::memset(to + held, 0, uint64_t{n} * entry.width());
    }
}

Result<uint16_t> BankBuilder::check_col(std::string_view column, DataType type) const {
    BREVLA_ASSIGN_OR_RETURN(const uint16_t index, schema_->require_column(column));
    const SchemaEntry& entry = schema_->entry(index);
    if (entry.type != type) {
        return fail(err::TypeMismatch{schema_->name(), std::string(column), type_name(type),
                                      type_name(entry.type)});
    }
    return index;
}

Result<uint16_t> BankBuilder::check_col_scalar(std::string_view column, DataType type) const {
    BREVLA_ASSIGN_OR_RETURN(const uint16_t index, check_col(column, type));
    BREVLA_TRY(check_count(index, 1));
    return index;
}

Status BankBuilder::check_row(uint32_t row) const {
    if (row >= rows_) {
        return fail(
            err::InvalidUsage{"BankBuilder: row index out of range (call push_rows first)"});
    }
    return {};
}

Status BankBuilder::check_count(uint16_t index, size_t count) const {
    const SchemaEntry& entry = schema_->entry(index);
    if (count != entry.count) {
        return fail(err::ColumnLengthMismatch{schema_->name(), entry.name, entry.count,
                                              static_cast<uint32_t>(count)});
    }
    return {};
}

Status BankBuilder::write_row(uint32_t row, uint16_t index, const void* values, size_t count) {
    BREVLA_TRY(check_row(row));
    BREVLA_TRY(check_size());
    const SchemaEntry& entry = schema_->entry(index);
    std::memcpy(data_.data() + column_start(index) + uint64_t{row} * entry.width(), values,
                count * type_width(entry.type));
    return {};
}

Status BankBuilder::set_column(uint16_t index, Bytes values) {
    BREVLA_TRY(check_size());
    // The values must cover exactly rows times the column's width in bytes: no more, no fewer.
    if (values.size() != uint64_t{rows_} * schema_->entry(index).width()) {
        return fail(err::InvalidUsage{"BankBuilder: column values do not cover its rows"});
    }
    if (!values.empty())
        std::memcpy(data_.data() + column_start(index), values.data(), values.size());
    return {};
}

bool BankBuilder::oversized() const {
    // The product is taken in 64 bits so that a large row count cannot wrap below the limit.
    return uint64_t{rows_} * schema_->row_size() > kMaxDataSize;
}

Status BankBuilder::check_size() const {
    if (oversized()) {
        return fail(err::BankTooLarge{schema_->name(), uint64_t{rows_} * schema_->row_size(),
                                      kMaxDataSize});
    }
    return {};
}

Status BankBuilder::finish_into(ByteBuffer& out) const {
    BREVLA_TRY(check_size());
    const uint64_t size = data_.size();
    // The header is the group as 16 bits, the item and the structure type as one byte each, and
    // the data size as 32 bits, followed by the column data.
    append_u16(out, schema_->group());
    out.push_back(schema_->item());
    out.push_back(kBankStructureType);
    append_u32(out, static_cast<uint32_t>(size));
    append_bytes(out, data_);
    return {};
}

}  // namespace brevla

// `BankBuilder`, the tests' model of a bank: one bank of one event built from typed column values,
// checked against its schema, as batches of columns are laid out.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla {

// Holds the bank's data as it is stored: column-major, column j's rows × width bytes starting at
// rows × its offset in the row, little-endian; finishing puts the structure header in front.
// Values that are not set stay zero. A failed check leaves the data as it was.
class BankBuilder {
  public:
    // `schema` must outlive the builder.
    explicit BankBuilder(const Schema& schema);
    explicit BankBuilder(const Schema&& schema) = delete;

    uint32_t rows() const { return rows_; }

    // Appends `n` rows of zero bytes to every column.
    void push_rows(uint32_t n);
    // Back to no rows, keeping the buffer for the next bank.
    void reset() {
        rows_ = 0;
        data_.clear();
    }

    // The column's index, after checking its name and element type.
    Result<uint16_t> check_col(std::string_view column, DataType type) const;
    // As `check_col`, and the column must hold one value per row.
    Result<uint16_t> check_col_scalar(std::string_view column, DataType type) const;

    // Sets one value of a scalar column.
    template <typename T>
    Status set(uint32_t row, std::string_view column, T value) {
        BREVLA_ASSIGN_OR_RETURN(const uint16_t index, check_col_scalar(column, type_of<T>()));
        return write_row(row, index, &value, 1);
    }

    // Sets the values of one row of a column, as many as its per-row count.
    template <typename T>
    Status set_array(uint32_t row, std::string_view column, std::span<const T> values) {
        BREVLA_ASSIGN_OR_RETURN(const uint16_t index, check_col(column, type_of<T>()));
        BREVLA_TRY(check_row(row));
        BREVLA_TRY(check_count(index, values.size()));
        return write_row(row, index, values.data(), values.size());
    }

    // Sets every row of column `index` at once from `values`, which holds exactly rows × the
    // column's width bytes of its type; for callers that checked the column for a whole batch.
    Status set_column(uint16_t index, Bytes values);

    // Appends the finished bank (structure header and data) to `out`; `BankTooLarge` when its data
    // would not fit the 24-bit size field.
    Status finish_into(ByteBuffer& out) const;

  private:
    template <typename T>
    static constexpr DataType type_of() {
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
        if constexpr (std::is_same_v<T, float>) return DataType::Float;
        if constexpr (std::is_same_v<T, double>) return DataType::Double;
        if constexpr (sizeof(T) == 1) return DataType::Byte;
        if constexpr (sizeof(T) == 2) return DataType::Short;
        if constexpr (sizeof(T) == 4) return DataType::Int;
        return DataType::Long;
    }

    // Whether the data would not fit the 24-bit size field, and the error that says so.
    bool oversized() const;
    Status check_size() const;
    Status check_row(uint32_t row) const;
    Status check_count(uint16_t index, size_t count) const;
    Status write_row(uint32_t row, uint16_t index, const void* values, size_t count);

    // Where column `index` starts in the data.
    uint64_t column_start(uint16_t index) const {
        return uint64_t{rows_} * schema_->entry(index).offset;
    }

    const Schema* schema_;
    uint32_t rows_ = 0;
    ByteBuffer data_;
};

}  // namespace brevla

// Cutting a bank's data into its columns by the bank's schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes/bytes.hpp"
#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla {

// The data of one bank seen through its schema. Bank data is column-major: with R rows, column k
// occupies [R × offset(k), R × (offset(k) + width(k))), each row's elements consecutive.
class BankView {
  public:
    // Fails with `CorruptRecord` (offset 0) when the data is not a whole number of rows; a schema
    // whose row size is 0 gives 0 rows. `data` is one structure's data or one by-bank slice, so
    // under 4 GiB. `schema` must outlive the view.
    static Result<BankView> make(const Schema& schema, Bytes data);
    static Result<BankView> make(const Schema&& schema, Bytes data) = delete;

    uint32_t rows() const { return rows_; }
    size_t column_count() const { return columns_.size(); }

    // Column k's run of rows × width bytes; empty for a column the view does not have.
    Bytes column(size_t k) const;

  private:
    BankView(std::span<const SchemaEntry> columns, Bytes data, uint32_t rows)
        : columns_(columns), data_(data), rows_(rows) {}

    std::span<const SchemaEntry> columns_;
    Bytes data_;
    uint32_t rows_;
};

}  // namespace brevla

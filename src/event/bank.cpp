// Row count and column runs of bank data.
#include "event/bank.hpp"

namespace brevla {

Result<BankView> BankView::make(const Schema& schema, Bytes data) {
    const uint32_t row_size = schema.row_size();
    if (row_size == 0) return BankView(schema.entries(), data, 0);
    if (data.size() % row_size != 0) {
        return fail(err::CorruptRecord{0, "bank data size is not a multiple of row size"});
    }
    // Structure data and by-bank slices are under 4 GiB, so the count fits.
    return BankView(schema.entries(), data, static_cast<uint32_t>(data.size() / row_size));
}

Bytes BankView::column(size_t k) const {
    if (k >= columns_.size()) return {};
    const SchemaEntry& entry = columns_[k];
    // Only a schema whose sizes saturated can place a run past the data; it has no bytes to show.
    // Both checks avoid forming rows × width, which could exceed 64 bits for such a schema.
    const uint64_t begin = uint64_t{rows_} * entry.offset;
    if (begin > data_.size()) return {};
    const uint64_t width = entry.width();
    if (width != 0 && rows_ > (data_.size() - begin) / width) return {};
    return data_.subspan(begin, rows_ * width);
}

}  // namespace brevla

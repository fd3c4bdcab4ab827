// Two passes over blocks of events: the first counts each block's linked rows, so that the second
// knows where each block writes and fills the index arrays of every block at once. Within an
// event, a counting sort by index keeps each target's rows in row order.
#include "ops/link_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bytes/huge_pages.hpp"
#include "event/event.hpp"
#include "read/parallel.hpp"

namespace brevla::ops {

namespace {

// Events per task: enough rows to outweigh a task's cost, few enough to share out.
constexpr size_t kBlockEvents = 8192;

struct Scratch {
    std::vector<int64_t> cursor;  // per target row of one event: where its next row goes
};

// The int64 values of a buffer sized for `count` of them, not yet written.
int64_t* int64s(RawBuffer& buffer, size_t count) {
    buffer.resize(count * sizeof(int64_t));
    advise_huge_pages(buffer.data(), buffer.size());
    return reinterpret_cast<int64_t*>(buffer.data());
}

Status check_offsets(std::span<const int64_t> offsets, std::string_view what) {
    if (offsets.empty() || offsets.front() != 0) {
        return fail(err::InvalidArgument{
            fmt::format("{} row offsets must start at 0 (events + 1 values)", what)});
    }
    if (std::adjacent_find(offsets.begin(), offsets.end(), std::greater<>{}) != offsets.end()) {
        return fail(err::InvalidArgument{fmt::format("{} row offsets decrease", what)});
    }
    // A bank's rows in one event take at least a byte each of its at most kMaxDataSize bytes;
    // offsets past that name no bank, and the arrays they would size could not be made.
    const auto wide = std::adjacent_find(offsets.begin(), offsets.end(), [](int64_t a, int64_t b) {
        return b - a > int64_t{kMaxDataSize};
    });
    if (wide != offsets.end()) {
        return fail(err::InvalidArgument{fmt::format(
            "{} row offsets give event {} {} rows, more than a bank holds in one event ({})", what,
            wide - offsets.begin(), wide[1] - wide[0], kMaxDataSize)});
    }
    return {};
}

template <typename T>
int64_t index_at(const uint8_t* values, int64_t row) {
    return static_cast<int64_t>(load_le<T>(values + static_cast<size_t>(row) * sizeof(T)));
}

template <typename T>
Result<LinkedRows> link_typed(std::span<const int64_t> offsets, const uint8_t* index,
                              std::span<const int64_t> targets, LinkParts parts, uint64_t threads) {
    const size_t events = offsets.size() - 1;
    const size_t blocks = (events + kBlockEvents - 1) / kBlockEvents;
    auto block_events = [&](size_t b) {
        return std::pair{b * kBlockEvents, std::min(events, (b + 1) * kBlockEvents)};
    };
    auto linked = [&](int64_t value, int64_t event_targets) {
        return value >= 0 && value < event_targets;
    };

    // Plain pointers, read once: the loops' stores of int64 values could otherwise alias the
    // spans' sizes, and the compiler would reload them for every row.
    const int64_t* row_offsets = offsets.data();
    const int64_t* target_offsets = targets.data();

    // Linked rows per block, so that each block knows where its rows go.
    auto count_block = [&](size_t b, Scratch&) -> Result<int64_t> {
        auto [first, last] = block_events(b);
        int64_t count = 0;
        for (size_t e = first; e < last; ++e) {
            const int64_t event_targets = target_offsets[e + 1] - target_offsets[e];
            const int64_t end = row_offsets[e + 1];
            for (int64_t row = row_offsets[e]; row < end; ++row)
                count += linked(index_at<T>(index, row), event_targets);
        }
        return count;
    };
    BREVLA_ASSIGN_OR_RETURN(std::vector<int64_t> counts,
                            (parallel_map<int64_t, Scratch>(blocks, threads, count_block)));
    std::vector<int64_t> starts(blocks + 1, 0);
    for (size_t b = 0; b < blocks; ++b)
        starts[b + 1] = starts[b] + counts[b];
    const int64_t total = starts[blocks];
    const auto rows = static_cast<size_t>(offsets.back());
    const auto target_rows = static_cast<size_t>(targets.back());

    LinkedRows out;
    out.unlinked = rows - static_cast<uint64_t>(total);
    int64_t* forward_offsets = nullptr;
    int64_t* forward_rows = nullptr;
    int64_t* reverse_offsets = nullptr;
    int64_t* reverse_rows = nullptr;
    if (parts.forward) {
        forward_offsets = int64s(out.forward_offsets, target_rows + 1);
        forward_rows = int64s(out.forward_rows, static_cast<size_t>(total));
        forward_offsets[target_rows] = total;
    }
    if (parts.reverse) {
        reverse_offsets = int64s(out.reverse_offsets, rows + 1);
        reverse_rows = int64s(out.reverse_rows, static_cast<size_t>(total));
        reverse_offsets[rows] = total;
    }
    auto fill_block = [&](size_t b, Scratch& scratch) -> Result<bool> {
        auto [first, last] = block_events(b);
        int64_t forward_at = starts[b];
        int64_t reverse_at = starts[b];
        for (size_t e = first; e < last; ++e) {
            const int64_t target_first = target_offsets[e];
            const int64_t event_targets = target_offsets[e + 1] - target_first;
            const int64_t begin = row_offsets[e];
            const int64_t end = row_offsets[e + 1];
            if (forward_offsets != nullptr) {
                // Counts per target row, then their running sums: the cursors.
                if (scratch.cursor.size() < static_cast<size_t>(event_targets)) {
                    scratch.cursor.resize(static_cast<size_t>(event_targets));
                }
                int64_t* cursor = scratch.cursor.data();
                std::fill_n(cursor, event_targets, 0);
                for (int64_t row = begin; row < end; ++row) {
                    const int64_t value = index_at<T>(index, row);
                    if (linked(value, event_targets)) ++cursor[value];
                }
                for (int64_t t = 0; t < event_targets; ++t) {
                    const int64_t count = cursor[t];
                    forward_offsets[target_first + t] = forward_at;
                    cursor[t] = forward_at;
                    forward_at += count;
                }
                for (int64_t row = begin; row < end; ++row) {
                    const int64_t value = index_at<T>(index, row);
                    if (linked(value, event_targets)) forward_rows[cursor[value]++] = row;
                }
            }
            if (reverse_offsets != nullptr) {
                for (int64_t row = begin; row < end; ++row) {
                    const int64_t value = index_at<T>(index, row);
                    reverse_offsets[row] = reverse_at;
                    if (linked(value, event_targets)) {
                        reverse_rows[reverse_at++] = target_first + value;
                    }
                }
            }
        }
        return true;
    };
    BREVLA_TRY((parallel_map<bool, Scratch>(blocks, threads, fill_block)));
    return out;
}

}  // namespace

Result<LinkedRows> link_rows(std::span<const int64_t> offsets, const IndexColumn& index,
                             std::span<const int64_t> target_offsets, LinkParts parts,
                             uint64_t threads) {
    BREVLA_TRY(check_offsets(offsets, index.bank));
    BREVLA_TRY(check_offsets(target_offsets, "target"));
    if (target_offsets.size() != offsets.size()) {
        return fail(err::InvalidArgument{fmt::format(
            "{} has row offsets for {} events, its target for {}; a link joins the same events",
            index.bank, offsets.size() - 1, target_offsets.size() - 1)});
    }
    const uint32_t width = type_width(index.type);
    if (index.values.size() % width != 0 ||
        index.values.size() / width != static_cast<uint64_t>(offsets.back())) {
        return fail(err::InvalidArgument{fmt::format("{} column {} holds {} values for {} rows",
                                                     index.bank, index.column,
                                                     index.values.size() / width, offsets.back())});
    }
    const uint8_t* values = index.values.data();
    switch (index.type) {
        case DataType::Byte:
            return link_typed<int8_t>(offsets, values, target_offsets, parts, threads);
        case DataType::Short:
            return link_typed<int16_t>(offsets, values, target_offsets, parts, threads);
        case DataType::Int:
            return link_typed<int32_t>(offsets, values, target_offsets, parts, threads);
        case DataType::Long:
            return link_typed<int64_t>(offsets, values, target_offsets, parts, threads);
        case DataType::Float:
        case DataType::Double:
            break;
    }
    return fail(
        err::TypeMismatch{index.bank, index.column, "an integer index", type_name(index.type)});
}

}  // namespace brevla::ops

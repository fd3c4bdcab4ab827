// `link_rows`: the caller's arrays copied, the core's linking run on the copies without the lock,
// its index arrays handed to NumPy as they are.
#include "lib/link.hpp"

#include <optional>

#include "error/exceptions.hpp"
#include "lib/args.hpp"
#include "lib/numpy.hpp"
#include "lib/ref.hpp"
#include "ops/link_rows.hpp"

namespace brevla::py {

// Worked example: target_offsets [0, 3, 5] gives event 0 target rows 0 to 2 and event 1 target
// rows 3 and 4. An index of 1 in event 1 names target row 4, while an index of 2 in event 1 is
// past its two rows and is counted as unlinked.
const char kLinkRowsDoc[] =
    "link_rows(offsets, index, target_offsets, bank='bank', column='index', forward=True, "
    "reverse=True, threads=0)\n--\n\n"
    "Links the rows of a bank to the rows of a target bank over the same events: `offsets` and "
    "`target_offsets` are the two banks' int64 row offsets (events + 1, from 0), `index` the "
    "linking bank's integer index column, whose value counts from its event's first target row. "
    "Returns (forward_offsets, forward_rows, reverse_offsets, reverse_rows, unlinked): per target "
    "row the linking rows that name it, in row order; per linking row the target row it names, "
    "if any; and the count of rows whose index is negative or past their event's target rows. "
    "A direction not asked for is None. `bank` and `column` name the index in messages.";

namespace {

// The arrays are copied before they are checked: rows counted in one pass and placed in the next
// must agree, whatever another thread does to the caller's arrays.
std::optional<RawBuffer> offsets_copy(PyObject* obj, const char* name) {
    // fit_offsets accepts only a 1-D int64 array that is contiguous and aligned. Otherwise
    // fitted_bytes sets a TypeError naming the argument.
    const auto bytes = fitted_bytes(fit_offsets(obj), obj, name, "a 1-D int64 NumPy array");
    if (!bytes) return std::nullopt;
    return copy_of(*bytes);
}

PyObject* int64_array_or_none(RawBuffer&& values, bool wanted) {
    // A direction that was not asked for drops its vector and gives None.
    if (!wanted) Py_RETURN_NONE;
    return array_from(std::move(values), DataType::Long);
}

// (forward_offsets, forward_rows, reverse_offsets, reverse_rows, unlinked).
PyObject* linked_tuple(ops::LinkedRows&& linked, const ops::LinkParts& parts) {
    // Each Ref frees the arrays already made if a later one fails. Py_BuildValue's "O" takes its
    // own references, so the Refs drop theirs when they go out of scope.
    Ref forward_offsets(int64_array_or_none(std::move(linked.forward_offsets), parts.forward));
    if (!forward_offsets) return nullptr;
    Ref forward_rows(int64_array_or_none(std::move(linked.forward_rows), parts.forward));
    if (!forward_rows) return nullptr;
    Ref reverse_offsets(int64_array_or_none(std::move(linked.reverse_offsets), parts.reverse));
    if (!reverse_offsets) return nullptr;
    Ref reverse_rows(int64_array_or_none(std::move(linked.reverse_rows), parts.reverse));
    if (!reverse_rows) return nullptr;
    return Py_BuildValue("(OOOOK)", forward_offsets.get(), forward_rows.get(),
                         reverse_offsets.get(), reverse_rows.get(),
                         static_cast<unsigned long long>(linked.unlinked));
}

}  // namespace

PyObject* module_link_rows(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"offsets", "index",   "target_offsets", "bank", "column",
                                     "forward", "reverse", "threads",        nullptr};
    PyObject* offsets_obj = nullptr;
    PyObject* index_obj = nullptr;
    PyObject* targets_obj = nullptr;
    PyObject* bank_obj = nullptr;
    PyObject* column_obj = nullptr;
    // These are borrowed defaults, read by to_bool only when the caller passes nothing.
    PyObject* forward_obj = Py_True;
    PyObject* reverse_obj = Py_True;
    PyObject* threads_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOO:link_rows",
                                     const_cast<char**>(keywords), &offsets_obj, &index_obj,
                                     &targets_obj, &bank_obj, &column_obj, &forward_obj,
                                     &reverse_obj, &threads_obj)) {
        return nullptr;
    }
    auto offsets = offsets_copy(offsets_obj, "offsets");
    if (!offsets) return nullptr;
    auto targets = offsets_copy(targets_obj, "target_offsets");
    if (!targets) return nullptr;
    // When bank or column is omitted, its pointer stays null and the second default, "bank" or
    // "index", names it in messages.
    auto bank = to_string_or(bank_obj, "bank", "bank");
    if (!bank) return nullptr;
    auto column = to_string_or(column_obj, "column", "index");
    if (!column) return nullptr;
    DataType type{};
    // fit_column sets type to the first column type whose dtype matches. An array of that dtype
    // that is not contiguous or aligned still stops the search and is refused here.
    const auto index_values = fitted_bytes(fit_column(index_obj, type), index_obj, "index",
                                           "a 1-D NumPy array of a column type");
    if (!index_values) return nullptr;
    auto forward = to_bool(forward_obj, "forward");
    if (!forward) return nullptr;
    auto reverse = to_bool(reverse_obj, "reverse");
    if (!reverse) return nullptr;
    auto threads = to_threads(threads_obj);
    if (!threads) return nullptr;

    // The index is copied too, so the link runs only on copies and the caller's arrays cannot
    // change what was checked.
    const RawBuffer index_copy = copy_of(*index_values);
    const ops::IndexColumn index{std::move(*bank), std::move(*column), type, index_copy};
    const ops::LinkParts parts{*forward, *reverse};
    auto linked = interruptible([&] {
        // The offsets copies are read as int64 spans. The parts tell the core which directions to
        // build.
        return ops::link_rows(int64s_of(*offsets), index, int64s_of(*targets), parts, *threads);
    });
    if (!linked) return raise(std::move(linked).error());
    // The same parts decide which directions become None in the tuple.
    return linked_tuple(*std::move(linked), parts);
}

}  // namespace brevla::py

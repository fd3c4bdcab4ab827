"""Awkward and NumPy forms of what the native readers return, built over their buffers without
copying a value."""
import awkward as ak


def bank_layout(offsets, columns):
    """The layout of one bank: a list per event (the bank's offsets) of records, one field per
    column; an array column (inner length N > 1) is a regular dimension of N."""
    rows = int(offsets[-1]) if len(offsets) else 0
    contents = []
    for _, values, inner in columns:
        content = ak.contents.NumpyArray(values)
        if inner != 1:
            content = ak.contents.RegularArray(content, inner, zeros_length=rows)
        contents.append(content)
    records = ak.contents.RecordArray(contents, [name for name, _, _ in columns], length=rows)
    return ak.contents.ListOffsetArray(ak.index.Index64(offsets), records)


def bank_numpy(offsets, columns):
    """(offsets, {column: values}); an array column is shaped (rows, N), a view of the flat
    values."""
    out = {}
    for name, values, inner in columns:
        out[name] = values.reshape(-1, inner) if inner != 1 else values
    return offsets, out


def banks_to_library(result, library, events):
    """The result of read_columns or read_columns_at, one entry per bank, in the library asked:
    "ak" gives one record array with a field per bank, "np" a dict bank -> (offsets, columns)."""
    if library == "np":
        return {bank: bank_numpy(offsets, columns) for bank, offsets, columns in result}
    layouts = [bank_layout(offsets, columns) for _, offsets, columns in result]
    return ak.Array(ak.contents.RecordArray(layouts, [bank for bank, _, _ in result],
                                            length=events))


def composite_to_library(offsets, fields, library):
    """composite_columns' result: records with fields f0, f1, ... per event."""
    columns = [(f"f{i}", values, 1) for i, (_, values) in enumerate(fields)]
    if library == "np":
        return bank_numpy(offsets, columns)
    return ak.Array(bank_layout(offsets, columns))


def check_library(library):
    if library not in ("ak", "np"):
        raise ValueError(f'library must be "ak" or "np", not {library!r}')


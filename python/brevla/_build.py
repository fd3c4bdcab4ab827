"""Awkward, NumPy and pandas forms of what the native readers return: Awkward and NumPy built
over their buffers without copying a value."""
import awkward as ak
import numpy as np

from . import _extras

LIBRARIES = ("ak", "np", "pd")
# The expression and field of each event's tag word; read results carry it as a bank of one row
# per event, shown as a plain column.
TAG = "@tag"


# The attribute of Awkward results that holds each bank's (group, item), so that writing a bank
# read from a file keeps its identity; Awkward carries attributes through slices and fields.
BANK_IDS = "hipo_bank_ids"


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


def bank_pandas(offsets, columns, entries):
    """A DataFrame of one bank's rows, indexed by (entry, subentry) as uproot indexes jagged
    branches; an array column is one column per component, "name[0]", "name[1]", ..."""
    pd = _pandas()
    counts = np.diff(offsets)
    subentry = np.arange(offsets[-1]) - np.repeat(offsets[:-1], counts)
    index = pd.MultiIndex.from_arrays([np.repeat(entries, counts), subentry],
                                      names=["entry", "subentry"])
    data = {}
    for name, values, inner in columns:
        if inner == 1:
            data[name] = values
        else:
            for k, component in enumerate(values.reshape(-1, inner).T):
                data[f"{name}[{k}]"] = component
    return pd.DataFrame(data, index=index)


def banks_to_library(result, library, events, entries=None, ids=None):
    """The result of read_columns or read_columns_at, one entry per bank, in the library asked:
    "ak" gives one record array with a field per bank, "np" a dict bank -> (offsets, columns),
    "pd" a dict bank -> DataFrame whose index counts `entries` (0.. by default). `ids`, bank ->
    (group, item), is kept in the Awkward result's attributes (`BANK_IDS`)."""
    if library == "np":
        return {bank: columns[0][1] if bank == TAG else bank_numpy(offsets, columns)
                for bank, offsets, columns in result}
    if library == "pd":
        entries = np.arange(events) if entries is None else np.asarray(entries)
        return {bank: _pandas().DataFrame({TAG: columns[0][1]}, index=_pandas().Index(
                    entries, name="entry")) if bank == TAG else bank_pandas(offsets, columns,
                                                                           entries)
                for bank, offsets, columns in result}
    layouts = [ak.contents.NumpyArray(columns[0][1]) if bank == TAG
               else bank_layout(offsets, columns) for bank, offsets, columns in result]
    attrs = {BANK_IDS: {bank: ids[bank] for bank, _, _ in result if bank in ids}} if ids else None
    return ak.Array(ak.contents.RecordArray(layouts, [bank for bank, _, _ in result],
                                            length=events), attrs=attrs)


def composite_to_library(offsets, fields, library):
    """composite_columns' result: records with fields f0, f1, ... per event."""
    columns = [(f"f{i}", values, 1) for i, (_, values) in enumerate(fields)]
    if library == "np":
        return bank_numpy(offsets, columns)
    return ak.Array(bank_layout(offsets, columns))


def check_library(library, allowed=LIBRARIES):
    if library not in allowed:
        names = ", ".join(f'"{name}"' for name in allowed)
        raise ValueError(f"library must be one of {names}, not {library!r}")
    if library == "pd":
        _pandas()


def _pandas():
    _extras.require("pandas", 'library="pd"')
    import pandas
    return pandas


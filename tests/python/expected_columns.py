"""Expected columnar results: the sample files' values from their README formulas, and checks
of the shape of a columnar result."""
import numpy as np

BANKS = ("bench::event", "bench::hits", "bench::tracks")

# name: (events, does the file carry bench::event)
SAMPLE_FILES = {
    "plain_3banks.hipo": (1000, True),
    "bench_2banks_small.hipo": (2000, False),
    "user_config.hipo": (200, True),
}

DTYPES = {"B": np.int8, "S": np.int16, "I": np.int32, "L": np.int64, "F": np.float32,
          "D": np.float64}


def hits_rows(e):
    return 1 + (7 * e) % 13


def tracks_rows(e):
    return e % 4


def _bench_columns(bank, e, r):
    """Column values for rows (e, r) of one bank, as the README defines them."""
    f32 = np.float32
    if bank == "bench::hits":
        return {
            "id": (100 * e + r).astype(np.int32),
            "sector": ((e + r) % 256 - 128).astype(np.int8),
            "layer": ((31 * e + 17 * r) % 65536 - 32768).astype(np.int16),
            "energy": (0.25 * e + r).astype(f32),
            "time": 0.5 * e + 0.125 * r,
            "mask": e * 2**32 + r,
        }
    if bank == "bench::tracks":
        return {
            "pid": (e % 1000 - 500 + r).astype(np.int32),
            "charge": np.where(r % 2 == 0, -1, 1).astype(np.int8),
            "px": (r + 0.5).astype(f32),
            "py": (-0.25 * (e % 100)).astype(f32),
            "pz": (0.125 * e).astype(f32),
            "chi2": e / 8 + r,
        }
    return {
        "run": np.full(e.shape, 4242, np.int32),
        "evnum": 10**12 + e,
        "nhits": hits_rows(e).astype(np.int16),
        "ntracks": tracks_rows(e).astype(np.int8),
        "weight": (0.5 * e).astype(f32),
        "beam": 0.0625 * e,
    }


def expected_bank(bank, local, present):
    """(offsets, {column: values}) for events given by their file-local numbers.

    local: int64 array of event numbers inside their file; present: bool array, False where
    the event does not exist or its file lacks the bank (those events have 0 rows)."""
    local = np.asarray(local, np.int64)
    if bank == "bench::hits":
        rows = hits_rows(local)
    elif bank == "bench::tracks":
        rows = tracks_rows(local)
    else:
        rows = np.ones_like(local)
    rows = np.where(present, rows, 0)
    offsets = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
    e = np.repeat(local, rows)
    r = np.arange(offsets[-1], dtype=np.int64) - np.repeat(offsets[:-1], rows)
    return offsets, _bench_columns(bank, e, r)


def chain_events(files, entries):
    """Map global entries of a chain of sample files to (local numbers, per-bank presence)."""
    starts = np.cumsum([0] + [SAMPLE_FILES[f][0] for f in files])
    entries = np.asarray(entries, np.uint64)
    in_range = entries < np.uint64(starts[-1])
    g = np.where(in_range, entries, 0).astype(np.int64)
    k = np.searchsorted(starts, g, side="right") - 1
    local = g - starts[k]
    has_event = np.array([SAMPLE_FILES[f][1] for f in files])[k]
    present = {"bench::hits": in_range, "bench::tracks": in_range,
               "bench::event": in_range & has_event}
    return local, present


def assert_sample_result(result, files, entries, selection):
    """Compares a read result with the README model, value for value and dtype for dtype."""
    local, present = chain_events(files, entries)
    assert [bank for bank, _, _ in result] == [bank for bank, _ in selection]
    for (bank, offsets, columns), (_, wanted) in zip(result, selection):
        exp_offsets, exp_columns = expected_bank(bank, local, present[bank])
        assert offsets.dtype == np.int64
        np.testing.assert_array_equal(offsets, exp_offsets, err_msg=bank)
        names = wanted or list(exp_columns)
        assert [c[0] for c in columns] == names
        for name, values, inner in columns:
            assert inner == 1
            expected = exp_columns[name]
            assert values.dtype == expected.dtype, (bank, name)
            np.testing.assert_array_equal(values, expected, err_msg=f"{bank}/{name}")


def check_shape(result, typenames):
    """The shape of a result: [(bank, int64 offsets, [(column, values, inner)])]."""
    assert type(result) is list
    lengths = set()
    for entry in result:
        assert type(entry) is tuple and len(entry) == 3
        bank, offsets, columns = entry
        assert type(bank) is str and type(columns) is list
        assert isinstance(offsets, np.ndarray) and offsets.ndim == 1
        assert offsets.dtype == np.int64 and offsets[0] == 0
        assert np.all(np.diff(offsets) >= 0)
        lengths.add(len(offsets))
        for column in columns:
            assert type(column) is tuple and len(column) == 3
            name, values, inner = column
            assert type(name) is str and type(inner) is int
            assert isinstance(values, np.ndarray) and values.ndim == 1
            typename = typenames[f"{bank}/{name}"]
            base, _, count = typename.partition("[")
            assert values.dtype == np.dtype(base)
            assert inner == (int(count[:-1]) if count else 1)
            assert len(values) == offsets[-1] * inner
    assert len(lengths) <= 1


def assert_results_equal(a, b):
    assert len(a) == len(b)
    for (bank_a, off_a, cols_a), (bank_b, off_b, cols_b) in zip(a, b):
        assert bank_a == bank_b
        np.testing.assert_array_equal(off_a, off_b)
        assert [(n, i, v.dtype) for n, v, i in cols_a] == [(n, i, v.dtype) for n, v, i in cols_b]
        for (_, va, _), (_, vb, _) in zip(cols_a, cols_b):
            np.testing.assert_array_equal(va, vb)

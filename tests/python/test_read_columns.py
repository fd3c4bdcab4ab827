"""Chain.read_columns over a range: values of the real samples against the README formulas,
and the result's shape and edge cases on files built byte by byte."""
import numpy as np
import pytest

from _brevla import Chain
from expected_columns import SAMPLE_FILES, assert_sample_result, check_shape
from hipo_bytes import bank, event, hipo_file, record

U64_MAX = 2**64 - 1

RANGES = [
    pytest.param(lambda n: (None, None), id="whole"),
    pytest.param(lambda n: (5, None), id="start-only"),
    pytest.param(lambda n: (None, 5), id="stop-only"),
    pytest.param(lambda n: (17, 123), id="start-and-stop"),
    pytest.param(lambda n: (n - 3, n + 100), id="stop-past-the-end"),
    pytest.param(lambda n: (n, None), id="start-at-the-end"),
    pytest.param(lambda n: (7, 3), id="start-after-stop"),
    pytest.param(lambda n: (5, 5), id="start-equals-stop"),
]


def entries_of(start, stop, n):
    start = 0 if start is None else start
    stop = U64_MAX if stop is None else stop
    return np.arange(start, min(stop, n)) if start < stop else np.arange(0)


def range_kwargs(start, stop):
    kwargs = {}
    if start is not None:
        kwargs["entry_start"] = start
    if stop is not None:
        kwargs["entry_stop"] = stop
    return kwargs


@pytest.mark.parametrize("name", list(SAMPLE_FILES))
@pytest.mark.parametrize("bounds", RANGES)
def test_sample_columns_follow_the_readme(samples, name, bounds):
    chain = Chain(str(samples / name))
    n = SAMPLE_FILES[name][0]
    start, stop = bounds(n)
    selection = [(b, []) for b in chain.keys()]
    result = chain.read_columns(selection, **range_kwargs(start, stop))
    check_shape(result, chain.typenames())
    assert_sample_result(result, [name], entries_of(start, stop, n), selection)


def test_readme_check_figure(samples):
    ((_, offsets, [(_, energy, _)]),) = Chain(str(samples / "plain_3banks.hipo")).read_columns(
        [("bench::hits", ["energy"])])
    assert offsets[-1] == 7000 and energy.astype(np.float64).sum() == 903883.75


CHAIN = ["plain_3banks.hipo", "bench_2banks_small.hipo", "user_config.hipo",
         "plain_3banks.hipo"]


@pytest.mark.parametrize("threads", [0, 1, 2, 4])
@pytest.mark.parametrize("start, stop", [(None, None), (990, 3010), (2999, 3001)])
def test_chain_of_samples_numbers_events_globally(samples, threads, start, stop):
    # bench_2banks_small has no bench::event: its events count 0 rows for it.
    chain = Chain([str(samples / f) for f in CHAIN])
    n = sum(SAMPLE_FILES[f][0] for f in CHAIN)
    selection = [("bench::tracks", ["chi2", "pid"]), ("bench::event", []),
                 ("bench::hits", ["mask"])]
    result = chain.read_columns(selection, **range_kwargs(start, stop), threads=threads)
    assert_sample_result(result, CHAIN, entries_of(start, stop, n), selection)


def test_column_subsets_keep_selection_order(samples):
    chain = Chain(str(samples / "user_config.hipo"))
    selection = [("bench::hits", ["mask", "id", "mask"]), ("bench::tracks", ["px"]),
                 ("bench::hits", [])]
    result = chain.read_columns(selection, entry_start=10, entry_stop=20)
    assert_sample_result(result, ["user_config.hipo"], np.arange(10, 20), selection)
    np.testing.assert_array_equal(result[0][2][0][1], result[0][2][2][1])


# Built files: every type letter, an array column, a bank written twice, an empty event.
ALL_TYPES = "{t::all/10/1}{b/B,s/S,i/I,l/L,f/F,d/D}"
ARRAYS = "{t::arr/10/2}{v/F#3,k/S}"
NEVER = "{t::never/10/3}{x/I,y/D#2}"


def all_types_bank(rows):
    b, s, i, l, f, d = zip(*rows) if rows else ([],) * 6
    return bank(10, 1, [("b", b), ("h", s), ("i", i), ("q", l), ("f", f), ("d", d)])


def arrays_bank(v, k):
    return bank(10, 2, [("f", v), ("h", k)])


EXTREMES = [(-128, -32768, -2**31, -2**63, 1.5, 1e300),
            (127, 32767, 2**31 - 1, 2**63 - 1, -0.1, -2.5)]
FIRST_COPY = [(1, 2, 3, 4, 5.0, 6.0)]
SECOND_COPY = [(9, 9, 9, 9, 9.0, 9.0)] * 2
LAST = [(-1, -2, -3, -4, -5.0, -6.0)]

BUILT_EVENTS = [
    [all_types_bank(EXTREMES), arrays_bank([1, 2, 3, 4, 5, 6], [7, 8])],
    [arrays_bank([9, 10, 11], [-1]), all_types_bank(FIRST_COPY), all_types_bank(SECOND_COPY)],
    [],
    [all_types_bank(LAST)],
]


@pytest.fixture
def built(write):
    records = [record([event(s) for s in BUILT_EVENTS[:2]]),
               record([event(s) for s in BUILT_EVENTS[2:]])]
    return Chain(write("built.hipo", hipo_file(records, schemas=[ALL_TYPES, ARRAYS, NEVER])))


def all_types_columns(rows):
    cols = list(zip(*rows))
    return [(name, np.array(values, DT)) for (name, DT), values in
            zip([("b", np.int8), ("s", np.int16), ("i", np.int32), ("l", np.int64),
                 ("f", np.float32), ("d", np.float64)], cols)]


def test_every_type_letter_in_schema_order(built):
    # The bank written twice in event 1 contributes only its first occurrence.
    ((name, offsets, columns),) = built.read_columns([("t::all", [])])
    assert name == "t::all"
    np.testing.assert_array_equal(offsets, [0, 2, 3, 3, 4])
    expected = all_types_columns(EXTREMES + FIRST_COPY + LAST)
    assert [c[0] for c in columns] == [c[0] for c in expected]
    for (col, values, inner), (exp_name, exp_values) in zip(columns, expected):
        assert inner == 1 and values.dtype == exp_values.dtype, col
        np.testing.assert_array_equal(values, exp_values, err_msg=col)


def test_array_column_is_flat_with_its_inner_length(built):
    ((_, offsets, [(name, values, inner), (k_name, k, k_inner)]),) = built.read_columns(
        [("t::arr", ["v", "k"])], entry_stop=2)
    np.testing.assert_array_equal(offsets, [0, 2, 3])
    assert (name, inner, values.dtype, len(values)) == ("v", 3, np.float32, 9)
    np.testing.assert_array_equal(values, [1, 2, 3, 4, 5, 6, 9, 10, 11])
    assert (k_name, k_inner) == ("k", 1)
    np.testing.assert_array_equal(k, np.array([7, 8, -1], np.int16))
    ((_, whole, _),) = built.read_columns([("t::arr", ["v"])])
    np.testing.assert_array_equal(whole, [0, 2, 3, 3, 3])


def test_repeated_banks_and_columns_each_get_their_own_output(built):
    selection = [("t::arr", ["k"]), ("t::all", ["d"]), ("t::arr", ["k", "v", "k"])]
    result = built.read_columns(selection)
    check_shape(result, built.typenames())
    assert [(b, [c[0] for c in cols]) for b, _, cols in result] == [
        ("t::arr", ["k"]), ("t::all", ["d"]), ("t::arr", ["k", "v", "k"])]
    np.testing.assert_array_equal(result[0][1], result[2][1])
    for values in (result[2][2][0][1], result[2][2][2][1]):
        np.testing.assert_array_equal(values, result[0][2][0][1])


@pytest.mark.parametrize("kwargs, events", [
    ({}, 4),
    ({"entry_start": 1, "entry_stop": 3}, 2),
    ({"entry_start": 3, "entry_stop": 1}, 0),
    ({"entry_start": 4}, 0),
    ({"entry_stop": 0}, 0),
])
def test_bank_never_written_and_empty_ranges(built, kwargs, events):
    selection = [("t::never", []), ("t::arr", [])]
    result = built.read_columns(selection, **kwargs)
    check_shape(result, built.typenames())
    (_, never_offsets, never_cols), (_, arr_offsets, arr_cols) = result
    np.testing.assert_array_equal(never_offsets, np.zeros(events + 1))
    assert len(arr_offsets) == events + 1
    assert [(c[0], c[1].dtype, len(c[1]), c[2]) for c in never_cols] == [
        ("x", np.int32, 0, 1), ("y", np.float64, 0, 2)]
    if events == 0:
        assert [(c[1].dtype, len(c[1])) for c in arr_cols] == [(np.float32, 0), (np.int16, 0)]


@pytest.mark.parametrize("kwargs", [{}, {"entry_start": 1}, {"entry_start": 3, "entry_stop": 1},
                                    {"threads": 4}])
def test_empty_selection_returns_an_empty_list(built, kwargs):
    assert built.read_columns([], **kwargs) == []
    assert built.read_columns_at([], [0, 7]) == []

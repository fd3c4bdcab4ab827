"""Composite banks read columnarly from Python: dtypes, offsets, filtered positions, errors."""
import struct

import numpy as np
import pytest

from _brevla import Chain, CorruptFileError
from hipo_bytes import bank, composite, event, hipo_file, record

SCHEMAS = ["{app::comp/400/3}{x/I}", "{app::plain/400/4}{y/S}"]
C = "app::comp"


def bifl(*rows):
    return composite(400, 3, "bifl", b"".join(struct.pack("<bifq", *r) for r in rows))


def events():
    """Event 0: two "bifl" rows; event 1: none (a plain bank); event 2: one row; event 3: "bi"
    rows, whose missing float and long read as 0; tags alternate 0, 1."""
    return [
        event([bifl((-1, 10, 0.5, 1 << 40), (2, 20, 1.5, -7))], tag=0),
        event([bank(400, 4, [("h", [3])])], tag=1),
        event([bifl((3, 30, 2.5, 9))], tag=0),
        event([composite(400, 3, "bi", struct.pack("<bibi", 4, -5, 6, 7))], tag=1),
    ]


@pytest.fixture
def chain(write):
    return Chain(write("comp.hipo", hipo_file([record(events()[:2]), record(events()[2:])],
                                             schemas=SCHEMAS)))


def test_fields_by_position_with_numpy_dtypes(chain):
    offsets, columns = chain.composite_columns(C)
    assert offsets.dtype == np.int64 and offsets.tolist() == [0, 2, 2, 3, 5]
    assert [name for name, _ in columns] == ["int8", "int32", "float32", "int64"]
    assert [values.dtype.name for _, values in columns] == ["int8", "int32", "float32", "int64"]
    assert [values.tolist() for _, values in columns] == [
        [-1, 2, 3, 4, 6], [10, 20, 30, -5, 7], [0.5, 1.5, 2.5, 0, 0], [1 << 40, -7, 9, 0, 0]]
    assert all(values.flags.writeable and values.base is not None for _, values in columns)


def test_positions_count_the_filtered_sequence(chain):
    odd = chain.filtered(event_tag=[1])
    offsets, columns = odd.composite_columns(C, entry_start=1, entry_stop=2)
    assert offsets.tolist() == [0, 2]
    assert columns[1][1].tolist() == [-5, 7]
    offsets, columns = chain.composite_columns(C, 1)
    assert offsets.tolist() == [0, 0, 1, 3]
    assert chain.composite_columns(C, entry_stop=0)[0].tolist() == [0]
    assert chain.composite_columns(C, entry_stop=0)[1] == []
    assert chain.composite_columns(bank=C, entry_start=None, entry_stop=None)[0].tolist() == [
        0, 2, 2, 3, 5]


@pytest.mark.parametrize("name", ["app::plain", "app::nothing"])
def test_no_composite_gives_zero_rows_and_no_columns(chain, name):
    offsets, columns = chain.composite_columns(name)
    assert offsets.tolist() == [0] * 5 and columns == []


def test_java_composite_sample_is_out_of_reach_of_its_empty_dictionary(samples):
    # Its events hold a "3b2f" composite (32100, 1), but no dictionary name leads to it.
    offsets, columns = Chain(str(samples / "java_composite.hipo")).composite_columns("x")
    assert offsets.tolist() == [0, 0, 0, 0, 0] and columns == []


@pytest.mark.parametrize("args, kwargs, exc", [
    ((), {}, TypeError),
    ((b"app::comp",), {}, TypeError),
    ((C,), {"entry_start": -1}, OverflowError),
    ((C,), {"entry_stop": 2**64}, OverflowError),
    ((C,), {"entry_start": "1"}, TypeError),
    ((C,), {"threads": 1}, TypeError),
])
def test_argument_errors(chain, args, kwargs, exc):
    with pytest.raises(exc):
        chain.composite_columns(*args, **kwargs)


def test_errors_inside_and_before_the_range_are_raised(write):
    # The second record claims LZ4 for an uncompressed payload: it cannot be decoded.
    good = record(events()[:2])
    bad = record(events()[2:], code=1)
    path = write("bad.hipo", hipo_file([good, bad], schemas=SCHEMAS))
    chain = Chain(path)
    with pytest.raises(CorruptFileError) as info:
        chain.composite_columns(C)
    assert str(info.value).startswith(f'file "{path}": record at offset ')
    # Position 2 is the error. Below entry_start it still ends the walk, so it is raised rather
    # than dropped with nothing read after it.
    with pytest.raises(CorruptFileError) as below:
        chain.composite_columns(C, entry_start=3)
    assert str(below.value) == str(info.value)
    # A range that stops before the damaged record never reads it.
    assert chain.composite_columns(C, entry_stop=2)[0].tolist() == [0, 2, 2]

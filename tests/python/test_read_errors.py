"""Argument conversion and errors of the three bulk readers."""
import struct

import numpy as np
import pytest

from _brevla import BrevlaError, Chain, CorruptFileError
import brevla
from expected_columns import assert_results_equal
from hipo_bytes import bank, data_records, event, hipo_file, record, structure, unfinished

H = "bench::hits"
SEL = [(H, ["id"])]
U64 = 2**64

# (method, args, kwargs, exception, text the message must contain)
ARGUMENT_ERRORS = [
    ("read_columns", (5,), {}, TypeError, "selection"),
    ("read_columns", (H,), {}, TypeError, "selection"),
    ("read_columns", (None,), {}, TypeError, "selection"),
    ("read_columns", ({H: []},), {}, TypeError, "selection"),
    ("read_columns", ([(H,)],), {}, TypeError, "selection"),
    ("read_columns", ([(H, [], [])],), {}, TypeError, "selection"),
    ("read_columns", ([[H, []]],), {}, TypeError, "selection"),
    ("read_columns", ([(1, [])],), {}, TypeError, "selection"),
    ("read_columns", ([(H.encode(), [])],), {}, TypeError, "selection"),
    ("read_columns", ([(H, "id")],), {}, TypeError, "selection"),
    ("read_columns", ([(H, None)],), {}, TypeError, "selection"),
    ("read_columns", ([(H, [1])],), {}, TypeError, "selection"),
    ("read_columns", ([(H, [b"id"])],), {}, TypeError, "selection"),
    ("read_columns", (SEL,), {"entry_start": 1.0}, TypeError, "entry_start"),
    ("read_columns", (SEL,), {"entry_stop": "9"}, TypeError, "entry_stop"),
    ("read_columns", (SEL,), {"threads": None}, TypeError, "threads"),
    ("read_columns", (), {}, TypeError, "selection"),
    ("read_columns", (SEL,), {"entries": [1]}, TypeError, "entries"),
    ("read_columns_at", (SEL,), {}, TypeError, "entries"),
    ("read_columns_at", (SEL, "12"), {}, TypeError, "entries"),
    ("read_columns_at", (SEL, 12), {}, TypeError, "entries"),
    ("read_columns_at", (SEL, None), {}, TypeError, "entries"),
    ("read_columns_at", (SEL, [1.5]), {}, TypeError, "entries"),
    ("read_columns_at", (SEL, ["1"]), {}, TypeError, "entries"),
    ("read_columns_at", ([(H, "id")], [1]), {}, TypeError, "selection"),
    ("read_columns_at", ("x", [1]), {}, TypeError, "selection"),
    ("event_tags", (), {"entry_start": "0"}, TypeError, "entry_start"),
    ("event_tags", (), {"threads": 1.0}, TypeError, "threads"),
    ("read_columns", (SEL,), {"entry_start": -1}, OverflowError, "entry_start"),
    ("read_columns", (SEL,), {"entry_stop": -1}, OverflowError, "entry_stop"),
    ("read_columns", (SEL,), {"entry_stop": U64}, OverflowError, "entry_stop"),
    ("read_columns", (SEL,), {"threads": -1}, ValueError, "threads takes 0"),
    ("read_columns", (SEL,), {"threads": U64}, ValueError, "threads takes 0"),
    ("read_columns_at", (SEL, [-1]), {}, OverflowError, "entries"),
    ("read_columns_at", (SEL, [0, U64]), {}, OverflowError, "entries"),
    ("read_columns_at", (SEL, [2**100]), {}, OverflowError, "entries"),
    ("read_columns_at", (SEL, [0]), {"threads": -2}, ValueError, "threads takes 0"),
    ("event_tags", (), {"entry_start": -1}, OverflowError, "entry_start"),
    ("event_tags", (), {"entry_stop": U64}, OverflowError, "entry_stop"),
    ("event_tags", (), {"threads": -1}, ValueError, "threads takes 0"),
]


@pytest.fixture
def plain(samples):
    return Chain(str(samples / "plain_3banks.hipo"))


@pytest.mark.parametrize("method, args, kwargs, exc, names", ARGUMENT_ERRORS)
def test_argument_conversion_errors(plain, method, args, kwargs, exc, names):
    with pytest.raises(exc) as info:
        getattr(plain, method)(*args, **kwargs)
    assert type(info.value) is exc
    assert names in str(info.value)


def test_accepted_argument_forms(plain):
    reference = plain.read_columns_at(SEL, [0, 1, 2], threads=0)
    for entries in ([0, 1, 2], (0, 1, 2), range(3), np.arange(3), np.arange(3, dtype=np.uint64),
                    [False, True, 2]):
        assert_results_equal(plain.read_columns_at(SEL, entries), reference)
    assert_results_equal(plain.read_columns(((H, ("id",)),), entry_start=np.int64(0),
                                            entry_stop=np.uint8(3), threads=True), reference)
    assert_results_equal(plain.read_columns(selection=SEL, entry_start=None, entry_stop=3,
                                            threads=0), reference)
    assert_results_equal(plain.read_columns(SEL, 0, 3, 1), reference)
    assert_results_equal(plain.read_columns_at(SEL, entries=[0, 1, 2], threads=2),
                         reference)
    assert plain.event_tags(0, 3, 1).tolist() == [0, 0, 0]


@pytest.mark.parametrize("method, selection, message", [
    ("read_columns", [(H, []), ("bench::nope", [])],
     'schema "bench::nope" not found in dictionary'),
    ("read_columns_at", [("bench::nope", ["id"])], 'schema "bench::nope" not found in dictionary'),
    ("read_columns", [('a"b\\c', [])], 'schema "a\\"b\\\\c" not found in dictionary'),
    ("read_columns", [(H, ["id", "nope", "also"])], 'schema "bench::hits" has no column "nope"'),
    ("read_columns_at", [("bench::tracks", ["ID"])],
     'schema "bench::tracks" has no column "ID"'),
])
def test_unknown_names_raise_key_error_before_reading(samples, write, method, selection,
                                                      message):
    # The file is cut inside its data record, so that reading anything would fail differently.
    data = (samples / "plain_3banks.hipo").read_bytes()
    chain = Chain(write("cut.hipo", unfinished(data[:5000])))
    args = (selection,) if method == "read_columns" else (selection, [1, 2])
    with pytest.raises(KeyError) as info:
        getattr(chain, method)(*args)
    assert info.value.args == (message,)


DATA_AT = 0x2A0  # the data record of plain_3banks.hipo


def truncated(data):
    # Cut inside the data record, and left as if its writer never finished.
    return unfinished(data[:DATA_AT + 5000])


def garbled(data):
    # The LZ4 block becomes 0xff bytes: its literal length then runs past the input.
    end = DATA_AT + 4 * struct.unpack_from("<I", data, DATA_AT)[0]
    return data[:DATA_AT + 56] + b"\xff" * (end - DATA_AT - 56) + data[end:]


@pytest.mark.parametrize("damage, reason", [
    (garbled, "compression error: lz4 decompress failed (C)"),
])
@pytest.mark.parametrize("threads", [0, 1, 3])
def test_damaged_sample_copies_raise_corrupt_file_error(samples, write, damage, reason,
                                                        threads):
    path = write("damaged.hipo", damage((samples / "plain_3banks.hipo").read_bytes()))
    chain = Chain(path)
    assert len(chain) == 1000
    with pytest.raises(CorruptFileError) as info:
        chain.read_columns([("bench::tracks", ["px"])], threads=threads)
    assert isinstance(info.value, BrevlaError)
    assert str(info.value) == f'file "{path}": record at offset 0x2a0: {reason}'
    with pytest.raises(CorruptFileError) as info:
        chain.event_tags(threads=threads)
    assert str(info.value) == reason
    # Entries in two records take the grouped path, which reports the record's error.
    two = Chain([path, str(samples / "user_config.hipo")])
    with pytest.raises(CorruptFileError) as info:
        two.read_columns_at([("bench::tracks", ["px"])], [1, 1001], threads=threads)
    assert str(info.value) == reason
    # A range that leaves the damaged record out does not read it.
    result = two.read_columns([("bench::event", ["evnum"])], entry_start=1000)
    assert result[0][2][0][1].tolist() == [10**12 + e for e in range(200)]


def test_a_file_its_writer_left_cut_short_reads_its_whole_records_and_says_so(samples, write):
    data = (samples / "plain_3banks.hipo").read_bytes()
    path = write("cut.hipo", truncated(data))
    chain = Chain(path)
    # The one data record is cut: nothing of it is read, and its bytes are counted.
    assert len(chain) == 0 and chain.record_count() == 0
    assert chain.incomplete_files() == [(path, "unfinished", "", 0, 0, 5000)]
    assert chain.read_columns([("bench::tracks", ["px"])])[0][1].tolist() == [0]
    with pytest.warns(brevla.IncompleteFileWarning, match="its last 5,000 bytes, which no whole "
                                                          "record holds, are not read"):
        assert len(brevla.open(path)) == 0
    assert Chain(str(samples / "plain_3banks.hipo")).incomplete_files() == []


def odd_bank_file():
    """Record 0: a good event and one whose bank holds 10 bytes for a 4-byte row; record 1:
    a good event."""
    good = [event([bank(20, 1, [("i", [1])])]), event([structure(20, 1, 11, b"x" * 10)])]
    return hipo_file([record(good), record([event([bank(20, 1, [("i", [5])])])])],
                     schemas=["{t::n/20/1}{n/I}"])


@pytest.mark.parametrize("threads", [0, 1])
def test_bank_size_not_a_multiple_of_its_row(write, threads):
    data = odd_bank_file()
    path = write("odd.hipo", data)
    record_at = 56 + struct.unpack_from("<I", data, 24)[0]
    chain = Chain(path)
    selection = [("t::n", [])]
    with pytest.raises(CorruptFileError) as info:
        chain.read_columns(selection, threads=threads)
    assert str(info.value) == (f'file "{path}": corrupt record at offset {record_at:#x}: '
                               "bank data size is not a multiple of row size")
    # Grouped path (two records): the error as produced, without offset or path.
    with pytest.raises(CorruptFileError) as info:
        chain.read_columns_at(selection, [1, 2], threads=threads)
    assert str(info.value) == ("corrupt record at offset 0x0: "
                               "bank data size is not a multiple of row size")
    ((_, offsets, [(_, n, _)]),) = chain.read_columns_at(selection, [0, 2], threads=threads)
    assert offsets.tolist() == [0, 1, 2] and n.tolist() == [1, 5]


def test_entries_in_one_record_report_damage_as_entries_in_several_do(write):
    # One record serves every entry, through the chain's record cache: damage is still an error,
    # never an entry quietly left without rows.
    chain = Chain(write("odd.hipo", odd_bank_file()))
    with pytest.raises(CorruptFileError) as info:
        chain.read_columns_at([("t::n", [])], [0, 1, 0])
    assert str(info.value) == ("corrupt record at offset 0x0: "
                               "bank data size is not a multiple of row size")


@pytest.mark.parametrize("damage, reason", [
    (garbled, "compression error: lz4 decompress failed (C)"),
])
def test_entries_in_one_damaged_record_raise_its_error(samples, write, damage, reason):
    chain = Chain(write("damaged.hipo", damage((samples / "plain_3banks.hipo").read_bytes())))
    for _ in range(2):
        with pytest.raises(CorruptFileError) as info:
            chain.read_columns_at([("bench::tracks", ["px"])], [3, 1, 5000])
        assert str(info.value) == reason


@pytest.mark.parametrize("read", [
    lambda c, n: c.read_columns(SEL, threads=n),
    lambda c, n: c.read_columns_at(SEL, [1, 1100], threads=n),
    lambda c, n: c.event_tags(threads=n),
])
def test_threads_beyond_the_cores_run_as_many_as_the_cores_and_print_nothing(samples, read,
                                                                              capfd):
    chain = Chain([str(samples / "plain_3banks.hipo"), str(samples / "user_config.hipo")])
    expected = read(chain, 1)
    for threads in (1000, 2**40):
        assert_same(read(chain, threads), expected)
    # oneTBB would say on standard error that it runs fewer workers than asked for.
    assert capfd.readouterr().err == ""


def assert_same(a, b):
    """Two results of one read: arrays, or tuples and lists of them, equal item by item."""
    if isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, dict):
        assert a.keys() == b.keys()
        for key in a:
            assert_same(a[key], b[key])
    else:
        np.testing.assert_array_equal(a, b)


def counted_file(**damage):
    """Three records of four events; event e holds one row of t::n with n = e."""
    records = [record([event([bank(20, 1, [("i", [e])])], tag=e)
                       for e in range(4 * r, 4 * r + 4)]) for r in range(3)]
    return hipo_file(records, schemas=["{t::n/20/1}{n/I}"], **damage)


def trailer_rows(data, record_index, entries):
    rows = [(at, length, count) for at, length, _, count, _ in data_records(data)]
    at, length, _ = rows[record_index]
    rows[record_index] = (at, length, entries)
    return rows, at


def miscounted(entries):
    def damage(write):
        rows, at = trailer_rows(counted_file(), 1, entries)
        path = write("miscounted.hipo", counted_file(trailer_rows=rows))
        return path, (f'file "{path}": record index disagrees with the record at offset {at:#x}: '
                      f"the index gives it {entries} events, its header 4")
    return damage


@pytest.mark.parametrize("damage", [
    pytest.param(miscounted(2), id="row_with_fewer_events"),
    pytest.param(miscounted(6), id="row_with_more_events"),
])
def test_damaged_trailer_raises_corrupt_file_error(write, tmp_path, damage):
    # A row that miscounts its record would renumber every later event: it does not read as a
    # quietly wrong file.
    path, message = damage(write)
    chain = Chain(path)
    for read in (lambda: chain.read_columns([("t::n", ["n"])]),
                 lambda: chain.read_columns_at([("t::n", ["n"])], [8]),
                 lambda: chain.event_tags(),
                 lambda: chain.skim(str(tmp_path / "copy.hipo"), "none")):
        with pytest.raises(CorruptFileError) as info:
            read()
        assert str(info.value) == message


@pytest.mark.parametrize("trailer_position", [0, 56 + 8])
def test_scan_leaves_the_trailer_record_out(write, tmp_path, trailer_position):
    # Without a usable trailer position the file is scanned, and the trailer record it meets is
    # not an event.
    data = bytearray(counted_file())
    struct.pack_into("<Q", data, 40, trailer_position)
    chain = Chain(write("moved.hipo", bytes(data)))
    assert len(chain) == 12
    ((_, offsets, [(_, n, _)]),) = chain.read_columns([("t::n", ["n"])])
    assert offsets.tolist() == list(range(13)) and n.tolist() == list(range(12))
    assert chain.skim(str(tmp_path / "copy.hipo"), "none")["events"] == 12

"""Files that stopped writers, interrupted copies and other writers leave: unfinished (no
trailer), cut short, with a damaged or compressed trailer, or with bytes after the trailer. Each
opens, reads exactly the whole records it holds, and says so with IncompleteFileWarning, naming
how many records and events were read; a file its writer finished opens without a word."""
import struct
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _brevla
import brevla
from hipo_bytes import bank, event, hipo_file, record, unfinished

SCHEMA = "{t::v/20/1}{e/I,x/D}"
# The rows of event e: e % 3, each holding e and e + row / 8.
ROWS = 3


def model(events):
    """(offsets, e, x) of events 0..events-1 as the file holds them."""
    rows = np.arange(events) % ROWS
    offsets = np.concatenate([[0], np.cumsum(rows)])
    e = np.repeat(np.arange(events), rows).astype(np.int32)
    x = e + (np.arange(offsets[-1]) - np.repeat(offsets[:-1], rows)) / 8
    return offsets, e, x


def records_file(counts, **header):
    """A finished file of records holding `counts` events, numbered on from record to record."""
    records, first = [], 0
    for count in counts:
        events = []
        for e in range(first, first + count):
            rows = e % ROWS
            events.append(event([bank(20, 1, [("i", [e] * rows),
                                              ("d", [e + r / 8 for r in range(rows)])])]))
        records.append(record(events))
        first += count
    return hipo_file(records, schemas=[SCHEMA], **header)


def record_ends(data):
    """(end offset, events) of every data record of a finished file, in file order, and the
    trailer position."""
    trailer, = struct.unpack_from("<Q", data, 40)
    position = 56 + struct.unpack_from("<I", data, 24)[0]
    ends = []
    while position + 56 <= len(data) and position != trailer:
        words, _, _, count = struct.unpack_from("<4I", data, position)
        position += 4 * words
        ends.append((position, count))
    return ends, trailer


def opened(path):
    """The file's events as read, and the IncompleteFileWarning messages opening gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = brevla.open(path)
    said = [str(w.message) for w in caught if issubclass(w.category, brevla.IncompleteFileWarning)]
    return f, said


def expect_events(f, events):
    offsets, columns = f["t::v"].arrays(library="np")
    want = model(events)
    assert len(f) == events
    np.testing.assert_array_equal(offsets, want[0])
    np.testing.assert_array_equal(columns["e"], want[1])
    np.testing.assert_array_equal(columns["x"], want[2])


counts = st.lists(st.integers(1, 12), min_size=1, max_size=5)


@settings(max_examples=60, deadline=None)
@given(counts=counts, where=st.floats(0, 1, exclude_max=True), finished=st.booleans())
def test_a_file_cut_anywhere_reads_its_whole_records_and_says_so(tmp_path_factory, counts,
                                                                   where, finished):
    # Cut anywhere after the dictionary record: a finished file (an interrupted copy) or one its
    # writer never finished.
    data = records_file(counts)
    ends, trailer = record_ends(data)
    if not finished:
        data = unfinished(data)
    data_start = 56 + struct.unpack_from("<I", data, 24)[0]
    cut = data_start + int(where * (len(data) - data_start))
    whole = [count for end, count in ends if end <= cut]
    path = tmp_path_factory.mktemp("cut") / "cut.hipo"
    path.write_bytes(data[:cut])
    f, said = opened(str(path))
    expect_events(f, sum(whole))
    how = "unfinished" if not finished else "cut short" if cut <= trailer else "damaged trailer"
    # The bytes from the first record cut (the trailer, when every data record is whole) on.
    last = max([end for end, _ in ends if end <= cut], default=data_start)
    [(name, kind, _, records, events, unread)] = f.chain.incomplete_files()
    assert (name, kind, records, events, unread) == (str(path), how, len(whole), sum(whole),
                                                     cut - last)
    assert len(said) == 1 and f"{len(whole):,} whole records ({sum(whole):,} events)" in said[0]


def test_an_unfinished_file_warns_even_when_its_last_record_is_whole(write):
    path = write("stopped.hipo", unfinished(records_file([4, 5])))
    f, said = opened(path)
    expect_events(f, 9)
    assert said == [f"{path} was not finished by its writer (it has no trailer): 2 whole records "
                    f"(9 events) were recovered by scanning"]


def rows_of(data):
    ends, _ = record_ends(data)
    starts = [56 + struct.unpack_from("<I", data, 24)[0]] + [end for end, _ in ends[:-1]]
    return [(start, end - start, count) for start, (end, count) in zip(starts, ends)]


LOST = "its rows leave out records the file holds"
DISORDER = "trailer index rows overlap or are out of order"


@pytest.mark.parametrize("damage, fault", [
    (lambda rows, trailer: [rows[0], rows[0], rows[2], rows[3]], DISORDER),
    (lambda rows, trailer: [rows[1], rows[0], rows[2], rows[3]], DISORDER),
    (lambda rows, trailer: [rows[0], (0, *rows[1][1:]), rows[2], rows[3]], LOST),
    (lambda rows, trailer: [rows[0], (trailer, *rows[1][1:]), rows[2], rows[3]], LOST),
    (lambda rows, trailer: rows[:3], LOST),
], ids=["row_copied_over_the_next", "rows_swapped", "row_at_offset_0", "row_at_the_trailer",
        "last_row_lost"])
def test_a_damaged_trailer_is_not_trusted(write, damage, fault):
    # Each of these once opened without a word, with events lost, doubled or out of order.
    good = records_file([4, 5, 3, 6])
    _, trailer = record_ends(good)
    path = write("damaged.hipo", records_file([4, 5, 3, 6],
                                              trailer_rows=damage(rows_of(good), trailer)))
    f, said = opened(path)
    expect_events(f, 18)
    if fault == DISORDER:
        fault = f"corrupt record at offset {trailer:#x}: {fault}"
    assert said == [f"{path} has a damaged trailer ({fault}): 4 whole records (18 events) were "
                    f"found by scanning"]


def test_another_writers_compressed_trailer_is_no_event(samples, write):
    # The reference writer compresses its trailer record (LZ4); with the header's trailer
    # position lost, the scan meets it and must not count it as an event.
    data = bytearray((samples / "plain_3banks.hipo").read_bytes())
    struct.pack_into("<Q", data, 40, 0)
    f, said = opened(write("lost.hipo", bytes(data)))
    assert len(f) == 1000
    assert said and "1 whole records (1,000 events) were recovered" in said[0]
    assert len(f["bench::hits"].arrays(library="np")[1]["energy"]) == 7000


def test_files_joined_by_cat_say_the_second_is_not_read(write):
    first, second = records_file([4, 5]), records_file([7])
    path = write("joined.hipo", first + second)
    f, said = opened(path)
    expect_events(f, 9)
    assert said == [f"{path} ends in {len(second):,} bytes after its trailer that begin with "
                    f"another HIPO file, as `cat` joins files: they are not read (open the files "
                    f"as a list)"]
    path = write("tail.hipo", first + bytes(10))
    _, said = opened(path)
    assert said == [f"{path} ends in 10 bytes after its trailer, which are not read"]


def test_finished_files_open_without_a_word(samples, write):
    for path in [write("fine.hipo", records_file([4, 5, 3])), *map(str, samples.glob("*.hipo"))]:
        f, said = opened(path)
        assert said == [] and f.chain.incomplete_files() == []


def test_the_warning_points_at_the_callers_line_and_can_refuse_the_file(write):
    path = write("stopped.hipo", unfinished(records_file([4])))
    with pytest.warns(brevla.IncompleteFileWarning) as caught:
        brevla.open(path)
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error", brevla.IncompleteFileWarning)
        with pytest.raises(brevla.IncompleteFileWarning):
            brevla.open(path)
    # The native chain opens it all the same and says why.
    assert _brevla.Chain(path).incomplete_files()[0][1] == "unfinished"

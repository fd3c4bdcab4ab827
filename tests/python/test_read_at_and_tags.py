"""Chain.read_columns_at (explicit event lists) and Chain.event_tags, alone and on filtered
chains."""
import struct

import numpy as np
import pytest

from _brevla import Chain
from expected_columns import SAMPLE_FILES, assert_results_equal, assert_sample_result
from hipo_bytes import bank, event, hipo_file, record

U64_MAX = 2**64 - 1
SELECTION = [("bench::hits", []), ("bench::tracks", ["pz", "charge"]), ("bench::event", []),
             ("bench::hits", ["id"])]

AT_CASES = [
    # One record: shuffled, repeated, at and far past the end.
    pytest.param(["plain_3banks.hipo"], [5, 3, 999, 5, 1000, U64_MAX, 0, 3], id="one-record"),
    # Two records in two files, unordered and repeated: each slot keeps its own event.
    pytest.param(["plain_3banks.hipo", "user_config.hipo"],
                 [1100, 3, 1199, 1200, 3, 999, 1000, 2**63], id="two-records-scattered"),
    # Ordered and all present, across three records.
    pytest.param(["plain_3banks.hipo", "user_config.hipo", "bench_2banks_small.hipo"],
                 [0, 999, 1000, 1000, 1199, 1200, 3199], id="three-records-ordered"),
    pytest.param(["plain_3banks.hipo", "user_config.hipo"], [], id="no-entries"),
    pytest.param(["plain_3banks.hipo", "user_config.hipo"], [1200, 5000, U64_MAX],
                 id="none-in-range"),
]


@pytest.mark.parametrize("threads", [0, 1, 4])
@pytest.mark.parametrize("files, entries", AT_CASES)
def test_read_columns_at_is_aligned_with_its_entries(samples, files, entries, threads):
    chain = Chain([str(samples / f) for f in files])
    result = chain.read_columns_at(SELECTION, entries, threads=threads)
    for _, offsets, _ in result:
        assert len(offsets) == len(entries) + 1
    assert_sample_result(result, files, entries, SELECTION)


def test_repeated_entry_repeats_the_event(samples):
    chain = Chain(str(samples / "plain_3banks.hipo"))
    ((_, offsets, [(_, ids, _)]),) = chain.read_columns_at([("bench::hits", ["id"])], [7, 1, 7])
    first, last = ids[offsets[0]:offsets[1]], ids[offsets[2]:offsets[3]]
    assert len(first) == 1 + 49 % 13
    np.testing.assert_array_equal(first, last)


@pytest.mark.parametrize("name", list(SAMPLE_FILES))
@pytest.mark.parametrize("kwargs", [{}, {"entry_start": 7}, {"entry_stop": 150},
                                    {"entry_start": 10, "entry_stop": 20},
                                    {"entry_start": 9, "entry_stop": 2}, {"threads": 1},
                                    {"threads": 4}])
def test_sample_tags_are_zero_and_aligned_with_read_columns(samples, name, kwargs):
    chain = Chain(str(samples / name))
    tags = chain.event_tags(**kwargs)
    assert isinstance(tags, np.ndarray) and tags.dtype == np.uint32 and tags.ndim == 1
    assert not tags.any()
    ((_, offsets, _),) = chain.read_columns([("bench::hits", ["id"])], **kwargs)
    assert len(tags) == len(offsets) - 1


# A built file: events with tags, one without the bank, and a 12-byte event whose bytes 8-11
# would read as 3 although a standard event shorter than 16 bytes has tag 0.
COUNTER = "{t::n/20/1}{n/I}"
TAGS = [3, 0, 3, 7, 1, 3, 0]
SHORT = b"EVNT" + struct.pack("<II", 12, 3)


def numbered(n, tag):
    return event([bank(20, 1, [("i", [n])])], tag=tag)


@pytest.fixture
def tagged(write):
    first = record([numbered(n, TAGS[n]) for n in range(3)])
    second = record([numbered(3, 7), event([], tag=1), numbered(5, 3), SHORT])
    return Chain(write("tagged.hipo", hipo_file([first, second], schemas=[COUNTER])))


def numbers(chain, **kwargs):
    ((_, offsets, [(_, n, _)]),) = chain.read_columns([("t::n", [])], **kwargs)
    return offsets, n


@pytest.mark.parametrize("threads", [0, 1, 4])
@pytest.mark.parametrize("start, stop", [(None, None), (2, 5), (5, None), (None, 1), (4, 4),
                                         (6, 3), (0, U64_MAX)])
def test_event_tags_of_a_built_file(tagged, threads, start, stop):
    kwargs = {k: v for k, v in (("entry_start", start), ("entry_stop", stop)) if v is not None}
    tags = tagged.event_tags(**kwargs, threads=threads)
    assert tags.dtype == np.uint32
    assert tags.tolist() == TAGS[slice(start, stop)]


@pytest.mark.parametrize("filters, events", [
    (dict(event_tag=[3]), [0, 2, 5]),
    (dict(event_tag=[0]), [1, 6]),          # the short event passes event_tag 0
    (dict(event_tag=[7, 1]), [3, 4]),
    (dict(event_tag_any=2), [0, 2, 3, 5]),
    (dict(require=["t::n"]), [0, 1, 2, 3, 5]),
    (dict(require=["t::n"], event_tag=[0]), [1]),
    (dict(event_tag=[5]), []),
])
@pytest.mark.parametrize("threads", [0, 1])
def test_filtered_tags_align_with_filtered_columns(tagged, filters, events, threads):
    chain = tagged.filtered(**filters)
    tags = chain.event_tags(threads=threads)
    assert tags.tolist() == [TAGS[e] for e in events]
    offsets, n = numbers(chain, threads=threads)
    assert len(offsets) == len(tags) + 1
    # Events without the bank stay as events with 0 rows unless a filter requires it.
    assert n.tolist() == [e for e in events if e not in (4, 6)]
    tags = chain.event_tags(entry_start=2, entry_stop=6, threads=threads)
    assert tags.tolist() == [TAGS[e] for e in events if 2 <= e < 6]
    assert len(numbers(chain, entry_start=2, entry_stop=6)[0]) == len(tags) + 1
    # event_entries says where the kept events are: reading them back gives the same columns.
    entries = chain.event_entries(threads=threads)
    assert entries.dtype == np.uint64 and entries.tolist() == events
    assert chain.event_entries(entry_start=2, entry_stop=6).tolist() == \
        [e for e in events if 2 <= e < 6]
    assert_results_equal(tagged.read_columns_at([("t::n", [])], entries.tolist()),
                         chain.read_columns([("t::n", [])]))


def test_filtered_read_columns_at_still_reads_excluded_events(tagged):
    selection = [("t::n", [])]
    entries = [1, 0, 4, 6, 3, 1, 9]
    whole = tagged.read_columns_at(selection, entries)
    ((_, offsets, [(_, n, _)]),) = whole
    np.testing.assert_array_equal(offsets, [0, 1, 2, 2, 2, 3, 4, 4])
    assert n.tolist() == [1, 0, 3, 1]
    for filters in (dict(event_tag=[3]), dict(require=["t::n"], event_tag_any=4)):
        assert_results_equal(tagged.filtered(**filters).read_columns_at(selection, entries),
                             whole)
    # One record only (the single-record path) as well.
    assert_results_equal(tagged.filtered(event_tag=[3]).read_columns_at(selection, [1, 1]),
                         tagged.read_columns_at(selection, [1, 1]))

"""Chain.skim: copies of filtered chains in every layout, new tags and tag names, the count check,
and every refusal with its exception and message."""
import os

import numpy as np
import pytest

from _brevla import Chain, CorruptFileError
from expected_columns import assert_results_equal
from hipo_bytes import bank, data_records, event, event_bytes, hipo_file, record, unfinished

SCHEMA = "{t::n/20/1}{n/I,x/D}"
TAG_LINES = "mu=1\nel=4\n"
COMPRESSIONS = ["none", "lz4", "lz4best", "gzip", "zstd2", "lz4perbank", "lz4percolumn",
                "zstd5+percolumn", "gzip+perbank"]


def numbered(n):
    return event([bank(20, 1, [("i", [n] * (n % 3)), ("d", [n + 0.5] * (n % 3))])],
                 tag=n % 4)


@pytest.fixture
def source(write):
    """Two uncompressed records of 5 and 4 events with tags n % 4, and a tag registry: returns
    (path, the file's event bytes)."""
    data = hipo_file([record([numbered(n) for n in range(5)]),
                      record([numbered(n) for n in range(5, 9)])], schemas=[SCHEMA],
                     tags=TAG_LINES)
    return write("source.hipo", data), event_bytes(data)


def everything(chain):
    return chain.read_columns([(b, []) for b in chain.keys()])


def standard_bytes(chain, tmp_path, name):
    """The events a chain yields, in standard form, through an uncompressed skim."""
    path = str(tmp_path / name)
    chain.skim(path, "none")
    with open(path, "rb") as f:
        return event_bytes(f.read())


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_filtered_sample_skims_to_every_layout_and_reads_back(samples, tmp_path, compression):
    chain = Chain(str(samples / "plain_3banks.hipo")).filtered(require=["bench::tracks"])
    dst = str(tmp_path / "out.hipo")
    result = chain.skim(dst, compression)
    assert list(result) == ["events", "records", "bytes"]
    # A filtered chain's length stays that of its files; its tag column counts what it yields.
    assert result["events"] == len(chain.event_tags()) == 750
    assert result["bytes"] == os.path.getsize(dst)
    out = Chain(dst)
    assert result["records"] == out.record_count()
    assert out.keys() == chain.keys() and out.bank_ids() == chain.bank_ids()
    assert_results_equal(everything(out), everything(chain))
    assert out.event_tags().tolist() == chain.event_tags().tolist()
    assert standard_bytes(out, tmp_path, "again.hipo") == standard_bytes(chain, tmp_path,
                                                                         "direct.hipo")


def test_tags_equal_to_event_tags_reproduce_the_input(source, tmp_path):
    path, events = source
    chain = Chain(path).filtered(event_tag=[1, 3])
    kept = [e for n, e in enumerate(events) if n % 2 == 1]
    for compression in ["none", "lz4percolumn", "zstd3+perbank"]:
        dst = str(tmp_path / f"{compression}.hipo")
        chain.skim(dst, compression, tags=chain.event_tags())
        assert standard_bytes(Chain(dst), tmp_path, "plain.hipo") == kept


def test_new_tags_change_only_the_tag_word(source, tmp_path):
    path, events = source
    tags = np.array([0xDEADBEEF, 0, 7, 2**32 - 1, 1, 2, 3, 4, 5], dtype=np.uint32)
    dst = str(tmp_path / "tagged.hipo")
    assert Chain(path).skim(dst, "lz4percolumn", tags=tags)["events"] == 9
    out = Chain(dst)
    assert out.event_tags().tolist() == tags.tolist()
    copied = standard_bytes(out, tmp_path, "plain.hipo")
    assert [e[:8] + e[12:] for e in copied] == [e[:8] + e[12:] for e in events]


@pytest.mark.parametrize("tags, tag_names, expected", [
    (None, None, [("mu", 1), ("el", 4)]),
    (None, [("z", 9)], [("mu", 1), ("el", 4)]),
    (np.zeros(9, np.uint32), None, []),
    (np.zeros(9, np.uint32), [("b", 2), ("a", 0), ("b", 3)], [("b", 3), ("a", 0)]),
])
def test_output_tag_registry(source, tmp_path, tags, tag_names, expected):
    dst = str(tmp_path / "out.hipo")
    Chain(source[0]).skim(dst, tags=tags, tag_names=tag_names)
    assert Chain(dst).tag_names() == expected


MISMATCH = ("tags has {} entries but the (filtered) chain yields {} events; compute tags from "
            "the same chain/filter (e.g. f.event_tags() or f.arrays()). The partial output was "
            "removed.")


@pytest.mark.parametrize("count", [0, 8, 10])
def test_tag_count_mismatch_removes_the_output(source, tmp_path, count):
    dst = tmp_path / "out.hipo"
    dst.write_bytes(b"an older file")
    with pytest.raises(ValueError) as info:
        Chain(source[0]).skim(str(dst), tags=np.arange(count, dtype=np.uint32))
    assert str(info.value) == MISMATCH.format(count, 9)
    assert not dst.exists()


def test_chain_filtered_to_nothing(source, tmp_path):
    empty = Chain(source[0]).filtered(event_tag=[99])
    dst = str(tmp_path / "empty.hipo")
    result = empty.skim(dst, tags=np.array([], dtype=np.uint32))
    assert result == {"events": 0, "records": 0, "bytes": os.path.getsize(dst)}
    out = Chain(dst)
    assert len(out) == 0 and out.keys() == ["t::n"] and out.columns("t::n") == ["n", "x"]
    with pytest.raises(ValueError) as info:
        empty.skim(dst, tags=np.ones(2, np.uint32))
    assert str(info.value) == MISMATCH.format(2, 0)
    assert not os.path.exists(dst)


def test_uncompressed_skim_can_be_patched_in_place(source, tmp_path):
    dst = str(tmp_path / "none.hipo")
    Chain(source[0]).filtered(event_tag=[2]).skim(dst, "none")
    out = Chain(dst)
    assert [r[4] for r in data_records(open(dst, "rb").read())] == [0]
    out.set_event_tag(1, 0xABC)
    assert out.set_event_tags([(0, 5)]) == 1
    assert Chain(dst).event_tags().tolist() == [5, 0xABC]


def test_refused_tag_name_creates_no_file(source, tmp_path):
    dst = tmp_path / "out.hipo"
    with pytest.raises(CorruptFileError) as info:
        Chain(source[0]).skim(str(dst), tags=np.zeros(9, np.uint32),
                              tag_names=[("ok", 1), ("a=b", 2)])
    assert str(info.value) == ('invalid tag name "a=b": a tag name cannot contain \'=\' — it '
                               "separates the name from the bit")
    assert not dst.exists()


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"tags": [1, 2]}, TypeError, "tags must be a 1-D uint32 NumPy array, not list"),
    ({"tags": np.zeros(9, np.int64)}, TypeError, "tags must be a 1-D uint32 NumPy array"),
    ({"tags": np.zeros((3, 3), np.uint32)}, TypeError, "tags must be a 1-D uint32 NumPy array"),
    ({"tags": np.zeros(9, np.dtype(">u4"))}, TypeError, "tags must be a 1-D uint32 NumPy array"),
    ({"tags": np.zeros(18, np.uint32)[::2]}, TypeError, "tags must be contiguous and aligned"),
    ({"tags": np.zeros(9, np.uint32), "tag_names": "ab"}, TypeError, "tag_names"),
    ({"tags": np.zeros(9, np.uint32), "tag_names": [("a",)]}, TypeError, "tag_names"),
    ({"tags": np.zeros(9, np.uint32), "tag_names": [(1, 2)]}, TypeError, "tag_names"),
    ({"tags": np.zeros(9, np.uint32), "tag_names": [("a", -1)]}, OverflowError, "tag_names"),
    ({"tags": np.zeros(9, np.uint32), "tag_names": [("a", 2**32)]}, OverflowError, "tag_names"),
    ({"compression": 4}, TypeError, "compression"),
    ({"compression": "lz5"}, ValueError, 'unknown compression "lz5": unknown codec.'),
    ({"tag_names": 5}, TypeError, "tag_names"),
])
def test_argument_errors_create_nothing(source, tmp_path, kwargs, exc, text):
    dst = tmp_path / "out.hipo"
    with pytest.raises(exc) as info:
        Chain(source[0]).skim(str(dst), **kwargs)
    assert type(info.value) is exc and text in str(info.value)
    assert not dst.exists()


def test_destination_that_is_an_input_is_refused(source, tmp_path):
    path, _ = source
    before = open(path, "rb").read()
    link = tmp_path / "link.hipo"
    link.symlink_to(path)
    other = tmp_path / "other.hipo"
    other.write_bytes(before)
    chain = Chain([str(other), path])
    for dst in [path, str(link), str(tmp_path / "." / "source.hipo")]:
        with pytest.raises(ValueError) as info:
            chain.skim(dst)
        assert str(info.value) == (f'skim destination "{dst}" is the input file "{path}"; '
                                   "writing it would destroy the events still to be copied")
    assert open(path, "rb").read() == before


def test_write_and_read_failures(source, tmp_path, samples):
    with pytest.raises(OSError) as info:
        Chain(source[0]).skim(str(tmp_path / "no" / "dir.hipo"))
    assert str(info.value).startswith(f'file "{tmp_path}/no/dir.hipo": io error: ')
    # A damaged record is met during the copy: its error is raised and the finished part stays.
    data = bytearray((samples / "plain_3banks.hipo").read_bytes())
    data[0x2A0 + 56:0x2A0 + 5000] = b"\xff" * (5000 - 56)      # its LZ4 block garbled
    damaged = tmp_path / "damaged.hipo"
    damaged.write_bytes(bytes(data))
    dst = tmp_path / "partial.hipo"
    with pytest.raises(CorruptFileError) as info:
        Chain(str(damaged)).skim(str(dst))
    assert "lz4 decompress failed" in str(info.value)
    assert len(Chain(str(dst))) == 0

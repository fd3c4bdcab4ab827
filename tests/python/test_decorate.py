"""Decorate mode: every event of a source (a file, a directory or a glob pattern) copied with new
banks added; the source's banks and tags read back unchanged, the coverage rules, automatic
items after the source's, and the refusal to write over the source itself."""
import os

import numpy as np
import pytest

import hipo_bytes
from _brevla import Chain, CorruptFileError, Writer
from expected_columns import SAMPLE_FILES, assert_results_equal
from hipo_bytes import bank, structure
from writer_model import (Schema, assert_identical, cut, event_bytes, expected_read,
                          model_events, raises, standard_file)
from writer_model import write as write_model

# An independent source: 10 events in two records, tags 3e + 1; banks with 0 rows, events
# without any structure, and a structure the dictionary does not know, which is copied as is.
SOURCE_SCHEMAS = ["{src::a/50/7}{n/I,x/D}", "{src::b/50/3}{k/S#2}"]


def source_event(e):
    if e % 5 == 4:
        return hipo_bytes.event([], tag=3 * e + 1)
    rows = e % 3
    structures = [bank(50, 7, [("i", [e] * rows), ("d", [e + 0.5] * rows)])]
    if e % 2 == 0:
        structures += [structure(999, 1, 11, b"opaque" + bytes([e])),
                       bank(50, 3, [("h", [e, -e])])]
    return hipo_bytes.event(structures, tag=3 * e + 1)


SOURCE_EVENTS = [source_event(e) for e in range(10)]
SOURCE_TAGS = [3 * e + 1 for e in range(10)]


def source_file(events=SOURCE_EVENTS, schemas=SOURCE_SCHEMAS, config=()):
    return hipo_bytes.hipo_file([hipo_bytes.record(events[:5]), hipo_bytes.record(events[5:])],
                                schemas=schemas, config=config)


@pytest.fixture
def source(write):
    return write("source.hipo", source_file(config=[("from", "source")]))


# Declared without items: the source's largest item is 7.
NEW = [Schema("new::hits", [("id", "I"), ("e", "F#2")], 1, 8),
       Schema("new::flag", [("f", "B")], 1, 9)]


def batch(first, count, with_flag=True, tags=None):
    """New banks for source events first..first+count-1: e % 4 hits with id 100e + r."""
    rows = [(first + i) % 4 for i in range(count)]
    offsets = np.cumsum([0] + rows).astype(np.int64)
    e = np.repeat(np.arange(first, first + count), rows)
    ids = (100 * e + np.arange(offsets[-1]) - np.repeat(offsets[:-1], rows)).astype(np.int32)
    energies = np.arange(2 * offsets[-1], dtype=np.float32)
    banks = [("new::hits", offsets, [("id", ids), ("e", energies)])]
    if with_flag:
        banks.append(("new::flag", np.arange(count + 1, dtype=np.int64), []))
    return banks, tags


def decorate(dst, source, batches, **kwargs):
    writer = Writer(dst, source=source, **kwargs)
    for schema in NEW:
        writer.add_schema(schema.name, schema.cols)
    for banks, tags in batches:
        writer.extend(banks, tags)
    return writer.close()


def decorated_bytes(source_events, new_events):
    """Each source event's structures as they are, then the new banks; the new tag."""
    return [hipo_bytes.event([old[16:], event_bytes(0, present)[16:]], tag=tag)
            for old, (tag, present) in zip(source_events, new_events)]


def check_decorated(dst, source, batches, tags, extra=()):
    """Source banks equal to the source's, new banks equal to what was given, tags as given;
    `extra` banks declared after the new ones."""
    src, out = Chain(source), Chain(dst)
    assert [name for name, _ in out.bank_ids()] == \
        [name for name, _ in src.bank_ids()] + [s.name for s in NEW] + list(extra)
    assert out.bank_ids()[:len(src.bank_ids()) + len(NEW)] == \
        src.bank_ids() + [(s.name, (s.group, s.item)) for s in NEW]
    selection = [(b, []) for b in src.keys()]
    assert_results_equal(out.read_columns(selection), src.read_columns(selection))
    new_events = model_events(NEW, batches)
    assert_identical(out.read_columns([(s.name, []) for s in NEW]), expected_read(NEW, new_events))
    assert out.event_tags().tolist() == tags
    assert out.user_config() == []          # the source's configuration is not carried over


# name: (batches, the decorated file's tags)
BATCHES = {
    "one-batch": ([batch(0, 10)], SOURCE_TAGS),
    "three-batches": ([batch(0, 3), batch(3, 0), batch(3, 7, with_flag=False)], SOURCE_TAGS),
    "retagged": ([batch(0, 4, tags=[9, 0, 7, 2**32 - 1]), batch(4, 6)],
                 [9, 0, 7, 2**32 - 1] + SOURCE_TAGS[4:]),
}


@pytest.mark.parametrize("budget", [None, 200])
@pytest.mark.parametrize("batches, tags", BATCHES.values(), ids=BATCHES.keys())
@pytest.mark.parametrize("compression", ["none", "lz4", "lz4percolumn", "zstd1+perbank",
                                         "gzip+percolumn"])
def test_decorated_source_reads_back(tmp_path, source, compression, batches, tags, budget):
    dst = str(tmp_path / "out.hipo")
    kwargs = {"compression": compression}
    if budget:
        kwargs["max_record_bytes"] = budget
    summary = decorate(dst, source, batches, **kwargs)
    check_decorated(dst, source, batches, tags)
    new_events = [(tag, present) for tag, (_, present) in zip(tags, model_events(NEW, batches))]
    events = decorated_bytes(SOURCE_EVENTS, new_events)
    counts = cut(map(len, events), budget or 8 << 20)
    assert summary == {"events": 10, "records": len(counts), "bytes": os.path.getsize(dst)}
    assert [n for *_, n in Chain(dst).record_spans()] == counts
    if compression == "none":
        # Byte for byte: the copied structures (the unknown one included) exactly as they were,
        # the source's schemas and the new ones in the dictionary, not the source's configuration.
        with open(dst, "rb") as f:
            assert f.read() == standard_file(events, SOURCE_SCHEMAS + [s.text for s in NEW],
                                             budget)


@pytest.mark.parametrize("compression", ["lz4", "lz4percolumn"])
@pytest.mark.parametrize("name", list(SAMPLE_FILES))
def test_sample_files_decorated_keep_every_bank(tmp_path, samples, name, compression):
    source, n = str(samples / name), SAMPLE_FILES[name][0]
    half = n // 2
    dst = str(tmp_path / "out.hipo")
    writer = Writer(dst, compression=compression, source=source)
    writer.add_schema("dec::x", [("event", "L"), ("w", "F#2")])
    writer.extend([("dec::x", np.arange(half + 1, dtype=np.int64),
                    [("event", np.arange(half, dtype=np.int64))])])
    writer.extend([("dec::x", np.arange(n - half + 1, dtype=np.int64),
                    [("w", np.arange(2 * half, 2 * n, dtype=np.float32))])],
                  tags=list(range(half, n)))
    assert writer.close()["events"] == n
    src, out = Chain(source), Chain(dst)
    # The samples' largest item is 3.
    assert out.bank_ids() == src.bank_ids() + [("dec::x", (1, 4))]
    selection = [(b, []) for b in src.keys()]
    assert_results_equal(out.read_columns(selection), src.read_columns(selection))
    ((_, offsets, [(_, event, _), (_, w, _)]),) = out.read_columns([("dec::x", [])])
    np.testing.assert_array_equal(offsets, np.arange(n + 1))
    np.testing.assert_array_equal(event, np.r_[np.arange(half), np.zeros(n - half)])
    np.testing.assert_array_equal(w, np.r_[np.zeros(2 * half), np.arange(2 * half, 2 * n)])
    # The samples' tags are 0; the second batch's tags replace them.
    assert out.event_tags().tolist() == [0] * half + list(range(half, n))
    assert out.user_config() == []


def test_columnar_source_events_are_copied_in_standard_form(tmp_path):
    # Banks in ascending (group, item) so that the rebuilt events keep the written order; the
    # largest item is 7, as in the byte-built source, so the new banks get 8 and 9.
    schemas = [Schema("s::v", [("a", "I"), ("b", "D#2")], 40, 7),
               Schema("s::w", [("c", "S")], 41, 1)]
    batches = [([("s::v", np.array([0, 1, 1, 3, 6, 6, 7], np.int64),
                  [("a", np.arange(7, dtype=np.int32)), ("b", np.linspace(0, 1, 14))]),
                 ("s::w", np.array([0, 0, 2, 2, 2, 2, 3], np.int64), [])], [5, 0, 6, 1, 2, 3]),
               ([], None),
               ([("s::w", np.array([0, 1, 2, 3, 4], np.int64),
                  [("c", np.array([-1, -2, -3, -4], np.int16))])], None)]
    source = str(tmp_path / "columnar.hipo")
    write_model(source, schemas, batches, compression="lz4percolumn")
    dst = str(tmp_path / "out.hipo")
    decorate(dst, source, [batch(0, 10)], compression="none")
    source_events = model_events(schemas, batches)
    events = decorated_bytes([event_bytes(*e) for e in source_events],
                             [(tag, present) for (tag, _), (_, present)
                              in zip(source_events, model_events(NEW, [batch(0, 10)]))])
    with open(dst, "rb") as f:
        assert f.read() == standard_file(events, [s.text for s in schemas + NEW])


@pytest.mark.parametrize("spelling", ["runs", "runs/*.hipo", "run?/[ab].hipo"])
def test_directory_and_glob_sources_are_decorated_in_file_order(tmp_path, write, spelling):
    second = [source_event(e) for e in range(10, 18)]
    write("runs/a.hipo", source_file())
    write("runs/b.hipo", source_file(second))
    write("runs/notes.txt", b"not a HIPO file")
    source = str(tmp_path / spelling)
    dst = str(tmp_path / "out.hipo")
    assert decorate(dst, source, [batch(0, 12), batch(12, 6)])["events"] == 18
    check_decorated(dst, source, [batch(0, 12), batch(12, 6)],
                    SOURCE_TAGS + [3 * e + 1 for e in range(10, 18)])


def test_decorate_must_cover_every_source_event_once(tmp_path, source):
    dst = str(tmp_path / "out.hipo")
    writer = Writer(dst, source=source)
    for schema in NEW:
        writer.add_schema(schema.name, schema.cols)
    coverage = "decorate covered {} of the source's 10 events; provide data for all events"
    raises(ValueError, coverage.format(0), writer.close)
    assert not os.path.exists(dst)
    writer.extend(*batch(0, 6))
    raises(ValueError, "extending 11 events past the source file's 10 events",
           writer.extend, *batch(6, 5))
    raises(ValueError, coverage.format(6), writer.close)
    writer.extend(*batch(6, 4))
    assert writer.close()["events"] == 10
    assert writer.close() == {"events": 10, "records": 0, "bytes": 0}
    check_decorated(dst, source, [batch(0, 6), batch(6, 4)], SOURCE_TAGS)


def test_a_refused_batch_leaves_the_source_where_it_was(tmp_path, source):
    # Event 5 of the batch holds a bank past the 24-bit size: nothing of the batch is written and
    # no source event is taken, so the retry pairs every new bank with its own source event.
    dst = str(tmp_path / "out.hipo")
    writer = Writer(dst, source=source)
    for schema in NEW:
        writer.add_schema(schema.name, schema.cols)
    writer.add_schema("new::big", [("v", "D")])
    too_large = np.array([0, 0, 0, 0, 0, 0, 2**21, 2**21, 2**21, 2**21, 2**21], np.int64)
    banks, tags = batch(0, 10)
    with pytest.raises(ValueError, match='bank "new::big" holds 16777216 bytes'):
        writer.extend(banks + [("new::big", too_large, [])], tags)
    assert not os.path.exists(dst)
    writer.extend(banks, tags)
    assert writer.close()["events"] == 10
    check_decorated(dst, source, [batch(0, 10)], SOURCE_TAGS, extra=["new::big"])


def test_a_batch_that_fails_while_written_ends_the_writer_and_its_copy(tmp_path, write):
    # The source's second record cannot be decompressed: the batch stops at event 5.
    damaged = write("damaged.hipo", hipo_bytes.hipo_file(
        [hipo_bytes.record(SOURCE_EVENTS[:5]), hipo_bytes.record(SOURCE_EVENTS[5:], code=1)],
        schemas=SOURCE_SCHEMAS))
    dst = str(tmp_path / "out.hipo")
    writer = Writer(dst, source=damaged)
    for schema in NEW:
        writer.add_schema(schema.name, schema.cols)
    with pytest.raises(CorruptFileError):
        writer.extend(*batch(0, 10))
    with pytest.raises(ValueError, match=r"^an earlier extend\(\) failed while writing its "
                                         r"events \(.*\); the writer takes no more$"):
        writer.extend(*batch(0, 10))
    del writer
    assert not os.path.exists(dst)


@pytest.mark.parametrize("schemas, items", [
    ([], [1, 2]),
    (["{a/5/7}{x/I}"], [8, 9]),
    (["{a/5/3}{x/I}", "{b/9/12}{x/I}", "{c/2/1}{x/I}"], [13, 14]),
    (["{a/5/254}{x/I}"], [255, 255]),
    (["{a/5/255}{x/I}"], [255, 255]),
])
def test_automatic_items_continue_after_the_sources_largest(tmp_path, write, schemas, items):
    source = write("empty.hipo", hipo_bytes.hipo_file([], schemas=schemas))
    dst = str(tmp_path / "out.hipo")
    writer = Writer(dst, source=source)
    writer.add_schema("n1", [("x", "I")])
    writer.add_schema("n2", [("x", "I")], group=3)
    assert writer.close() == {"events": 0, "records": 0, "bytes": os.path.getsize(dst)}
    assert Chain(dst).bank_ids()[len(schemas):] == [("n1", (1, items[0])), ("n2", (3, items[1]))]


def test_new_banks_may_not_take_an_identifier_or_name_of_the_source(tmp_path, source):
    dst = str(tmp_path / "out.hipo")
    writer = Writer(dst, source=source)
    raises(ValueError, 'bank "mine" would share (group, item) (50, 3) with bank "src::b"; every '
           "bank needs its own", writer.add_schema, "mine", [("x", "I")], group=50, item=3)
    raises(ValueError, 'bank "src::b" is a bank of the source; decorate adds banks the source '
           "does not hold", writer.add_schema, "src::b", [("x", "I")], group=51, item=3)
    writer.add_schema("fine", [("x", "I")], group=51, item=3)
    offsets = np.zeros(11, np.int64)
    raises(ValueError, 'bank "src::b" has the (group, item) (50, 3) of a bank of the source; '
           "decorate adds banks the source does not hold",
           writer.extend, [("fine", offsets, []), ("src::b", offsets, [])])
    assert not os.path.exists(dst)
    writer.extend([("fine", offsets, [])])
    assert writer.close()["events"] == 10


@pytest.mark.parametrize("make, dst, source", [
    (None, "runs/src.hipo", "runs/src.hipo"),
    (None, "{tmp}/runs/src.hipo", "runs/src.hipo"),
    (None, "runs/src.hipo", "{tmp}/runs/src.hipo"),
    (None, "./runs//src.hipo", "runs/src.hipo"),
    (None, "runs/../runs/src.hipo", "runs/src.hipo"),
    (None, "runs/missing/../src.hipo", "runs/src.hipo"),
    (os.symlink, "link.hipo", "runs/src.hipo"),
    (os.link, "hard.hipo", "runs/src.hipo"),
    (None, "runs/src.hipo", "runs"),
    (None, "runs/src.hipo", "runs/*.hipo"),
    (None, "{tmp}/runs/src.hipo", "run?/s*.hipo"),
], ids=lambda v: getattr(v, "__name__", v))
def test_the_destination_may_not_be_a_source_file(tmp_path, monkeypatch, write, make, dst,
                                                  source):
    monkeypatch.chdir(tmp_path)
    data = source_file()
    write("runs/src.hipo", data)
    write("runs/other.hipo", source_file())
    if make:
        make("runs/src.hipo", dst)
    dst, source = dst.format(tmp=tmp_path), source.format(tmp=tmp_path)
    resolved = "{tmp}/runs/src.hipo".format(tmp=tmp_path) if source.startswith("/") \
        else "runs/src.hipo"
    raises(ValueError, f'decorate destination "{dst}" is the source file "{resolved}"; writing it '
           "would destroy the events still to be copied", Writer, dst, "none", source)
    with open("runs/src.hipo", "rb") as f:
        assert f.read() == data
    assert os.path.islink("link.hipo") == (make is os.symlink)


def test_a_destination_made_the_source_later_is_refused_when_created(tmp_path, monkeypatch,
                                                                     write):
    monkeypatch.chdir(tmp_path)
    data = source_file()
    write("src.hipo", data)
    writer = Writer("later.hipo", source="src.hipo")
    for schema in NEW:
        writer.add_schema(schema.name, schema.cols)
    os.symlink("src.hipo", "later.hipo")
    raises(ValueError, 'decorate destination "later.hipo" is the source file "src.hipo"; writing '
           "it would destroy the events still to be copied", writer.extend, *batch(0, 10))
    with open("src.hipo", "rb") as f:
        assert f.read() == data
    # The refusal changed nothing: with the link gone the writer goes on.
    os.remove("later.hipo")
    writer.extend(*batch(0, 10))
    writer.close()
    check_decorated("later.hipo", "src.hipo", [batch(0, 10)], SOURCE_TAGS)


@pytest.mark.parametrize("content, exc, message", [
    (None, FileNotFoundError, "io error: no such file or directory: {}"),
    (b"HIPO" + bytes(100), CorruptFileError, 'file "{}": invalid HIPO magic at offset 0x1c: '
     "got 0x00000000, expected 0xc0da0100"),
])
def test_an_unreadable_source_is_refused_at_construction(tmp_path, write, content, exc, message):
    source = write("bad.hipo", content) if content else str(tmp_path / "missing.hipo")
    dst = str(tmp_path / "out.hipo")
    raises(exc, message.format(source), Writer, dst, "lz4", source)
    assert not os.path.exists(dst)

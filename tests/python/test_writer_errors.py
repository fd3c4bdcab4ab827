"""Writer's interface and every refusal: signatures, argument conversion, compression names,
column types, item numbering, extend's checks (made before anything is written), closing,
a close that failed, thread binding and re-entrant calls."""
import gc
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from _brevla import Chain, CorruptFileError, Writer
from hipo_bytes import event, hipo_file, record
from writer_model import i64, raises


@pytest.fixture
def dst(tmp_path):
    return str(tmp_path / "out.hipo")


def test_interface():
    assert (Writer.__module__, Writer.__name__, Writer.__qualname__) == \
        ("brevla", "Writer", "Writer")
    assert Writer.__text_signature__ == \
        '(dst, compression="lz4percolumn", source=None, max_record_bytes=None)'
    assert Writer.__doc__ == (
        "Columnar HIPO writer. Creates a new file from column arrays, or, with\n"
        "`source`, copies every event of a file, directory or pattern and adds new\n"
        "banks to each. `max_record_bytes` is at most 536870912. Not thread-shared.")
    signatures = {name: getattr(Writer, name).__text_signature__
                  for name in ("add_schema", "add_config", "extend", "close")}
    assert signatures == {"add_schema": "($self, name, cols, group=1, item=None)",
                          "add_config": "($self, key, value)",
                          "extend": "($self, banks, tags=None, *, skip_empty=False)",
                          "close": "($self)"}
    for name in signatures:
        assert getattr(Writer, name).__doc__.strip()
    with pytest.raises(TypeError):
        type("Sub", (Writer,), {})


UNKNOWN = ('unknown compression "{}": {}. Expected "<codec>" or "<codec>+<layout>", where codec '
           "is one of none, lz4, lz4hc, gzip, zstd, zstd1..zstd6, and layout is one of perchunk, "
           "perbank, percolumn. The older names none, lz4, lz4best, gzip, lz4perbank and "
           "lz4percolumn also still work.")
BUDGET = ("max_record_bytes of {} is above the largest record budget, 536870912 bytes: a record "
          "header describes less than 2^30 stored bytes")
LEVEL = ("zstd level {} out of range: levels 1-6 are supported (above 6 the write cost climbs "
         "steeply for little further gain)")


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"compression": "zip"}, ValueError, UNKNOWN.format("zip", "unknown codec")),
    ({"compression": " lz4"}, ValueError, UNKNOWN.format(" lz4", "unknown codec")),
    ({"compression": "foo+bar"}, ValueError, UNKNOWN.format("foo+bar", "unknown codec")),
    ({"compression": 'A"b\\c\t'}, ValueError, UNKNOWN.format('A\\"b\\\\c\\t', "unknown codec")),
    ({"compression": "gzip+"}, ValueError, UNKNOWN.format("gzip+", "unknown layout")),
    ({"compression": "LZ4+Rows"}, ValueError, UNKNOWN.format("LZ4+Rows", "unknown layout")),
    ({"compression": "zstdx"}, ValueError, UNKNOWN.format("zstdx", "bad zstd level")),
    ({"compression": "zstd-1"}, ValueError, UNKNOWN.format("zstd-1", "bad zstd level")),
    ({"compression": "zstd256"}, ValueError, UNKNOWN.format("zstd256", "bad zstd level")),
    ({"compression": "zstd0"}, ValueError, LEVEL.format(0)),
    ({"compression": "ZSTD7+bogus"}, ValueError, LEVEL.format(7)),
    ({"compression": "zstd255"}, ValueError, LEVEL.format(255)),
    ({"max_record_bytes": 0}, ValueError, "max_record_bytes must be positive"),
    ({"max_record_bytes": 2**29 + 1}, ValueError, BUDGET.format(2**29 + 1)),
    ({"max_record_bytes": 2**62}, ValueError, BUDGET.format(2**62)),
    ({"compression": "zip", "max_record_bytes": 0}, ValueError,
     UNKNOWN.format("zip", "unknown codec")),
], ids=repr)
def test_constructor_refusals(dst, kwargs, exc, message):
    raises(exc, message, Writer, dst, **kwargs)
    assert not os.path.exists(dst)


# Conversion errors name the parameter; their wording is otherwise free.
@pytest.mark.parametrize("args, kwargs, exc, name", [
    ((3,), {}, TypeError, "dst"),
    (("out.hipo",), {"compression": 3}, TypeError, "compression"),
    (("out.hipo",), {"source": 3.5}, TypeError, "source"),
    (("out.hipo",), {"max_record_bytes": "8"}, TypeError, "max_record_bytes"),
    (("out.hipo",), {"max_record_bytes": 1.0}, TypeError, "max_record_bytes"),
    (("out.hipo",), {"max_record_bytes": -1}, OverflowError, "max_record_bytes"),
    (("out.hipo",), {"max_record_bytes": 2**64}, OverflowError, "max_record_bytes"),
    ((), {}, TypeError, "dst"),
    (("out.hipo",), {"level": 3}, TypeError, "level"),
    (("out.hipo", "lz4", None, None, None), {}, TypeError, ""),
])
def test_constructor_argument_conversion(tmp_path, monkeypatch, args, kwargs, exc, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as caught:
        Writer(*args, **kwargs)
    assert type(caught.value) is exc and name in str(caught.value)
    assert os.listdir(tmp_path) == []


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("budget", [True, np.uint64(1), Index(1), 1])
def test_integer_arguments_take_bool_numpy_and_index_objects(dst, budget):
    writer = Writer(dst, "none", None, budget)
    writer.add_schema("t::a", [("x", "I")], group=Index(7), item=np.uint8(3))
    writer.extend([("t::a", i64(0, 1, 2), [])], tags=[np.uint32(5), Index(6)])
    writer.close()
    chain = Chain(dst)
    assert chain.bank_ids() == [("t::a", (7, 3))]
    assert [n for *_, n in chain.record_spans()] == [1, 1]
    assert chain.event_tags().tolist() == [5, 6]


def test_no_file_is_touched_before_the_first_extend_or_close(dst):
    with open(dst, "wb") as f:
        f.write(b"keep me")
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I")])
    writer.add_config("k", "v")
    with open(dst, "rb") as f:
        assert f.read() == b"keep me"
    del writer                      # never built: the file stays as it was
    gc.collect()
    with open(dst, "rb") as f:
        assert f.read() == b"keep me"
    writer = Writer(dst, compression="none")
    writer.extend([])               # builds the writer: the file is truncated and started
    with open(dst, "rb") as f:
        assert f.read() != b"keep me"
    writer.close()
    assert Chain(dst).user_config() == []


@pytest.mark.parametrize("call", [lambda w: w.extend([]), lambda w: w.close()],
                         ids=["extend", "close"])
def test_a_destination_that_cannot_be_created_raises_and_can_be_retried(tmp_path, call):
    dst = str(tmp_path / "missing" / "out.hipo")
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I")])
    with pytest.raises(OSError) as caught:
        call(writer)
    assert type(caught.value) is FileNotFoundError
    assert str(caught.value).startswith(f'file "{dst}": io error: ')
    os.mkdir(tmp_path / "missing")
    writer.extend([("t::a", i64(0, 1), [])])
    assert writer.close()["events"] == 1
    assert Chain(dst).keys() == ["t::a"]


def test_views_and_read_only_arrays_are_accepted(dst):
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I"), ("v", "F#3")])
    offsets = i64(9, 0, 1, 3)[1:]
    x = np.arange(3, dtype=np.int32)
    x.flags.writeable = False
    v = np.frombuffer(np.arange(9, dtype=np.float32).tobytes(), np.float32)
    writer.extend([("t::a", offsets, [("x", x), ("v", v)])])
    writer.close()
    ((_, got_offsets, [(_, got_x, _), (_, got_v, _)]),) = Chain(dst).read_columns([("t::a", [])])
    assert (got_offsets.tolist(), got_x.tolist(), got_v.tolist()) == \
        ([0, 1, 3], [0, 1, 2], list(range(9)))


# Type texts are read by the one parser of the dictionary's column types.
BAD = 'schema parse error: bank "t::a" column "bad": '
NOT_ONE = BAD + "type letter must be a single character, got "
INVALID = BAD + 'bad array length "{}": invalid digit found in string'


@pytest.mark.parametrize("text, message", [
    ("i", BAD + 'unknown type letter "i"'),
    ("IF", NOT_ONE + '"IF"'),
    ("Q#2", BAD + 'unknown type letter "Q"'),
    ("", NOT_ONE + '""'),
    ("#3", NOT_ONE + '""'),
    (' "x ', NOT_ONE + '"\\"x"'),
    ("F#0", BAD + 'array length must be > 0 (got "0")'),
    (" F # 00 ", BAD + 'array length must be > 0 (got "00")'),
    ("F#x", INVALID.format("x")),
    ("F#", BAD + 'bad array length "": cannot parse integer from empty string'),
    ("F#-1", INVALID.format("-1")),
    ("F#++2", INVALID.format("++2")),
    ("F#1.5", INVALID.format("1.5")),
    ("F#4294967296", BAD + 'bad array length "4294967296": number too large to fit in target '
                           'type'),
    ("F#2#3", INVALID.format("2#3")),
    ("B#16777217", BAD + "array length 16777217 exceeds the maximum (16777216)"),
    ("B#20000000", BAD + "array length 20000000 exceeds the maximum (16777216)"),
])
def test_unknown_column_types_are_refused(dst, text, message):
    writer = Writer(dst)
    raises(ValueError, message, writer.add_schema, "t::a", [("ok", "I"), ("bad", text)])


@pytest.mark.parametrize("text, typename", [
    ("I # 4", "int32[4]"), ("F#+2", "float32[2]"), (" D ", "float64"), ("L#1", "int64"),
    ("S#007", "int16[7]"), ("B\t#\t3", "int8[3]"),
])
def test_column_types_accepted(dst, text, typename):
    writer = Writer(dst)
    writer.add_schema("t::a", [("c", text)])
    writer.close()
    assert Chain(dst).typenames() == {"t::a/c": typename}


def test_items_are_numbered_in_declaration_order(dst):
    writer = Writer(dst)
    cols = [("x", "I")]
    writer.add_schema("a", cols)                      # 1
    writer.add_schema("b", cols)                      # 2
    writer.add_schema("c", cols, item=10)             # 10; the next is 11
    writer.add_schema("d", cols)                      # 11
    writer.add_schema("e", cols, item=5)              # below the next: it stays 12
    writer.add_schema("f", cols, group=9)             # 12
    with pytest.raises(ValueError):
        writer.add_schema("g", [("x", "i")])          # a failed call still takes 13
    writer.add_schema("h", cols, 65535)               # 14
    with pytest.raises(ValueError):
        writer.add_schema("a", [("y", "D")])          # declared already: refused, takes 15
    writer.add_schema("i", cols)                      # 16
    writer.close()
    chain = Chain(dst)
    assert chain.bank_ids() == [("a", (1, 1)), ("b", (1, 2)), ("c", (1, 10)), ("d", (1, 11)),
                                ("e", (1, 5)), ("f", (9, 12)), ("h", (65535, 14)), ("i", (1, 16))]
    assert chain.columns("a") == ["x"]


def test_the_dictionary_holds_at_most_65536_schemas(dst):
    writer = Writer(dst)
    for k in range(65536):
        writer.add_schema(f"s{k}", [], group=k)
    with pytest.raises(ValueError, match='dictionary exceeds 65536 schemas.*"one-more"'):
        writer.add_schema("one-more", [])
    assert writer.add_schema("s7", [], group=7) == (7, 8)  # declaring one again still works
    writer.close()
    chain = Chain(dst)
    assert len(chain.keys()) == 65535 and chain.columns("s7") == []


@pytest.mark.parametrize("first", [[], [("t::a", i64(0, 1), [])]], ids=["empty", "one-event"])
def test_declarations_end_with_the_first_extend(dst, first):
    writer = Writer(dst)
    writer.add_schema("t::a", [("x", "I")])
    writer.add_config("k", "v")
    writer.extend(first)
    raises(ValueError, "cannot declare a schema after the first extend()/write",
           writer.add_schema, "t::b", [("y", "I")])
    raises(ValueError, "cannot add config after the first extend()/write",
           writer.add_config, "k2", "v2")
    assert writer.close()["events"] == len(first)
    chain = Chain(dst)
    assert chain.keys() == ["t::a"] and chain.user_config() == [("k", "v")]


@pytest.mark.parametrize("call, exc, name", [
    (lambda w: w.add_schema(1, [("x", "I")]), TypeError, "name"),
    (lambda w: w.add_schema("t", "x/I"), TypeError, "cols"),
    (lambda w: w.add_schema("t", [("x", "I", 1)]), TypeError, "cols"),
    (lambda w: w.add_schema("t", [["x", "I"]]), TypeError, "cols"),
    (lambda w: w.add_schema("t", [("x", 73)]), TypeError, "cols"),
    (lambda w: w.add_schema("t", [], group=65536), OverflowError, "group"),
    (lambda w: w.add_schema("t", [], group=-1), OverflowError, "group"),
    (lambda w: w.add_schema("t", [], item=256), OverflowError, "item"),
    (lambda w: w.add_schema("t", [], item="1"), TypeError, "item"),
    (lambda w: w.add_config("k", 1), TypeError, "value"),
    (lambda w: w.add_config(None, "v"), TypeError, "key"),
])
def test_declaration_argument_conversion(dst, call, exc, name):
    writer = Writer(dst)
    with pytest.raises(exc) as caught:
        call(writer)
    assert type(caught.value) is exc and name in str(caught.value)


# extend: a writer with t::a (x int, v float[3]) and t::b (y double). Each bad batch comes after
# a good bank, and nothing of it may be written.
GOOD = ("t::a", i64(0, 1), [("x", np.array([7], np.int32))])
F32 = np.zeros(12, np.float32)
MISALIGNED = np.frombuffer(bytes(13), np.float32, count=3, offset=1)


def with_good(*banks):
    return [GOOD, *banks]


@pytest.mark.parametrize("banks, tags, message", [
    (with_good(("t::zz", i64(0, 1), [])), None,
     'unknown bank "t::zz"; declare it with new_bank() first'),
    ([("t::a", i64(), [])], None, 'bank "t::a": offsets must be non-empty'),
    ([("t::a", i64(0, 1, 2), []), ("t::b", i64(0, 1), [])], None,
     "all banks in one extend() must cover the same number of events"),
    ([("t::a", i64(0, 1, 2, 3), []), ("t::b", i64(0, 1, 2, 3, 4), [])], None,
     "all banks in one extend() must cover the same number of events"),
    (with_good(("t::b", i64(0, 1), [("q", np.zeros(1))])), None, 'bank "t::b" has no column "q"'),
    ([("t::a", i64(0, 2), [("v", F32[:5])])], None,
     'bank "t::a" column "v": 5 values but offsets × inner-length imply 6'),
    ([("t::a", i64(1, 3), [("x", np.zeros(2, np.int32))])], None,
     'bank "t::a" column "x": 2 values but offsets × inner-length imply 3'),
    ([GOOD], [1, 2], "tags must have one entry per event (2 tags for 1 events)"),
    ([], [1], "tags must have one entry per event (1 tags for 0 events)"),
    (with_good(("t::b", i64(0, 2, 1), [])), None,
     'bank "t::b": offsets must be non-negative and non-decreasing'),
    (with_good(("t::b", i64(-1, 0), [])), None,
     'bank "t::b": offsets must be non-negative and non-decreasing'),
    ([GOOD, GOOD], None,
     'banks of one extend() must differ in (group, item); "t::a" repeats (1, 1)'),
], ids=["unknown-bank", "empty-offsets", "two-events-vs-one", "four-vs-five-offsets",
        "unknown-column", "value-count", "value-count-first-offset", "tags-count",
        "tags-without-banks", "decreasing-offsets", "negative-offset", "bank-twice"])
def test_extend_refusals_write_nothing(dst, banks, tags, message):
    check_refused(dst, ValueError, message, banks, tags)


def test_a_bank_too_large_in_a_later_event_is_refused_before_the_first(dst):
    # Event 0 is fine; event 1's bank of 2^21 rows of 8 bytes would pass the 24-bit size.
    banks = [("t::a", i64(0, 1, 2), [("x", np.array([7, 7], np.int32))]),
             ("t::b", i64(0, 0, 2**21), [])]
    check_refused(dst, ValueError, 'bank "t::b" holds 16777216 bytes of data, over the '
                  "16777215-byte limit a HIPO structure header can describe (24-bit size field); "
                  "split it across events or banks", banks)


NAME = "schema parse error: {} cannot be stored: "
ENDS = "which the dictionary reads as the end of the name"


# What the dictionary's text form "{bank/group/item}{column/T,...}" cannot hold as given.
@pytest.mark.parametrize("bank, columns, message", [
    ("a/b", [("x", "I")], NAME.format('bank name "a/b"') +
     f'it holds "/", "}}" or a NUL, {ENDS}'),
    ("a}", [("x", "I")], NAME.format('bank name "a}"') +
     f'it holds "/", "}}" or a NUL, {ENDS}'),
    (" a", [("x", "I")], NAME.format('bank name " a"') + "it starts or ends with white space, "
                                                         "which the dictionary trims"),
    ("", [("x", "I")], NAME.format('bank name ""') + "it is empty"),
    ("a", [("", "I")], NAME.format('bank "a" column name ""') + "it is empty"),
    ("a", [("x,y", "I")], NAME.format('bank "a" column name "x,y"') +
     f'it holds ",", "/", "}}" or a NUL, {ENDS}'),
    ("a", [("x/y", "I")], NAME.format('bank "a" column name "x/y"') +
     f'it holds ",", "/", "}}" or a NUL, {ENDS}'),
    ("a", [("x}", "I")], NAME.format('bank "a" column name "x}"') +
     f'it holds ",", "/", "}}" or a NUL, {ENDS}'),
    ("a", [("x\t", "I")], NAME.format('bank "a" column name "x\\t"') +
     "it starts or ends with white space, which the dictionary trims"),
    ("a", [("x", "I"), ("x", "F")], 'schema parse error: bank "a" declares column "x" twice'),
    ("a\0b", [("x", "I")], NAME.format('bank name "a\\u{0}b"') +
     f'it holds "/", "}}" or a NUL, {ENDS}'),
    ("a", [("x\0", "I")], NAME.format('bank "a" column name "x\\u{0}"') +
     f'it holds ",", "/", "}}" or a NUL, {ENDS}'),
])
def test_names_the_dictionary_cannot_store_are_refused(dst, bank, columns, message):
    writer = Writer(dst)
    raises(ValueError, message, writer.add_schema, bank, columns)
    writer.add_schema("a::ok", [("x y", "I")])          # inner white space is kept
    writer.close()
    assert Chain(dst).columns("a::ok") == ["x y"]


@pytest.mark.parametrize("key, value, message", [
    ("k", "v" * 2**24, "a configuration value of 16777216 bytes is above the 16777215 bytes a "
                       "stored text holds"),
    ("k" * 2**24, "v", "a configuration key of 16777216 bytes is above the 16777215 bytes a "
                       "stored text holds"),
    ("k", "a\0b", "a configuration value cannot hold a NUL character: readers end the text "
                  "there"),
    ("\0", "v", "a configuration key cannot hold a NUL character: readers end the text there"),
])
def test_configuration_a_file_cannot_hold_is_refused(dst, key, value, message):
    writer = Writer(dst)
    raises(ValueError, message, writer.add_config, key, value)
    writer.add_config("k", "v" * (2**24 - 1))
    writer.close()
    assert Chain(dst).user_config() == [("k", "v" * (2**24 - 1))]


def check_refused(dst, exc, message, banks, tags=None):
    """After one good event, `banks` is refused with `exc` (and `message`, if not None); one
    more good event follows, and the file holds exactly the two good events."""
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I"), ("v", "F#3")])
    writer.add_schema("t::b", [("y", "D")])
    writer.extend([GOOD])
    with pytest.raises(exc) as caught:
        writer.extend(banks, tags)
    assert type(caught.value) is exc
    if message is not None:
        assert str(caught.value) == message
    writer.extend([GOOD], [9])
    assert writer.close()["events"] == 2
    ((_, offsets, [(_, x, _)]),) = Chain(dst).read_columns([("t::a", ["x"])])
    np.testing.assert_array_equal(offsets, [0, 1, 2])
    np.testing.assert_array_equal(x, [7, 7])
    assert Chain(dst).event_tags().tolist() == [0, 9]
    return caught.value


def test_a_bank_is_declared_once_or_again_the_same_way(dst):
    writer = Writer(dst, compression="none")
    cols = [("x", "I"), ("y", "F")]
    assert writer.add_schema("t::a", cols, group=5) == (5, 1)
    # The same declaration again changes nothing; an omitted item stands for the first one's.
    assert writer.add_schema("t::a", cols, group=5) == (5, 1)
    assert writer.add_schema("t::a", cols, group=5, item=1) == (5, 1)
    for other, group, item in [([("y", "I")], 5, None), (cols[::-1], 5, None),
                               ([("x", "I"), ("y", "D")], 5, None), (cols, 6, None),
                               (cols, 5, 2)]:
        raises(ValueError, 'bank "t::a" is declared already, as (5, 1) with other columns or '
               "another (group, item); a bank is declared once",
               writer.add_schema, "t::a", other, group=group, item=item)
    writer.extend([("t::a", i64(0, 1), [("x", np.array([3], np.int32)),
                                         ("y", np.array([0.5], np.float32))])])
    writer.close()
    # The file holds the first declaration, and the batch written to it.
    ((_, offsets, columns),) = Chain(dst).read_columns([("t::a", [])])
    assert [(name, values.tolist()) for name, values, _ in columns] == [("x", [3]), ("y", [0.5])]


def test_one_identifier_is_refused_for_a_second_bank(dst):
    writer = Writer(dst)
    writer.add_schema("t::a", [("x", "I")], item=4)
    raises(ValueError, 'bank "t::c" would share (group, item) (1, 4) with bank "t::a"; every bank '
           "needs its own", writer.add_schema, "t::c", [("z", "S")], item=4)
    raises(ValueError, 'banks of one extend() must differ in (group, item); "t::a" repeats (1, 4)',
           writer.extend, [("t::a", i64(0, 1), []), ("t::a", i64(0, 1), [])])
    assert not os.path.exists(dst)


@pytest.mark.parametrize("letter, dtype", [("B", "int8"), ("S", "int16"), ("I", "int32"),
                                           ("L", "int64"), ("F", "float32"), ("D", "float64")])
@pytest.mark.parametrize("values", [
    lambda dt: np.zeros(2, np.uint8 if dt == "int8" else np.int8),
    lambda dt: np.zeros(2, np.dtype(dt).newbyteorder(">") if dt != "int8" else np.bool_),
    lambda dt: np.zeros((2, 1), dt),
    lambda dt: [0, 0],
], ids=["other-dtype", "big-endian", "two-dimensional", "list"])
def test_values_of_another_kind_are_refused_naming_the_dtype(dst, letter, dtype, values):
    writer = Writer(dst)
    writer.add_schema("t::k", [("c", letter)])
    raises(ValueError, f'column "c": expected a contiguous 1-D {dtype} array',
           writer.extend, [("t::k", i64(0, 2), [("c", values(dtype))])])


@pytest.mark.parametrize("banks, tags, exc, name", [
    (with_good(("t::a", i64(0, 1), [("v", F32[::4])])), None, TypeError, '"v"'),
    (with_good(("t::a", i64(0, 1), [("v", MISALIGNED)])), None, TypeError, '"v"'),
    (with_good(("t::b", np.array([0, 1], np.int32), [])), None, TypeError, "offsets"),
    (with_good(("t::b", [0, 1], [])), None, TypeError, "offsets"),
    (with_good(("t::b", i64(0, 1).reshape(1, 2), [])), None, TypeError, "offsets"),
    (with_good(("t::b", i64(0, 0, 1, 1)[::2], [])), None, TypeError, "offsets"),
    (with_good(("t::b", i64(0, 1))), None, TypeError, "banks"),
    (with_good(["t::b", i64(0, 1), []]), None, TypeError, "banks"),
    (with_good((b"t::b", i64(0, 1), [])), None, TypeError, "banks"),
    (with_good(("t::b", i64(0, 1), [("y",)])), None, TypeError, "banks"),
    (with_good(("t::b", i64(0, 1), "y")), None, TypeError, "banks"),
    ("t::a", None, TypeError, "banks"),
    ([GOOD], [2**32], OverflowError, "tags"),
    ([GOOD], [-1], OverflowError, "tags"),
    ([GOOD], "a", TypeError, "tags"),
], ids=["strided-values", "misaligned-values", "int32-offsets", "list-offsets", "2d-offsets",
        "strided-offsets", "short-tuple", "list-entry", "bytes-name", "short-column-tuple",
        "str-columns", "str-banks", "tag-too-large", "negative-tag", "str-tags"])
def test_extend_argument_conversion(dst, banks, tags, exc, name):
    assert name in str(check_refused(dst, exc, None, banks, tags))


@pytest.mark.parametrize("rows, refused", [
    (2**21 - 1, None),
    (2**21, 'bank "t::big" holds 16777216 bytes of data, over the 16777215-byte limit a HIPO '
            "structure header can describe (24-bit size field); split it across events or banks"),
    # Rows whose bytes pass 2^64.
    (2**62, 'bank "t::big" has 4611686018427387904 rows in event 1 of the batch, more than a '
            "bank holds in one event"),
])
def test_a_bank_of_16_mib_is_refused_before_any_event_is_written(dst, rows, refused):
    writer = Writer(dst, compression="lz4")
    writer.add_schema("t::big", [("x", "L")])
    batch = [("t::big", i64(0, 1, 1 + rows), [])]
    if not refused:
        writer.extend(batch)
        assert writer.close()["events"] == 2
        return
    # Nothing in the file is corrupt: the batch is what cannot be written.
    raises(ValueError, refused, writer.extend, batch)
    assert not os.path.exists(dst)
    writer.extend(batch[:0])
    assert writer.close()["events"] == 0


def test_a_closed_writer_refuses_events_and_reports_only_its_count(dst):
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I")])
    writer.extend([("t::a", i64(0, 1, 3), [])])
    first = writer.close()
    assert first == {"events": 2, "records": 1, "bytes": os.path.getsize(dst)}
    assert list(first) == ["events", "records", "bytes"]
    data, stat = open(dst, "rb").read(), os.stat(dst)
    assert writer.close() == {"events": 2, "records": 0, "bytes": 0}
    raises(ValueError, "writer is closed", writer.extend, [("t::a", i64(0, 1), [])])
    raises(ValueError, "writer is closed", writer.extend, [])
    assert writer.close() == {"events": 2, "records": 0, "bytes": 0}
    assert open(dst, "rb").read() == data and os.stat(dst).st_mtime_ns == stat.st_mtime_ns


@pytest.mark.parametrize("compression", [None, "none", "zstd+perbank"])
def test_an_empty_writer_makes_a_complete_file(dst, compression):
    writer = Writer(dst) if compression is None else Writer(dst, compression)
    summary = writer.close()
    with open(dst, "rb") as f:
        data = f.read()
    # Header, an empty dictionary record and a trailer whose index bank has size 0.
    assert data == hipo_file([], user_register=0, user_ints=(0, 0))
    assert summary == {"events": 0, "records": 0, "bytes": len(data)}
    assert writer.close() == {"events": 0, "records": 0, "bytes": 0}
    chain = Chain(dst)
    assert (chain.num_entries, chain.keys(), chain.record_count()) == (0, [], 0)


def test_a_dropped_writer_finishes_its_file(tmp_path):
    created = str(tmp_path / "created.hipo")
    writer = Writer(created, compression="lz4")
    writer.add_schema("t::a", [("x", "I")])
    writer.extend([("t::a", i64(0, 2, 2, 2), [("x", np.array([4, 5], np.int32))])], [3, 2, 1])
    del writer
    gc.collect()
    chain = Chain(created)
    assert chain.file_header()[5] is True
    assert chain.event_tags().tolist() == [3, 2, 1]
    # A decorate copy short of its source is no copy of it: dropped, it removes its output.
    decorated = str(tmp_path / "decorated.hipo")
    writer = Writer(decorated, compression="lz4", source=created)
    writer.add_schema("t::b", [("y", "I")])
    writer.extend([("t::b", i64(0, 1), [])])
    with pytest.raises(ValueError, match="decorate covered 1 of the source's 3 events"):
        writer.close()
    del writer
    gc.collect()
    assert not os.path.exists(decorated)
    # Covered whole, it is finished like any other.
    writer = Writer(decorated, compression="lz4", source=created)
    writer.add_schema("t::b", [("y", "I")])
    writer.extend([("t::b", i64(0, 1, 1, 1), [])])
    del writer
    gc.collect()
    chain = Chain(decorated)
    assert chain.file_header()[5] is True
    assert chain.event_tags().tolist() == [3, 2, 1]


FAILING_CLOSE = """
import resource, signal
import numpy as np
from _brevla import Writer

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)      # writes past the limit fail with EFBIG
writer = Writer("out.hipo", compression="none")
writer.add_schema("t::a", [("x", "L")])
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
writer.extend([("t::a", np.array([0, 10000], np.int64), [])])   # pending: 80 kB
calls = [writer.close, writer.close, lambda: writer.extend([]),
         lambda: writer.add_schema("t::b", []), lambda: writer.add_config("k", "v")]
for call in calls:
    try:
        call()
        print("returned")
    except Exception as e:
        print(type(e).__name__, e)
"""


def test_a_writer_whose_close_failed_refuses_further_use(tmp_path):
    done = subprocess.run([sys.executable, "-c", FAILING_CLOSE], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    unusable = "ValueError the writer failed to finish its file and cannot be used again"
    assert done.stdout.splitlines() == [
        "OSError io error: File too large", unusable, unusable,
        "ValueError cannot declare a schema after the first extend()/write",
        "ValueError cannot add config after the first extend()/write"]
    # The core writer's own last attempt, when it is destroyed, reports on standard error.
    assert "dropped without finish() and the best-effort finalize failed" in done.stderr


CALLS = {
    "add_schema": lambda w: w.add_schema("t::b", [("y", "I")]),
    "add_config": lambda w: w.add_config("k", "v"),
    "extend": lambda w: w.extend([("t::a", i64(0, 1), [])]),
    "close": lambda w: w.close(),
}


def in_thread(call):
    """Runs `call` on a new thread; returns what it raised, or None."""
    caught = []

    def run():
        try:
            call()
        except Exception as e:          # noqa: BLE001 - handed back to the test
            caught.append(e)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return caught[0] if caught else None


def test_a_writer_is_bound_to_its_thread(dst):
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I")])
    for name, call in CALLS.items():
        error = in_thread(lambda: call(writer))
        assert type(error) is RuntimeError, name
        assert str(error) == ("a brevla Writer may only be used from the thread that created "
                              "it: hand the batches to that thread, or make one writer per thread")
    # Nothing happened: the writer goes on on its own thread.
    writer.extend([("t::a", i64(0, 1), [])])
    assert writer.close()["events"] == 1
    assert Chain(dst).keys() == ["t::a"] and Chain(dst).user_config() == []


def error_name(call):
    try:
        call()
    except Exception as e:              # noqa: BLE001 - its name is the answer
        return type(e).__name__
    return None


def test_a_writer_made_on_another_thread_belongs_to_that_thread(dst):
    box, made, done = [], threading.Event(), threading.Event()

    def owner():
        box.append(Writer(dst))
        made.set()
        done.wait()
        box.clear()                     # dropped on its own thread

    thread = threading.Thread(target=owner)
    thread.start()
    made.wait()
    try:
        # Only the errors' names are kept: a kept traceback would keep the writer alive past
        # its thread's drop.
        assert {name: error_name(lambda: call(box[0])) for name, call in CALLS.items()} == \
            dict.fromkeys(CALLS, "RuntimeError")
    finally:
        done.set()
        thread.join()
    assert not os.path.exists(dst)      # never built: no file


class Reenter:
    """An integer whose conversion calls back into the writer and keeps what that raised."""

    def __init__(self, call):
        self.call, self.raised = call, []

    def __index__(self):
        try:
            self.call()
        except Exception as e:
            self.raised.append(e)
        return 2


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("during", ["add_schema", "extend"])
def test_a_call_during_argument_conversion_is_refused(dst, during, name):
    writer = Writer(dst, compression="none")
    writer.add_schema("t::a", [("x", "I")])
    inner = Reenter(lambda: CALLS[name](writer))
    if during == "add_schema":
        writer.add_schema("t::c", [("z", "I")], group=inner)
    else:
        writer.extend([("t::a", i64(0, 1), [])], tags=[inner])
    assert [(type(e), str(e)) for e in inner.raised] == \
        [(RuntimeError, "the Writer is already in use by another call")]
    writer.close()
    # The refused inner call left no trace.
    chain = Chain(dst)
    assert chain.user_config() == []
    assert chain.keys() == (["t::a", "t::c"] if during == "add_schema" else ["t::a"])
    assert chain.event_tags().tolist() == ([2] if during == "extend" else [])


DROP_ON_OTHER_THREAD = """
import sys, threading
from _brevla import Writer

reports = []
sys.unraisablehook = lambda report: reports.append(report.exc_value)
writer = Writer("out.hipo", compression="none")
writer.extend([])
holder = [writer]
del writer
thread = threading.Thread(target=holder.clear)
thread.start()
thread.join()
print(len(reports), *{type(e).__name__ for e in reports})
"""


def test_a_writer_dropped_on_another_thread_reports_and_leaves_its_file(tmp_path):
    done = subprocess.run([sys.executable, "-c", DROP_ON_OTHER_THREAD], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["1", "RuntimeError"]
    data = (tmp_path / "out.hipo").read_bytes()
    assert len(data) < 56 or not data[21] & 0x04      # not finished: no trailer bit


@pytest.mark.parametrize("source_schemas, declared", [
    (None, [("a", 1, 4), ("b", 1, 4)]),
    (None, [("a", 1, 255), ("b", 1, None)]),
    (["{s::x/5/1}{x/I}"], [("a", 1, None), ("b", 5, 1)]),
], ids=["explicit-item", "automatic-item-at-255", "decorate-with-a-source-identifier"])
def test_a_second_bank_of_one_identifier_is_refused_before_any_file(dst, write, source_schemas,
                                                                    declared):
    # A dictionary giving one (group, item) to two banks would make a file no reader opens.
    kwargs = {}
    if source_schemas:
        kwargs["source"] = write("source.hipo", hipo_file([record([event([])])],
                                                          schemas=source_schemas))
    writer = Writer(dst, **kwargs)
    (first, group, item), (second, group2, item2) = declared
    writer.add_schema(first, [("x", "I")], group=group, item=item)
    with pytest.raises(ValueError, match="every bank needs its own"):
        writer.add_schema(second, [("x", "I")], group=group2, item=item2)
    assert not os.path.exists(dst)

"""Writer round trips: what extend() is given reads back through read_columns,
read_columns_at and event_tags, for every compression name, layout and record budget; an
uncompressed file is, byte for byte, the standard HIPO file hipo_bytes lays out."""
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _brevla import Chain
from hipo_bytes import data_records
from writer_model import (COMPRESSIONS, DEFAULT_BUDGET, DTYPES, Schema, check_read, cut,
                          event_bytes, expected_file, i64, model_events, write)

# Every element type; arrays (type texts with blanks); a bank sometimes present with 0 rows;
# a bank declared and never written.
ALL = Schema("t::all", [("b", "B"), ("s", "S"), ("i", "I"), ("l", "L"), ("f", "F"), ("d", "D")],
             300, 1)
ARR = Schema("t::arr", [("v", "F#3"), ("k", " S "), ("w", "L # 2")], 300, 2)
ONE = Schema("t::one", [("x", "D")], 7, 9)
NEVER = Schema("t::never", [("y", "I#4")], 300, 3)
SCHEMAS = [ALL, ARR, ONE, NEVER]
CONFIG = [("run", "5036"), ("", ""), ("run", "again")]


def col(letter, values):
    return np.array(values, DTYPES[letter])


BATCHES = [
    # Extremes of every type; ARR gets only v, its k and w stay zero.
    ([("t::all", i64(0, 2, 2, 3), [
        ("b", col("B", [-128, 127, 1])), ("s", col("S", [-32768, 32767, 2])),
        ("i", col("I", [-2**31, 2**31 - 1, 3])), ("l", col("L", [-2**63, 2**63 - 1, 4])),
        ("f", col("F", [1.5, -0.0, np.finfo(np.float32).tiny / 2])),
        ("d", col("D", [1e300, np.inf, -5e-324]))]),
      ("t::arr", i64(0, 1, 3, 3), [("v", col("F", range(9)))])],
     [1, 2**32 - 1, 7]),
    # No banks: no events.
    ([], None),
    # ONE present with 0 rows; ARR's offsets start at 2, leaving the first values unused.
    ([("t::one", i64(0, 0, 0), []),
      ("t::arr", i64(2, 3, 4), [("k", col("S", [9, 9, -5, 6])), ("w", col("L", range(8)))])],
     None),
    ([("t::one", i64(0, 2), [("x", col("D", [np.nan, -np.inf]))]),
      ("t::all", i64(0, 1), [("l", col("L", [-1]))])],
     [5]),
]
EVENTS = model_events(SCHEMAS, BATCHES)
HEADER = (6, 1, 0, "little", True, True, 0, 0, 0, 0x50000506)


def check_file(path, summary, compression, schemas, events, budget):
    """Reads, records (cut, numbered, with the name's code) and, uncompressed, every byte."""
    check_read(path, schemas, events)
    with open(path, "rb") as f:
        data = f.read()
    counts = cut([len(event_bytes(*e)) for e in events], budget or DEFAULT_BUDGET)
    chain = Chain(path)
    assert chain.file_header() == HEADER
    starts = np.cumsum([0] + counts[:-1]).tolist()
    assert chain.record_spans() == [(0, r, s, n) for r, (s, n) in enumerate(zip(starts, counts))]
    code = COMPRESSIONS[compression]
    assert [(number, n, c) for _, _, number, n, c in data_records(data)] == \
        [(r + 1, n, code) for r, n in enumerate(counts)]
    assert summary == {"events": len(events), "records": len(counts), "bytes": len(data)}
    if code == 0:
        assert data == expected_file(schemas, events, budget)


def writer_kwargs(compression, budget):
    kwargs = {} if compression is None else {"compression": compression}
    if budget is not None:
        kwargs["max_record_bytes"] = budget
    return kwargs


@pytest.mark.parametrize("budget", [None, 150])
@pytest.mark.parametrize("compression", list(COMPRESSIONS), ids=str)
def test_every_compression_round_trips(tmp_path, compression, budget):
    path = str(tmp_path / "out.hipo")
    summary = write(path, SCHEMAS, BATCHES, **writer_kwargs(compression, budget))
    check_file(path, summary, compression, SCHEMAS, EVENTS, budget)


@pytest.mark.parametrize("compression, code", [
    ("LZ4PerBank", 6), ("ZSTD2 + Column", 8), (" lz4 + bank", 9), ("zstd003", 4),
    ("zstd6+perbank", 5), ("lz4best+chunk", 2), ("GZIP+PerColumn", 12), ("None+Column", 14),
])
def test_compression_names_are_case_and_blank_tolerant(tmp_path, compression, code):
    path = str(tmp_path / "out.hipo")
    write(path, SCHEMAS, BATCHES, compression=compression)
    check_read(path, SCHEMAS, EVENTS)
    with open(path, "rb") as f:
        assert {c for *_, c in data_records(f.read())} == {code}


def test_configuration_pairs_are_kept_in_order_with_the_file_laid_out_exactly(tmp_path):
    path = str(tmp_path / "out.hipo")
    write(path, SCHEMAS, BATCHES, config=CONFIG, compression="none")
    # Every pair is written; a reader keeps a repeated key's first position and last value.
    assert Chain(path).user_config() == [("run", "again"), ("", "")]
    with open(path, "rb") as f:
        assert f.read() == expected_file(SCHEMAS, EVENTS, config=CONFIG)


# Random schemas and batches.
TYPE_TEXTS = st.builds(
    lambda letter, count, blanks: letter if count is None else
    (f" {letter} # {count} " if blanks else f"{letter}#{count}"),
    st.sampled_from("BSILFD"), st.sampled_from([None, 1, 2, 3, 7]), st.booleans())


def random_values(rng, letter, count):
    """Random bits: every integer and every float, NaN payloads and subnormals included."""
    dtype = np.dtype(DTYPES[letter])
    return rng.integers(0, 256, count * dtype.itemsize, dtype=np.uint8).view(dtype)


@st.composite
def models(draw):
    schemas = []
    for b in range(draw(st.integers(1, 3))):
        cols = [(f"c{k}", draw(TYPE_TEXTS)) for k in range(draw(st.integers(1, 4)))]
        schemas.append(Schema(f"h::b{b}", cols, draw(st.integers(0, 65535)), b + 1))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    batches = []
    for _ in range(draw(st.integers(1, 3))):
        chosen = draw(st.permutations(schemas))[:draw(st.integers(0, len(schemas)))]
        count = draw(st.integers(0, 5)) if chosen else 0
        banks = []
        for schema in chosen:
            rows = draw(st.lists(st.integers(0, 4), min_size=count, max_size=count))
            offsets = np.cumsum([draw(st.integers(0, 2))] + rows).astype(np.int64)
            supplied = [(c, t, n) for c, t, n in schema.columns if draw(st.booleans())]
            values = [(c, random_values(rng, t, int(offsets[-1]) * n)) for c, t, n in supplied]
            banks.append((schema.name, offsets, values))
        tags = draw(st.none() | st.lists(st.integers(0, 2**32 - 1), min_size=count,
                                         max_size=count))
        batches.append((banks, tags))
    return schemas, batches


BUDGETS = st.none() | st.integers(1, 400)
EXAMPLES = settings(max_examples=300, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


@EXAMPLES
@given(models(), st.sampled_from(list(COMPRESSIONS)), BUDGETS)
def test_random_batches_round_trip(model, compression, budget):
    schemas, batches = model
    with tempfile.TemporaryDirectory() as directory:
        path = f"{directory}/out.hipo"
        summary = write(path, schemas, batches, **writer_kwargs(compression, budget))
        check_file(path, summary, compression, schemas, model_events(schemas, batches), budget)


@EXAMPLES
@given(models(), BUDGETS)
def test_random_uncompressed_files_are_standard_hipo_byte_for_byte(model, budget):
    schemas, batches = model
    with tempfile.TemporaryDirectory() as directory:
        path = f"{directory}/out.hipo"
        summary = write(path, schemas, batches, **writer_kwargs("none", budget))
        check_file(path, summary, "none", schemas, model_events(schemas, batches), budget)

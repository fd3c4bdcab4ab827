"""How the writer cuts records, seen from Python: the byte budget and its default by
compression, the event limit, and a file cut off by a crash still reading back record by record."""
import inspect
import signal
import subprocess
import sys

import numpy as np
import pytest

from _brevla import Chain, Writer
from hipo_bytes import data_records

MIB = 1 << 20


def spans(path):
    return Chain(path).record_spans()


def assert_records(path, counts):
    """The file's records hold `counts` events, one after the other."""
    starts = np.cumsum([0] + counts[:-1]).tolist()
    assert spans(path) == [(0, r, s, n) for r, (s, n) in enumerate(zip(starts, counts))]


def write_rows(path, rows, cols=(("x", "I"),), **kwargs):
    """One event per entry of `rows`, its bank holding that many rows of zeros."""
    writer = Writer(path, **kwargs)
    writer.add_schema("t::z", list(cols))
    writer.extend([("t::z", np.cumsum([0] + rows).astype(np.int64), [])])
    return writer.close()


# Events of 40 bytes (16 header + 8 bank header + 4 ints): two fit in 40 + 40 + 4 = 84 bytes,
# three in 40 + 40 + 40 + 8 = 128.
@pytest.mark.parametrize("budget, counts", [
    (1, [1, 1, 1, 1, 1]),
    (83, [1, 1, 1, 1, 1]),
    (84, [2, 2, 1]),
    (100, [2, 2, 1]),
    (127, [2, 2, 1]),
    (128, [3, 2]),
    (171, [3, 2]),
    (172, [4, 1]),
    (2**29, [5]),             # the largest budget
])
@pytest.mark.parametrize("compression", ["none", "lz4", "lz4percolumn", "zstd6+perbank"])
def test_records_are_cut_at_the_byte_budget(tmp_path, compression, budget, counts):
    path = str(tmp_path / "cut.hipo")
    summary = write_rows(path, [4] * 5, compression=compression, max_record_bytes=budget)
    assert_records(path, counts)
    assert summary["records"] == len(counts) and summary["events"] == 5


# Two events of (budget - 4) / 2 bytes fill a record exactly; one byte more cuts it in two.
# Rows of the byte column are bytes; 24 bytes are event and bank headers.
@pytest.mark.parametrize("kwargs, budget", [
    ({}, 32 * MIB),
    ({"compression": "lz4percolumn"}, 32 * MIB),
    ({"compression": "lz4perbank"}, 32 * MIB),
    ({"compression": "lz4hc+percolumn"}, 32 * MIB),
    ({"compression": "lz4+percolumn"}, 8 * MIB),
    ({"compression": "lz4hc"}, 8 * MIB),
    ({"compression": "zstd+percolumn"}, 8 * MIB),
    ({"compression": "lz4"}, 8 * MIB),
    ({"compression": "none"}, 8 * MIB),
    ({"compression": "lz4percolumn", "max_record_bytes": 8 * MIB}, 8 * MIB),
], ids=lambda v: str(v) if isinstance(v, dict) else f"{v >> 20}MiB")
def test_default_budget_follows_the_compression(tmp_path, kwargs, budget):
    fits = (budget - 4) // 2 - 24
    path = str(tmp_path / "big.hipo")
    write_rows(path, [fits, fits], cols=[("x", "B")], **kwargs)
    assert_records(path, [2])
    write_rows(path, [fits, fits + 1], cols=[("x", "B")], **kwargs)
    assert_records(path, [1, 1])


def test_a_record_holds_at_most_a_million_events(tmp_path):
    path = str(tmp_path / "many.hipo")
    write_rows(path, [0] * 1_000_001, compression="none", max_record_bytes=2**29)
    assert_records(path, [1_000_000, 1])


ROWS = 500            # 4000 bytes of int64 per event
BUDGET = 20000        # below the 8192-byte output buffer, so records go straight to the file
BATCHES = [3, 7, 11, 5]


def values(first, count):
    """The values of events first..first+count-1: hashed, so that LZ4 cannot shrink them."""
    k = np.arange(first * ROWS, (first + count) * ROWS, dtype=np.uint64)
    return (k * np.uint64(0x9E3779B97F4A7C15)).view(np.int64)


CHILD = f"""
import os, signal, sys
import numpy as np
from _brevla import Writer

ROWS = {ROWS}
{inspect.getsource(values)}
writer = Writer(sys.argv[1], compression=sys.argv[2], max_record_bytes={BUDGET})
writer.add_schema("t::h", [("v", "L")])
done = 0
for count in {BATCHES}:
    offsets = np.arange(0, (count + 1) * ROWS, ROWS, dtype=np.int64)
    writer.extend([("t::h", offsets, [("v", values(done, count))])],
                  tags=list(range(done, done + count)))
    done += count
os.kill(os.getpid(), signal.SIGKILL)
"""


# Uncompressed records are written as they are cut; LZ4 records are compressed on the pool, and
# those still there at the kill are lost with the process, while every one written stays whole.
@pytest.mark.parametrize("compression, least", [("none", 24), ("lz4", 4)])
def test_a_killed_writer_leaves_every_cut_record_readable(tmp_path, compression, least):
    path = str(tmp_path / "killed.hipo")
    done = subprocess.run([sys.executable, "-c", CHILD, path, compression], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    # Events of 4024 bytes: four make 16096 + 16 bytes of index, a fifth would pass 20000.
    # The 26 events were cut into six records of four; the last two were still pending.
    chain = Chain(path)
    assert chain.file_header()[5] is False        # no trailer: the file was indexed by scanning
    got = chain.num_entries
    assert got >= least and got % 4 == 0
    with open(path, "rb") as f:
        records = data_records(f.read())
    code = 0 if compression == "none" else 1
    assert [(number, n, c) for _, _, number, n, c in records] == \
        [(r + 1, 4, code) for r in range(got // 4)]
    ((_, offsets, [(_, v, _)]),) = chain.read_columns([("t::h", [])])
    np.testing.assert_array_equal(offsets, np.arange(got + 1) * ROWS)
    np.testing.assert_array_equal(v, values(0, got))
    assert chain.event_tags().tolist() == list(range(got))

"""Writer.extend end to end, from NumPy arrays to a file, against the core writer alone writing the
same events.

Usage: python3 bench/extend_bench.py [events] [build dir]   (default 160000 events, build/rel)

The arrays hold CLAS12-like banks (particles, calorimeter hits, tracks) with 0-20, 0-20 and 0-6
rows per event, written with the default compression ("lz4percolumn") in batches of 10,000 events.
The written file is then read back and rewritten by `write_bench --rewrite`, which times the core
writer on exactly those events.
"""
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import _brevla

BANKS = {
    "REC::Particle": (300, 1, 20, "I F F F F F F F B F F S"),
    "REC::Calorimeter": (300, 2, 20, "S S B B B F F F F F F F F F F F F F F F F F F F S"),
    "REC::Track": (300, 3, 6, "S S B B S B F S F F F F F F"),
}
DTYPES = {"B": np.int8, "S": np.int16, "I": np.int32, "F": np.float32}
BATCH = 10_000


def batch(rng, events):
    """One extend() argument of `events` events, and its bytes of event data."""
    banks, size = [], 16 * events
    for name, (_, _, most, types) in BANKS.items():
        rows = rng.integers(0, most + 1, events)
        offsets = np.zeros(events + 1, dtype=np.int64)
        np.cumsum(rows, out=offsets[1:])
        columns = []
        for c, letter in enumerate(types.split()):
            n = int(offsets[-1])
            if letter == "F":
                values = np.round(rng.normal(0, 50, n), 3).astype(np.float32)
            else:
                values = rng.integers(-100, 100, n).astype(DTYPES[letter])
            columns.append((f"c{c}", values))
            size += values.nbytes
        size += 8 * events
        banks.append((name, offsets, columns))
    return banks, size


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 160_000
    build = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "build/rel")
    rng = np.random.default_rng(12)
    batches = [batch(rng, min(BATCH, events - at)) for at in range(0, events, BATCH)]
    data = sum(size for _, size in batches)
    with tempfile.TemporaryDirectory() as tmp:
        path = str(pathlib.Path(tmp) / "extend.hipo")
        start = time.perf_counter()
        writer = _brevla.Writer(path)
        for name, (group, item, _, types) in BANKS.items():
            writer.add_schema(name, [(f"c{c}", t) for c, t in enumerate(types.split())],
                              group=group, item=item)
        for banks, _ in batches:
            writer.extend(banks)
        counts = writer.close()
        seconds = time.perf_counter() - start
        print(f"Writer.extend, lz4percolumn: {data / 1e6 / seconds:.1f} MB/s of {data / 1e6:.1f} MB "
              f"of event data ({counts['events']} events, {counts['records']} records, "
              f"{counts['bytes'] / 1e6:.1f} MB file)")
        subprocess.run([str(build / "bench" / "write_bench"), "--rewrite", path], check=True)


if __name__ == "__main__":
    main()

"""Writer.extend end to end, from NumPy arrays to a file, per layout, beside the bare codec
compressing the same events.

Usage: python3 bench/extend_bench.py [events] [build dir]   (default 1,000,000 events, build/rel)

Two datasets, both in batches of 100,000 events with `skip_empty=True`:
- samples: the two banks of the shared sample files (bench::hits, bench::tracks, six columns each,
  the samples' values), about 256 bytes per event, as every existing CLAS12 file holds them;
- clas12: CLAS12-like banks (particles, calorimeter hits, tracks) with 0-20, 0-20 and 0-6 rows per
  event, about 1.4 KB per event, a quarter as many events.
Each written file is then handed to `write_bench --bare`, which reads its events back and times the
bare LZ4 library compressing exactly those bytes in pieces of the record budget, on one thread.
Figures are MB/s of event data (wall time for extend, the thread's CPU time for the bare codec),
medians of three runs taken in turn.
"""
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _brevla

BATCH = 100_000
LAYOUTS = ["lz4", "lz4+perbank", "lz4+percolumn", "lz4percolumn"]

CLAS12 = {
    "REC::Particle": (300, 1, 20, "I F F F F F F F B F F S"),
    "REC::Calorimeter": (300, 2, 20, "S S B B B F F F F F F F F F F F F F F F F F F F S"),
    "REC::Track": (300, 3, 6, "S S B B S B F S F F F F F F"),
}
DTYPES = {"B": np.int8, "S": np.int16, "I": np.int32, "L": np.int64, "F": np.float32,
          "D": np.float64}
SAMPLES = {
    "bench::hits": (200, 2, [("id", "I"), ("sector", "B"), ("layer", "S"), ("energy", "F"),
                             ("time", "D"), ("mask", "L")]),
    "bench::tracks": (200, 3, [("pid", "I"), ("charge", "B"), ("px", "F"), ("py", "F"),
                               ("pz", "F"), ("chi2", "D")]),
}


def offsets_of(rows):
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(rows, out=offsets[1:])
    return offsets


def event_bytes(banks):
    """Bytes of event data the batch makes with skip_empty: headers, structures and values."""
    events = len(banks[0][1]) - 1
    size = 16 * events
    for _, offsets, columns in banks:
        size += 8 * int(np.count_nonzero(np.diff(offsets)))
        size += sum(values.nbytes for _, values in columns)
    return size


def samples_batch(first, events):
    """Events first .. first + events - 1 of the samples' banks, with the samples' formulas."""
    e = np.arange(first, first + events, dtype=np.int64)
    hits = 1 + (7 * e) % 13
    tracks = e % 4
    batch = []
    for name, rows in (("bench::hits", hits), ("bench::tracks", tracks)):
        offsets = offsets_of(rows)
        ev = np.repeat(e, rows)
        r = np.arange(int(offsets[-1]), dtype=np.int64) - np.repeat(offsets[:-1], rows)
        if name == "bench::hits":
            values = [100 * ev + r, (ev + r) % 256 - 128, (31 * ev + 17 * r) % 65536 - 32768,
                      0.25 * ev + r, 0.5 * ev + 0.125 * r, (ev << 32) + r]
        else:
            values = [ev % 1000 - 500 + r, np.where(r % 2 == 0, -1, 1), r + 0.5,
                      -0.25 * (ev % 100), 0.125 * ev, ev / 8 + r]
        columns = [(column, np.ascontiguousarray(v, dtype=DTYPES[letter]))
                   for (column, letter), v in zip(SAMPLES[name][2], values)]
        batch.append((name, offsets, columns))
    return batch


def clas12_batch(rng, events):
    batch = []
    for name, (_, _, most, types) in CLAS12.items():
        offsets = offsets_of(rng.integers(0, most + 1, events))
        n = int(offsets[-1])
        columns = []
        for c, letter in enumerate(types.split()):
            if letter == "F":
                values = np.round(rng.normal(0, 50, n), 3).astype(np.float32)
            else:
                values = rng.integers(-100, 100, n).astype(DTYPES[letter])
            columns.append((f"c{c}", values))
        batch.append((name, offsets, columns))
    return batch


def declare(writer, dataset):
    if dataset == "samples":
        for name, (group, item, columns) in SAMPLES.items():
            writer.add_schema(name, columns, group=group, item=item)
    else:
        for name, (group, item, _, types) in CLAS12.items():
            writer.add_schema(name, [(f"c{c}", t) for c, t in enumerate(types.split())],
                              group=group, item=item)


def extend_seconds(path, dataset, compression, batches):
    start = time.perf_counter()
    writer = _brevla.Writer(path, compression)
    declare(writer, dataset)
    for banks in batches:
        writer.extend(banks, skip_empty=True)
    writer.close()
    return time.perf_counter() - start


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    build = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "build/rel")
    rng = np.random.default_rng(12)
    datasets = {
        "samples": [samples_batch(at, min(BATCH, events - at)) for at in range(0, events, BATCH)],
        "clas12": [clas12_batch(rng, min(BATCH, events // 4 - at))
                   for at in range(0, events // 4, BATCH)],
    }
    print(f"{'dataset':8} {'compression':14} {'extend MB/s':>11} {'file MB':>8} "
          f"{'bare MB/s':>10} {'bare/extend':>11}")
    with tempfile.TemporaryDirectory() as tmp:
        for dataset, batches in datasets.items():
            data = sum(event_bytes(banks) for banks in batches)
            for compression in LAYOUTS:
                path = str(pathlib.Path(tmp) / f"{dataset}.hipo")
                seconds = statistics.median(
                    extend_seconds(path, dataset, compression, batches) for _ in range(3))
                size = pathlib.Path(path).stat().st_size
                bare = subprocess.run(
                    [str(build / "bench" / "write_bench"), "--bare", path,
                     "lz4hc" if compression == "lz4percolumn" else "lz4"],
                    check=True, capture_output=True, text=True).stdout.split()
                bare_rate = float(bare[0])
                rate = data / 1e6 / seconds
                print(f"{dataset:8} {compression:14} {rate:11.1f} {size / 1e6:8.1f} "
                      f"{bare_rate:10.1f} {bare_rate / rate:10.2f}x")


if __name__ == "__main__":
    main()

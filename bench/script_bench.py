"""What a script sees: each run a new Python process that imports brevla, opens a file and reads
once, timed by the wall clock inside the process, then reads the same again. Runs alternate with
the floor, a fresh process of bench/first_read_bench doing the bare pread and LZ4 calls on the
same stored bytes into untouched memory, so that the machine's drift falls on both.

Usage: python3 bench/script_bench.py [runs] [small events] [CLAS12-like events]
       (defaults 5, 1,000,000 and 300,000)

The build directory holding first_read_bench is build/venv (scripts/test.sh builds it), or
$BREVLA_BENCH_DIR. Files: the samples' two banks (about 256 B events) repeated in the standard
LZ4 layout, and CLAS12-like events in the standard and per-column LZ4 layouts; they stay in the
page cache, so the disk is not measured. Printed per read: the median of the first read and of
the second, each beside the floor's (ms, and the ratio), and for the pool (threads=0) its first
read's speed-up over one thread.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import brevla

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import clas12_events  # noqa: E402

FLOOR = pathlib.Path(os.environ.get("BREVLA_BENCH_DIR", ROOT / "build" / "venv" / "bench")) / \
    "first_read_bench"
CHILD = """
import json, sys, time
start = time.perf_counter()
import brevla
imported = time.perf_counter()
f = brevla.open(sys.argv[1])
opened = time.perf_counter()
expressions, threads = json.loads(sys.argv[2]), int(sys.argv[3])
f.arrays(expressions, threads=threads)
first = time.perf_counter()
f.arrays(expressions, threads=threads)
second = time.perf_counter()
print(json.dumps({"import": imported - start, "open": opened - imported,
                  "first": first - opened, "second": second - first}))
"""


def small_file(path, events):
    """The samples' two banks, repeated to `events` events, in the standard LZ4 layout."""
    sample = brevla.open(str(ROOT / "tests" / "data" / "samples" / "bench_2banks_small.hipo"))
    banks = sample.arrays(library="np")
    with brevla.recreate(path, "lz4") as out:
        for bank in banks:
            columns = {c: t for k, t in sample.typenames().items()
                       for b, _, c in [k.rpartition("/")] if b == bank}
            out.new_bank(bank, columns, *sample.bank_ids[bank])
        for _ in range(events // len(sample)):
            out.extend(banks)


def child(path, expressions, threads):
    out = subprocess.run([sys.executable, "-c", CHILD, path, json.dumps(expressions),
                          str(threads)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def floor(path, bank, columns):
    out = subprocess.run([str(FLOOR), path, bank, *columns], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def measure(path, bank, columns, runs):
    expressions = [f"{bank}/{c}" for c in columns] or bank
    got = {"one": [], "pool": [], "floor": []}
    for _ in range(runs):
        got["one"].append(child(path, expressions, 1))
        got["floor"].append(floor(path, bank, columns))
        got["pool"].append(child(path, expressions, 0))
    return {kind: {key: statistics.median(run[key] for run in runs_)
                   for key in runs_[0] if key != "bytes"} for kind, runs_ in got.items()}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    small_events = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    clas12 = int(sys.argv[3]) if len(sys.argv) > 3 else 300_000
    if not FLOOR.exists():
        sys.exit(f"{FLOOR} is missing: build the benchmarks (scripts/test.sh does)")
    with tempfile.TemporaryDirectory() as tmp:
        files = {"small, standard": str(pathlib.Path(tmp) / "small.hipo"),
                 "CLAS12-like, standard": str(pathlib.Path(tmp) / "clas12.hipo"),
                 "CLAS12-like, per-column": str(pathlib.Path(tmp) / "clas12_columns.hipo")}
        small_file(files["small, standard"], small_events)
        clas12_events.write(files["CLAS12-like, standard"], clas12, compression="lz4")
        clas12_events.write(files["CLAS12-like, per-column"], clas12,
                            compression="lz4+percolumn")
        reads = {"small, standard": ("bench::hits", [["energy"], ["energy", "time"], []]),
                 "CLAS12-like, standard": ("REC::Particle", [["px"], ["px", "py"], []]),
                 "CLAS12-like, per-column": ("REC::Particle", [["px"], ["px", "py"], []])}
        print(f"{runs} runs each, medians; ms (ratio to the floor of the same run)")
        print(f"{'file':24s} {'read':14s} {'first, 1 thread':>22s} {'second, 1 thread':>22s} "
              f"{'pool first: speed-up':>21s} {'open':>7s}")
        for label, path in files.items():
            bank, selections = reads[label]
            for columns in selections:
                m = measure(path, bank, columns, runs)
                one, pool, bare = m["one"], m["pool"], m["floor"]
                what = ",".join(columns) or "whole bank"
                print(f"{label:24s} {what:14s} "
                      f"{one['first'] * 1e3:8.1f} / {bare['first'] * 1e3:6.1f} "
                      f"({one['first'] / bare['first']:4.2f}x) "
                      f"{one['second'] * 1e3:8.1f} / {bare['second'] * 1e3:6.1f} "
                      f"({one['second'] / bare['second']:4.2f}x) "
                      f"{pool['first'] * 1e3:8.1f} ({one['first'] / pool['first']:4.2f}x) "
                      f"{one['open'] * 1e3:7.1f}")
                sys.stdout.flush()


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()

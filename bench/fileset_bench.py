"""Filesets at cluster scale, by hand:

1. Building a Dask graph over 20,000 small files: from their paths (the client opens each file
   to count its events) and from a fileset that gives every file's steps and count (the client
   opens the first file alone). Each is timed twice, cold then warm, in the same run.
2. A fileset of 200 files with 3 bad ones (missing, corrupt, cut short after preprocessing) read
   on a 2-process LocalCluster with `allow_read_errors_with_report=True`: the report it gives.
3. Byte steps: partitions of "1 MB" of CLAS12-like events, per layout and selection: the bytes
   each partition built, beside the size asked.

Usage: python3 bench/fileset_bench.py [files]   (default 20000)
"""
import os
import pathlib
import sys
import tempfile
import time
import warnings

import dask
import distributed
import numpy as np

import brevla

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import clas12_events  # noqa: E402


def write_small(path, rng, events=50):
    counts = rng.integers(0, 4, events)
    with brevla.recreate(path) as out:
        out.new_bank("REC::Particle", {"pid": "int32", "px": "float32"}, 300, 1)
        out.extend({"REC::Particle": (np.concatenate([[0], np.cumsum(counts)]), {
            "pid": np.full(int(counts.sum()), 11, np.int32),
            "px": rng.normal(size=int(counts.sum())).astype(np.float32)})})


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def graph_building(tmp, count):
    rng = np.random.default_rng(1)
    paths = [str(tmp / f"small{i:05d}.hipo") for i in range(count)]
    for path in paths:
        write_small(path, rng)
    fileset = brevla.preprocess(paths[:1], steps_per_file=1, scheduler="sync")
    spec = next(iter(fileset.values()))
    given = {os.path.abspath(p): dict(spec) for p in paths}
    print(f"1. A Dask graph over {count:,} files of 50 events")
    for label, source in (("paths (every file opened)", paths), ("steps and counts given", given)):
        for run in ("cold", "warm"):
            seconds, lazy = timed(lambda: brevla.dask(source, step_size=1000))
            print(f"   {label:28s} {run}: {seconds:7.2f} s, {lazy.npartitions:,} partitions")


def bad_files(tmp):
    rng = np.random.default_rng(2)
    paths = [str(tmp / f"run{i:03d}.hipo") for i in range(200)]
    for path in paths:
        write_small(path, rng, events=400)
    fileset = brevla.preprocess(paths, step_size=100, scheduler="sync")
    missing, corrupt, cut = paths[40], paths[110], paths[170]
    os.remove(missing)
    with open(corrupt, "r+b") as f:
        f.write(rng.bytes(200))
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) // 2)
    print("2. 200 files, 3 bad, on a 2-process LocalCluster")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        lazy, report = brevla.dask(fileset, "REC::Particle/px",
                                   allow_read_errors_with_report=True)
        seconds, (array, report) = timed(lambda: dask.compute(lazy, report))
    print(f"   {len(array):,} events read of {200 * 400:,} in {seconds:.1f} s; "
          f"{len(report)} partitions failed:")
    for row in report.to_list():
        print(f"   {os.path.basename(row['path'])} [{row['entry_start']}, {row['entry_stop']})"
              f" {row['exception']}: {row['message'][:90]}")


def byte_steps(tmp):
    print('3. Partitions of "1 MB" of 100,000 CLAS12-like events, in bytes built / asked')
    for layout in ("lz4", "lz4+percolumn"):
        path = str(tmp / f"clas12_{layout}.hipo")
        clas12_events.write(path, 100_000, compression=layout)
        for expressions in (None, ["REC::Particle/px", "REC::Particle/py"], "REC::Calorimeter"):
            lazy, report = brevla.dask(path, expressions, step_size="1 MB", report=True)
            with dask.config.set(scheduler="threads"):
                _, report = dask.compute(lazy, report)
            ratios = np.array(report.bytes.to_list()[:-1]) / 1e6
            print(f"   {layout:14s} {str(expressions):45s} {len(report):4d} partitions: "
                  f"{ratios.min():.2f} to {ratios.max():.2f} (median {np.median(ratios):.2f})")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        graph_building(tmp, count)
        bad_files(tmp)
        byte_steps(tmp)


if __name__ == "__main__":
    main()

"""brevla.dask on a two-worker LocalCluster beside the eager read: a computation on two columns
of 20 files, with the columns and bytes each read reports.

Usage: python3 bench/dask_bench.py [events per file]   (default 25000)

The files hold CLAS12-like banks (particles, calorimeter hits, tracks; 0-20, 0-20 and 0-6 rows
per event) in per-column LZ4 records. The computation is the scalar pT sum per event from
REC::Particle px and py. Dask runs on 2 worker processes of 1 thread each; it is timed once warm
(the first run pays for the workers' imports), then again with dask-awkward's column
optimisation switched off, which reads every column. Bytes read are what the reading threads
passed through read/pread (/proc thread and process counters), so they count the page cache too.
"""
import os
import pathlib
import socket
import sys
import tempfile
import time

import awkward as ak
import dask
import distributed
import numpy as np

import _brevla
import brevla

FILES = 20
BANKS = {
    "REC::Particle": (300, 1, 20, "pid:I px:F py:F pz:F vx:F vy:F vz:F vt:F charge:B beta:F "
                                  "chi2pid:F status:S"),
    "REC::Calorimeter": (300, 2, 20, "index:S pindex:S detector:B sector:B layer:B energy:F "
                                     "time:F path:F chi2:F x:F y:F z:F hx:F hy:F hz:F lu:F "
                                     "lv:F lw:F du:F dv:F dw:F m2u:F m2v:F m2w:F status:S"),
    "REC::Track": (300, 3, 6, "index:S pindex:S detector:B sector:B status:S q:B chi2:F "
                              "NDF:S px_nomm:F py_nomm:F pz_nomm:F vx_nomm:F vy_nomm:F "
                              "vz_nomm:F"),
}
DTYPES = {"B": np.int8, "S": np.int16, "I": np.int32, "F": np.float32}
COLUMNS = ["REC::Particle/px", "REC::Particle/py"]


def write_file(path, events, rng):
    writer = _brevla.Writer(str(path))
    banks = []
    for name, (group, item, most, column_text) in BANKS.items():
        columns = [tuple(c.split(":")) for c in column_text.split()]
        writer.add_schema(name, columns, group=group, item=item)
        offsets = np.zeros(events + 1, dtype=np.int64)
        np.cumsum(rng.integers(0, most + 1, events), out=offsets[1:])
        rows = int(offsets[-1])
        values = []
        for column, letter in columns:
            if letter == "F":
                values.append((column, np.round(rng.normal(0, 2, rows), 3).astype(np.float32)))
            else:
                values.append((column, rng.integers(-100, 100, rows).astype(DTYPES[letter])))
        banks.append((name, offsets, values))
    writer.extend(banks)
    return writer.close()


def pt_sum(events):
    particles = events["REC::Particle"]
    return ak.sum(np.sqrt(particles.px ** 2 + particles.py ** 2), axis=1)


def process_read_bytes():
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


def mb(n):
    return f"{n / 1e6:9.1f} MB"


def dask_run(source, client):
    lazy, report = brevla.dask(source, report=True)
    start = time.perf_counter()
    value, report = dask.compute(pt_sum(lazy), report)
    seconds = time.perf_counter() - start
    columns = sorted({key for keys in report.columns.to_list() for key in keys})
    by_process = {}
    for process, read, built in zip(report.process.to_list(), report.read_bytes.to_list(),
                                    report.bytes.to_list()):
        total = by_process.setdefault(process, [0, 0, 0])
        total[0] += 1
        total[1] += read
        total[2] += built
    return value, seconds, columns, by_process, lazy.npartitions


def main():
    per_file = int(sys.argv[1]) if len(sys.argv) > 1 else 25_000
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        on_disk = 0
        for index in range(FILES):
            on_disk += write_file(pathlib.Path(tmp) / f"run{index:02d}.hipo", per_file,
                                  rng)["bytes"]
        print(f"{FILES} files, {FILES * per_file} events, {mb(on_disk)} on disk, "
              f"written in {time.perf_counter() - start:.1f} s")
        source = str(pathlib.Path(tmp) / "run*.hipo")
        total_columns = len(brevla.open(source).keys(recursive=True))

        before, start = process_read_bytes(), time.perf_counter()
        eager = pt_sum(brevla.open(source).arrays(COLUMNS))
        seconds, read = time.perf_counter() - start, process_read_bytes() - before
        print(f"\neager, 2 columns, the process pool: {seconds:6.2f} s, read {mb(read)}")
        before, start = process_read_bytes(), time.perf_counter()
        brevla.open(source).arrays()
        seconds, read = time.perf_counter() - start, process_read_bytes() - before
        print(f"eager, all {total_columns} columns:          {seconds:6.2f} s, read {mb(read)}")

        start = time.perf_counter()
        with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            print(f"\nLocalCluster of 2 workers x 1 thread up in "
                  f"{time.perf_counter() - start:.1f} s (client on {socket.gethostname()}:"
                  f"{os.getpid()})")
            dask_run(source, client)  # warms the workers' imports
            runs = [("dask, column optimisation on", {}),
                    ("dask, column optimisation off", {"awkward.optimization.which": []})]
            for title, config in runs:
                with dask.config.set(config):
                    value, seconds, columns, by_process, parts = dask_run(source, client)
                assert ak.almost_equal(value, eager)
                print(f"\n{title}: {seconds:6.2f} s, {parts} partitions, equal to eager")
                shown = columns if len(columns) <= 4 else f"all {len(columns)}"
                print(f"  columns read: {shown}")
                for process, (tasks, read, built) in sorted(by_process.items()):
                    print(f"  worker {process}: {tasks:3d} tasks, read {mb(read)}, "
                          f"built {mb(built)} of columns")


if __name__ == "__main__":
    main()

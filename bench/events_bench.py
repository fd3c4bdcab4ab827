"""brevla.events on a million CLAS12-like events, run by hand; every figure beside its same-run
baseline as a ratio (medians of interleaved runs: the machine is shared).

1. Linking REC::Calorimeter to REC::Particle (the native link_rows behind
   events.REC_Particle.Calorimeter and events.REC_Calorimeter.particle) beside reading the
   columns involved: the link's own (pindex, and a particle column for the particles' offsets),
   and those the linked view shows (the whole calorimeter bank, too).
2. p4.mass of every particle beside reading px, py, pz and pid.
3. Memory: what the linked view adds (its index arrays) beside the calorimeter columns it shows,
   and whether it shares their buffers.
4. Dask: the bytes each task reads for events.REC_Particle.px, beside reading every column.

    python bench/events_bench.py [directory for the files, default a temporary one] [events]
"""
import os
import pathlib
import statistics
import sys
import tempfile
import time
import warnings

import awkward as ak
import dask
import numpy as np

import _brevla
import brevla

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import clas12_events  # noqa: E402

LAYOUTS = {"lz4": "standard LZ4", "lz4percolumn": "per-column LZ4 HC"}
RUNS = 7


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def medians(*functions):
    """Median seconds of each function, run in turns."""
    samples = [[] for _ in functions]
    for _ in range(RUNS):
        for sample, function in zip(samples, functions):
            sample.append(timed(function))
    return [statistics.median(s) for s in samples]


def ms(seconds):
    return f"{seconds * 1e3:8.1f} ms"


def link_cost(path):
    chain = brevla.open(path).chain
    link_columns = [("REC::Calorimeter", ["pindex"]), ("REC::Particle", ["charge"])]
    view_columns = [("REC::Calorimeter", []), ("REC::Particle", ["charge"])]
    (_, offsets, [(_, pindex, _)]), (_, targets, _) = chain.read_columns(link_columns)
    read_link, read_view, forward, both = medians(
        lambda: chain.read_columns(link_columns), lambda: chain.read_columns(view_columns),
        lambda: _brevla.link_rows(offsets, pindex, targets, reverse=False),
        lambda: _brevla.link_rows(offsets, pindex, targets))
    print(f"  read pindex + one particle column {ms(read_link)}   "
          f"read the calorimeter bank + one particle column {ms(read_view)}")
    for label, seconds in (("forward (Particle.Calorimeter)", forward),
                           ("both directions", both)):
        print(f"  link, {label:<31} {ms(seconds)} = {seconds / read_link:5.2f} x the link's "
              f"columns, {seconds / read_view:5.2f} x the view's")


def mass_cost(path):
    file = brevla.open(path)
    selection = ["REC::Particle/px", "REC::Particle/py", "REC::Particle/pz", "REC::Particle/pid"]
    particles = brevla.events(path, banks="REC::Particle", lazy=False).REC_Particle
    read, mass, lookup = medians(lambda: file.arrays(selection),
                                 lambda: particles.p4.mass, lambda: particles.pdg_mass)
    print(f"  read px, py, pz, pid {ms(read)}   p4.mass {ms(mass)} = {mass / read:5.3f} x   "
          f"(of which the pid's mass {ms(lookup)} = {lookup / read:5.3f} x)")


def memory(path):
    events = brevla.events(path, banks=["REC::Particle", "REC::Calorimeter"], lazy=False)
    linked = ak.to_layout(events.REC_Particle.Calorimeter)
    own = ak.to_layout(events.REC_Calorimeter).content
    index_bytes = linked.content.offsets.data.nbytes + linked.content.content.index.data.nbytes
    columns = [f for f in own.fields if own.content(f).is_numpy]  # not the link "particle"
    column_bytes = sum(own.content(f).data.nbytes for f in columns)
    shared = all(np.shares_memory(np.asarray(linked.content.content.content.content(f).data),
                                  np.asarray(own.content(f).data)) for f in columns)
    print(f"  Particle.Calorimeter adds {index_bytes / 1e6:6.1f} MB of index arrays beside the "
          f"{column_bytes / 1e6:6.1f} MB of calorimeter columns it shows "
          f"({index_bytes / column_bytes:4.2f} x); shares every column's buffer: {shared}")


def dask_bytes(path):
    for title, config in (("projected", {}), ("every column", {"awkward.optimization.which": []})):
        lazy, report = brevla.events(path, dask=True, report=True)
        with dask.config.set(config):
            _, report = dask.compute(ak.sum(lazy.REC_Particle.px, axis=1), report)
        columns = sorted({k for keys in report.columns.to_list() for k in keys})
        read, built = sum(report.read_bytes.to_list()), sum(report.bytes.to_list())
        if title == "projected":
            base_read, base_built = read, built
            shown = columns
        else:
            shown = f"all {len(columns)}"
        print(f"  events.REC_Particle.px, {title:<12}: read {read / 1e6:8.1f} MB from files "
              f"({read / base_read:6.1f} x), built {built / 1e6:8.1f} MB "
              f"({built / base_built:6.1f} x); columns {shown}")


def main():
    directory = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                             tempfile.mkdtemp(prefix="brevla-events-"))
    events = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    warnings.simplefilter("ignore", brevla.LinkWarning)
    for compression, title in LAYOUTS.items():
        path = directory / f"clas12_{events}_{compression}.hipo"
        if not path.exists():
            start = time.perf_counter()
            clas12_events.write(str(path), events, compression=compression)
            print(f"wrote {path} in {time.perf_counter() - start:.0f} s")
        rows = brevla.open(str(path)).arrays(["REC::Particle/pid", "REC::Calorimeter/pindex"],
                                             library="np")
        print(f"\n{title}: {events:,} events, {os.path.getsize(path) / 1e6:.0f} MB, "
              f"{rows['REC::Particle'][0][-1]:,} particles, "
              f"{rows['REC::Calorimeter'][0][-1]:,} calorimeter rows; medians of {RUNS}")
        link_cost(str(path))
        mass_cost(str(path))
        if compression == "lz4percolumn":
            memory(str(path))
            dask_bytes(str(path))


if __name__ == "__main__":
    main()

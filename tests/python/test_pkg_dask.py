"""brevla.dask: partitions of whole records within one file, the same arrays as the eager read,
and column projection down to the streams a computation needs, locally and on a cluster."""
import os
import socket
import subprocess
import sys
import time

import awkward as ak
import dask
import dask_awkward as dak
import distributed
import numpy as np
import pytest

import _brevla
import brevla

FILES = 20
EMPTY_FILE = 7  # holds no event at all
NO_CALORIMETER = {3, 13}  # their dictionaries lack REC::Calorimeter


def write_run(path, index, rng):
    """A file of per-column LZ4 records, several per file, with a scalar bank, a bank with an
    array column, and a one-row bank."""
    events = 0 if index == EMPTY_FILE else 150 + 29 * index
    w = _brevla.Writer(str(path), "lz4percolumn", max_record_bytes=6000)
    w.add_schema("REC::Particle", [("pid", "I"), ("px", "F"), ("py", "F"), ("pz", "F")],
                 group=300, item=1)
    if index not in NO_CALORIMETER:
        w.add_schema("REC::Calorimeter", [("pos", "F#3"), ("energy", "D"), ("layer", "B")],
                     group=301, item=1)
    w.add_schema("RUN::config", [("run", "I"), ("event", "L")], group=10, item=1)
    if events:
        def offsets(counts):
            out = np.zeros(events + 1, dtype=np.int64)
            np.cumsum(counts, out=out[1:])
            return out

        particles = offsets(rng.integers(0, 6, events))
        rows = int(particles[-1])
        banks = [
            ("REC::Particle", particles, [
                ("pid", rng.integers(-3000, 3000, rows, dtype=np.int32)),
                ("px", rng.normal(size=rows).astype(np.float32)),
                ("py", rng.normal(size=rows).astype(np.float32)),
                ("pz", rng.normal(size=rows).astype(np.float32))]),
            ("RUN::config", np.arange(events + 1, dtype=np.int64), [
                ("run", np.full(events, 5000 + index, dtype=np.int32)),
                ("event", np.arange(events, dtype=np.int64))]),
        ]
        if index not in NO_CALORIMETER:
            hits = offsets(rng.integers(0, 4, events))
            rows = int(hits[-1])
            banks.append(("REC::Calorimeter", hits, [
                ("pos", rng.normal(size=3 * rows).astype(np.float32)),
                ("energy", rng.exponential(size=rows)),
                ("layer", rng.integers(1, 10, rows, dtype=np.int8))]))
        w.extend(banks)
    w.close()


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("runs")
    rng = np.random.default_rng(2026)
    for index in range(FILES):
        write_run(directory / f"run{index:02d}.hipo", index, rng)
    return directory


def same(lazy_result, eager):
    assert lazy_result.layout.form == eager.layout.form
    assert ak.almost_equal(lazy_result, eager)


@pytest.mark.parametrize("source, expressions, step_size, entry_range", [
    ("glob", None, "100 MB", (None, None)),
    ("directory", "REC::Calorimeter", 200, (None, None)),
    ("list", ["RUN::config/event", "REC::Calorimeter/pos", "REC::Particle/px"], "10 kB",
     (None, None)),
    ("glob", "REC::*/p*", 1, (1234, 4321)),
    ("directory", None, "20 kB", (4000, None)),
    ("list", None, 100, (5, 5)),
])
def test_reads_the_arrays_of_the_eager_read_with_known_divisions(
        runs, source, expressions, step_size, entry_range):
    paths = sorted(str(p) for p in runs.glob("*.hipo"))
    source = {"glob": str(runs / "run*.hipo"), "directory": str(runs), "list": paths}[source]
    start, stop = entry_range
    lazy = brevla.dask(source, expressions, step_size=step_size, entry_start=start, entry_stop=stop)
    eager = brevla.open(source).arrays(expressions, entry_start=start, entry_stop=stop)

    assert lazy.form == eager.layout.form
    parts = dask.compute(*lazy.to_delayed(optimize_graph=False))
    assert lazy.divisions == tuple(np.cumsum([0] + [len(part) for part in parts]).tolist())
    same(ak.concatenate(parts), eager)
    same(lazy.compute(), eager)


@pytest.mark.parametrize("step_size", [1, 100, 450, "4 kB", "15 kB", "1 GB"])
def test_partitions_are_the_batches_of_each_file_alone(runs, step_size):
    lazy, report = brevla.dask(str(runs), step_size=step_size, report=True)
    (report,) = dask.compute(report)
    assert lazy.npartitions == len(report)

    got = list(zip(report.path.to_list(), report.entry_start.to_list(),
                   report.entry_stop.to_list()))
    expected = []
    for path in sorted(runs.glob("*.hipo")):
        f = brevla.open(str(path))
        if isinstance(step_size, int):
            # Exact batches, as iterate cuts them.
            start = 0
            for batch in f.iterate("RUN::config/run", step_size=step_size):
                expected.append((str(path), start, start + len(batch)))
                start += len(batch)
        else:
            # Ranges that tile the file, whatever its records.
            mine = [(a, b) for p, a, b in got if p == str(path)]
            assert (mine[0][0], mine[-1][1]) == (0, len(f)) if len(f) else not mine
            assert all(a < b == a2 for (a, b), (a2, _) in zip(mine, mine[1:]))
            expected += [(str(path), a, b) for a, b in mine]
    assert got == expected
    if step_size == "1 GB":
        assert len(got) == sum(len(brevla.open(str(p))) > 0 for p in runs.glob("*.hipo"))
    # Nothing was asked of the array, so no column was read.
    assert report.columns.to_list() == [[]] * len(expected)


def particle_and_calorimeter(events):
    particles, calorimeter = events["REC::Particle"], events["REC::Calorimeter"]
    return ak.sum(particles.px, axis=1) + ak.sum(ak.sum(calorimeter.pos, axis=2), axis=1)


def selected_particles(events):
    return events["REC::Particle"][events["REC::Particle"].pid > 0].pz


def events_per_run(events):
    return ak.sum(ak.num(events["RUN::config"]), axis=0)


@pytest.mark.parametrize("computation, needed", [
    (particle_and_calorimeter, {"REC::Particle.px", "REC::Calorimeter.pos"}),
    (selected_particles, {"REC::Particle.pid", "REC::Particle.pz"}),
    # Fields named but not read stay in the partitions' records, without data.
    (lambda events: events["REC::Particle"][["px", "py"]].px, {"REC::Particle.px"}),
    # Only the bank's row counts are needed: any one of its columns gives them.
    (events_per_run, "one column of RUN::config"),
    (lambda events: events["REC::Calorimeter"], {f"REC::Calorimeter.{c}"
                                                   for c in ("pos", "energy", "layer")}),
], ids=["two columns of two banks", "a selection", "a field list", "row counts",
        "a whole bank"])
def test_a_computation_reads_only_the_columns_it_needs(runs, computation, needed):
    lazy, report = brevla.dask(str(runs / "run*.hipo"), step_size="12 kB", report=True)
    result = computation(lazy)
    [columns] = dak.report_necessary_columns(result).values()
    if needed == "one column of RUN::config":
        assert len(columns) == 1 and next(iter(columns)).startswith("RUN::config.")
    else:
        assert columns == needed

    value, report = dask.compute(result, report)
    read = {key.replace("/", ".") for keys in report.columns.to_list() for key in keys}
    assert read == columns
    eager = computation(brevla.open(str(runs / "run*.hipo")).arrays())
    assert ak.almost_equal(value, eager)
    # Files whose dictionary lacks a bank read nothing of it, and show it empty.
    lacking = {str(runs / f"run{i:02d}.hipo") for i in NO_CALORIMETER}
    for path, keys in zip(report.path.to_list(), report.columns.to_list()):
        if path in lacking:
            assert not any(key.startswith("REC::Calorimeter/") for key in keys)


def test_samples_of_other_writers_read_alike(samples):
    paths = [str(samples / name) for name in
             ("bench_2banks_small.hipo", "plain_3banks.hipo", "user_config.hipo")]
    lazy, report = brevla.dask(paths, step_size=500, report=True)
    # Files of 2000, 1000 and 200 events, one record each, cut every 500 events.
    assert lazy.divisions == (0, 500, 1000, 1500, 2000, 2500, 3000, 3200)
    same(lazy.compute(), brevla.open(paths).arrays())

    hits, event = lazy["bench::hits"], lazy["bench::event"]
    energy, evnum, counts, report = dask.compute(
        ak.sum(hits.energy, axis=1), event.evnum, ak.num(event), report)
    assert ak.sum(energy[2000:3000]) == 903883.75
    # bench_2banks_small.hipo declares no bench::event: its events have none.
    assert ak.all(counts[:2000] == 0) and ak.all(counts[2000:] == 1)
    e = np.concatenate([np.arange(1000), np.arange(200)])
    assert ak.flatten(evnum).to_list() == (10**12 + e).tolist()
    assert report.columns.to_list() == [["bench::hits/energy"]] * 4 + [
        ["bench::hits/energy", "bench::event/evnum"]] * 3


def test_a_filtered_view_reads_alike_and_files_changed_under_the_graph(runs, tmp_path):
    # Some files do not know the required bank: their partitions hold nothing.
    view = brevla.open(str(runs)).filter(require="REC::Calorimeter")
    lazy = brevla.dask(view, ["REC::Calorimeter", "REC::Particle/px"], step_size=100)
    assert set(lazy.divisions) == {None}
    same(lazy.compute(), view.arrays(["REC::Calorimeter", "REC::Particle/px"]))

    path = tmp_path / "shrinks.hipo"
    write_run(path, 5, np.random.default_rng(1))
    lazy = brevla.dask(str(path), step_size=100)
    write_run(path, 0, np.random.default_rng(1))
    assert brevla.dask(str(path), step_size=100).name != lazy.name  # nothing cached is reused
    with pytest.raises(brevla.BrevlaError, match="changed since the Dask graph was built"):
        ak.sum(lazy["REC::Particle"].px).compute()


def test_importing_brevla_leaves_dask_out_until_it_is_asked_for(runs):
    code = (
        "import sys, brevla\n"
        "assert 'dask' not in sys.modules and 'dask_awkward' not in sys.modules\n"
        "from brevla import dask\n"
        f"array = brevla.dask({str(runs)!r}, 'RUN::config/event')\n"
        "print(len(array.compute()))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert int(out) == brevla.open(str(runs)).num_entries


def test_two_worker_processes_read_two_columns_of_twenty_files(runs):
    source = str(runs / "run*.hipo")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        lazy, report = brevla.dask(source, step_size="12 kB", report=True)
        result = particle_and_calorimeter(lazy)
        value, report = dask.compute(result, report)
        workers = {f"{socket.gethostname()}:{pid}" for pid in client.run(os.getpid).values()}

    assert ak.almost_equal(value, particle_and_calorimeter(brevla.open(source).arrays()))
    assert set(report.process.to_list()) <= workers
    for path, keys in zip(report.path.to_list(), report.columns.to_list()):
        lacking = int(path[-7:-5]) in NO_CALORIMETER
        assert set(keys) == {"REC::Particle/px"} | (set() if lacking else {"REC::Calorimeter/pos"})


def filtered_read(source):
    """A filtered read of `source` on the current Dask client's cluster, and the same eagerly."""
    view = brevla.open(source).filter(require=["REC::Calorimeter"])
    lazy = brevla.dask(view, ["REC::Particle/px", "@tag"], step_size=200)
    expected = view.arrays(["REC::Particle/px", "@tag"])
    got = lazy.compute()
    return got, expected


def test_a_filtered_view_reads_alike_on_two_worker_processes(runs):
    source = str(runs / "run*.hipo")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        got, expected = filtered_read(source)
    assert got.to_list() == expected.to_list() and len(got) > 0


def test_a_scheduler_and_two_workers_started_apart_read_alike(runs, tmp_path):
    # As a batch farm runs them: `dask scheduler` and `dask worker` processes over TCP.
    scheduler_file = tmp_path / "scheduler.json"
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                 "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(scheduler_file)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(600):
            if scheduler_file.exists() and scheduler_file.stat().st_size:
                break
            time.sleep(0.1)
        started += [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                      "--scheduler-file", str(scheduler_file), "--nthreads", "1",
                                      "--no-dashboard", "--host", "127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for _ in range(2)]
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=120)
            assert all(address.startswith("tcp://127.0.0.1")
                       for address in client.scheduler_info()["workers"])
            got, expected = filtered_read(str(runs / "run*.hipo"))
    finally:
        for process in started:
            process.terminate()
        for process in started:
            process.wait(timeout=60)
    assert got.to_list() == expected.to_list() and len(got) > 0

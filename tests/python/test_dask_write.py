"""brevla.dask_write: a Dask skim of files of every record layout, written one file per partition
and read back equal to a plain NumPy model of the events and rows that pass; bank identities and
tags kept; a failed partition leaves no file and is named once the others are written."""
import os
import subprocess
import sys
import tempfile

import awkward as ak
import dask_awkward as dak
import distributed
import numpy as np
import pytest
from dask.blockwise import BlockIndex
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brevla

LAYOUTS = ["lz4", "lz4+percolumn", "lz4+perbank", "none"]
PARTICLE, CALORIMETER, CONFIG = "REC::Particle", "REC::Calorimeter", "RUN::config"
IDS = {PARTICLE: (300, 31), CALORIMETER: (300, 32), CONFIG: (10000, 11)}
COLUMNS = {
    PARTICLE: {"pid": "int32", "px": "float32", "py": "float32", "charge": "int8"},
    CALORIMETER: {"pos": "float32[3]", "energy": "float64", "layer": "int8"},
    CONFIG: {"run": "int32", "event": "int64"},
}


def write_file(path, rng, events, compression, calorimeter=True, max_record_bytes=1500):
    """A file of several records; its banks as {bank: (rows per event, {column: values})} and
    its tags, with the calorimeter's rows none where its dictionary lacks the bank."""
    banks = {PARTICLE: rng.integers(0, 5, events), CALORIMETER: rng.integers(0, 3, events),
             CONFIG: np.ones(events, np.int64)}
    data = {}
    for bank, counts in banks.items():
        rows = int(counts.sum())
        columns = {
            PARTICLE: {"pid": rng.choice(np.array([11, 22, 211, 2212], np.int32), rows),
                       "px": rng.normal(size=rows).astype(np.float32),
                       "py": rng.normal(size=rows).astype(np.float32),
                       "charge": rng.integers(-1, 2, rows, dtype=np.int8)},
            CALORIMETER: {"pos": rng.normal(size=(rows, 3)).astype(np.float32),
                          "energy": rng.exponential(size=rows),
                          "layer": rng.choice(np.array([1, 4, 7], np.int8), rows)},
            CONFIG: {"run": np.full(rows, 5000, np.int32),
                     "event": np.arange(rows, dtype=np.int64)},
        }[bank]
        if bank == CALORIMETER and not calorimeter:
            counts = np.zeros(events, np.int64)
            columns = {column: values[:0] for column, values in columns.items()}
        data[bank] = (counts, columns)
    tags = rng.integers(0, 2**32, events, dtype=np.uint32)
    with brevla.recreate(path, compression, max_record_bytes=max_record_bytes) as out:
        for bank in data if calorimeter else (PARTICLE, CONFIG):
            out.new_bank(bank, COLUMNS[bank], *IDS[bank])
        out.extend({bank: (np.concatenate([[0], np.cumsum(counts)]), columns)
                    for bank, (counts, columns) in data.items()
                    if calorimeter or bank != CALORIMETER}, tags=tags)
    return data, tags


def joined(models):
    """The files' models as one: their events in order."""
    data = {bank: (np.concatenate([m[0][bank][0] for m in models]),
                   {column: np.concatenate([m[0][bank][1][column] for m in models])
                    for column in models[0][0][bank][1]})
            for bank in COLUMNS}
    return data, np.concatenate([m[1] for m in models])


def skim(events, px_min):
    """The cut: events with an electron and a tag word not a multiple of 3, keeping their
    particles of px above `px_min`."""
    particles = events[PARTICLE]
    kept = events[ak.any(particles.pid == 11, axis=1) & (events["@tag"] % 3 != 0)]
    kept[PARTICLE] = kept[PARTICLE][kept[PARTICLE].px > px_min]
    return kept


def skim_model(data, tags, px_min):
    """The same cut on the model."""
    counts, particles = data[PARTICLE]
    events = len(counts)
    owner = np.repeat(np.arange(events), counts)
    keep = (np.bincount(owner[particles["pid"] == 11], minlength=events) > 0) & (tags % 3 != 0)
    out = {}
    for bank, (counts, columns) in data.items():
        owner = np.repeat(np.arange(events), counts)
        rows = keep[owner] & (particles["px"] > px_min if bank == PARTICLE else True)
        out[bank] = (np.bincount(owner[rows], minlength=events)[keep],
                     {column: values[rows] for column, values in columns.items()})
    return out, tags[keep]


def assert_written(paths, expected, ids):
    data, tags = expected
    back = brevla.concatenate(paths, [*COLUMNS, "@tag"])
    assert len(back) == len(tags)
    np.testing.assert_array_equal(ak.to_numpy(back["@tag"]), tags)
    for bank, (counts, columns) in data.items():
        np.testing.assert_array_equal(ak.to_numpy(ak.num(back[bank], axis=1)), counts)
        for column, values in columns.items():
            got = ak.to_numpy(ak.flatten(back[bank][column], axis=1))
            assert got.dtype == values.dtype
            np.testing.assert_array_equal(got, values)
    assert all(brevla.open(path).bank_ids == ids for path in paths)


def leftovers(directory):
    """The temporary files of writes that did not finish."""
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Five files in the four layouts; one lacks the calorimeter bank, one holds no event."""
    directory = tmp_path_factory.mktemp("runs")
    rng = np.random.default_rng(12)
    plan = [(230, "lz4", True), (170, "lz4+percolumn", False), (0, "none", True),
            (260, "lz4+perbank", True), (120, "none", True)]
    models, paths = [], []
    for index, (events, compression, calorimeter) in enumerate(plan):
        paths.append(str(directory / f"run{index}.hipo"))
        models.append(write_file(paths[-1], rng, events, compression, calorimeter))
    return paths, joined(models)


ASSIGNED = {PARTICLE: (40000, 1), CALORIMETER: (40000, 2), CONFIG: (40000, 3)}


@pytest.mark.parametrize("source, bank_ids, compression, layout, readable_by_all, ids", [
    # The arrays brevla reads, eagerly or with Dask, carry their identities; bank_ids gives or
    # overrides them, and banks without one take the free identities around them.
    ("dask", "files", None, "lz4+perchunk", True, IDS),
    ("dask", None, "lz4+percolumn", "lz4+percolumn", False, IDS),
    ("awkward", None, "none", "none+perchunk", True, IDS),
    ("awkward", {PARTICLE: (40000, 1)}, "zstd3+perbank", "zstd+perbank", False,
     {PARTICLE: (40000, 1), CALORIMETER: (300, 32), CONFIG: (10000, 11)}),
    ("dask", {CONFIG: (40000, 1)}, "gzip", "gzip+perchunk", True,
     {PARTICLE: (300, 31), CALORIMETER: (300, 32), CONFIG: (40000, 1)}),
    ("plain", None, "lz4", "lz4+perchunk", True, ASSIGNED),
])
def test_a_skim_is_written_per_partition_as_the_model_cuts_it(
        runs, tmp_path, source, bank_ids, compression, layout, readable_by_all, ids):
    paths, model = runs
    if source == "dask":
        events = brevla.dask(paths, [*COLUMNS, "@tag"], step_size=100)
    elif source == "plain":
        # Arrays that name no identities: they are assigned from group 40000.
        events = dak.from_awkward(ak.Array(brevla.concatenate(paths, [*COLUMNS, "@tag"]),
                                           attrs={}), npartitions=3)
    else:
        events = dak.from_awkward(brevla.concatenate(paths, [*COLUMNS, "@tag"]), npartitions=7)
    if bank_ids == "files":
        bank_ids = brevla.open(paths).bank_ids
    options = {} if compression is None else {"compression": compression}
    written = brevla.dask_write(skim(events, 0.0), tmp_path / "out", prefix="skim",
                                bank_ids=bank_ids, **options)

    assert written == [str(tmp_path / "out" / f"skim-part-{i:05d}.hipo")
                       for i in range(events.npartitions)]
    assert sorted(os.listdir(tmp_path / "out")) == [os.path.basename(p) for p in written]
    assert_written(written, skim_model(*model, 0.0), ids)
    # A partition with no event passing is a file with no data record.
    layouts = [brevla.open(path).chain.file_compressions()[0] for path in written]
    assert {code for codes in layouts for code in codes} == {(layout, readable_by_all)}


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(files=st.lists(st.tuples(st.integers(0, 60), st.sampled_from(LAYOUTS), st.booleans(),
                                st.sampled_from([400, 2000])), min_size=1, max_size=4),
       step_size=st.integers(1, 90), px_min=st.sampled_from([-np.inf, -0.5, 0.0, 1.0]),
       seed=st.integers(0, 2**16))
def test_any_skim_reads_back_as_its_model(files, step_size, px_min, seed):
    rng = np.random.default_rng(seed)
    files[0] = (*files[0][:2], True, files[0][3])  # the chain knows every bank
    with tempfile.TemporaryDirectory() as directory:
        paths = [os.path.join(directory, f"in{i}.hipo") for i in range(len(files))]
        models = [write_file(path, rng, events, compression, calorimeter, max_record_bytes)
                  for path, (events, compression, calorimeter, max_record_bytes)
                  in zip(paths, files)]
        events = brevla.dask(paths, [*COLUMNS, "@tag"], step_size=step_size)
        out = os.path.join(directory, "out")
        written = brevla.dask_write(skim(events, px_min), out,
                                    bank_ids=brevla.open(paths).bank_ids)
        assert len(written) == events.npartitions
        assert_written(written, skim_model(*joined(models), px_min), IDS)


def in_partition(events, index, change):
    """`events` with `change` applied to partition `index` alone."""
    def apply(part, block):
        return change(part) if block[0] == index else part
    return dak.map_partitions(apply, events, BlockIndex((events.npartitions,)),
                              meta=events._meta)


def wrong_px_type(part):
    return ak.with_field(part, ak.values_astype(part[PARTICLE].px, np.float64), [PARTICLE, "px"])


@pytest.mark.parametrize("failure", ["name taken by a directory", "values of another type"])
def test_a_failed_partition_leaves_no_file_and_is_named_after_the_others(runs, tmp_path,
                                                                           failure):
    paths, _ = runs
    events = brevla.dask(paths, [*COLUMNS, "@tag"], step_size=100)
    first, last = events.divisions[2:4]
    assert events.npartitions > 4
    out = tmp_path / "out"
    if failure == "name taken by a directory":
        (out / "part-00002.hipo").mkdir(parents=True)
    else:
        events = in_partition(events, 2, wrong_px_type)

    with pytest.raises(brevla.BrevlaError, match="1 of .* partitions failed") as error:
        brevla.dask_write(events, out, bank_ids=IDS)
    cause = {"name taken by a directory": IsADirectoryError,
             "values of another type": TypeError}[failure]
    assert "partition 2 (part-00002.hipo)" in str(error.value)
    assert list(error.value.failures) == [2] and isinstance(error.value.failures[2], cause)
    assert not leftovers(out)
    if failure == "name taken by a directory":
        assert (out / "part-00002.hipo").is_dir()
    # Every other partition was written in full.
    names = [f"part-{i:05d}.hipo" for i in range(events.npartitions) if i != 2]
    assert sorted(error.value.written) == [str(out / name) for name in names]
    assert sorted(n for n in os.listdir(out) if n != "part-00002.hipo") == names
    written = brevla.concatenate([str(out / name) for name in names], [*COLUMNS, "@tag"])
    everything = brevla.concatenate(paths, [*COLUMNS, "@tag"])
    assert ak.array_equal(written, ak.concatenate([everything[:first], everything[last:]]))


@pytest.mark.parametrize("change, error, message", [
    (lambda e: ak.with_field(e, ak.num(e[PARTICLE], axis=1), "n"), TypeError,
     "list of records"),
    (lambda e: ak.with_field(e, e[PARTICLE].px > 0, [PARTICLE, "good"]), TypeError, "bool"),
    (lambda e: ak.with_field(e, ak.values_astype(e["@tag"], np.float32), "@tag"), TypeError,
     "integer tag word"),
    (lambda e: e[PARTICLE], TypeError, "a record per event"),
])
def test_what_cannot_be_written_is_refused_before_any_task_runs(runs, tmp_path, change, error,
                                                                message):
    events = dak.from_awkward(brevla.concatenate(runs[0], [*COLUMNS, "@tag"]), npartitions=3)
    with pytest.raises(error, match=message):
        brevla.dask_write(change(events), tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_two_worker_processes_write_the_skim_and_name_a_failed_partition(runs, tmp_path):
    paths, model = runs
    (tmp_path / "failing" / "part-00001.hipo").mkdir(parents=True)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        events = brevla.dask(paths, [*COLUMNS, "@tag"], step_size=120)
        lazy = brevla.dask_write(skim(events, 0.0), tmp_path / "out", compute=False,
                                 bank_ids=brevla.open(paths).bank_ids)
        written = lazy.compute()
        with pytest.raises(brevla.BrevlaError, match=r"partition 1 \(part-00001.hipo\)"):
            brevla.dask_write(events, tmp_path / "failing", bank_ids=IDS)
    assert_written(written, skim_model(*model, 0.0), IDS)
    assert not leftovers(tmp_path / "failing")


def test_importing_brevla_leaves_dask_out_until_dask_write_is_asked_for():
    code = ("import sys, brevla\n"
            "assert 'dask' not in sys.modules and 'dask_awkward' not in sys.modules\n"
            "assert 'dask_write' in brevla.__all__ and callable(brevla.dask_write)\n"
            "assert 'dask_awkward' in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True)

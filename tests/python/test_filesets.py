"""Filesets as uproot and coffea write them, read by `concatenate`, `iterate`, `dask` and
`events(dask=True)` against a NumPy model of the steps they name; graphs built without opening
the files a fileset describes; bad files reported, not fatal, on a 2-process cluster;
`preprocess`; where a batch came from; and the filters and arguments of uproot's readers."""
import os
import shutil
import warnings

import awkward as ak
import dask
import distributed
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brevla
import brevla._plan
import clas12_events

LAYOUTS = ["lz4", "lz4+percolumn", "lz4+perbank", "none"]
EVENTS = [300, 0, 450, 120, 380, 260]  # one file holds no event
PARTICLE, CALORIMETER = "REC::Particle", "REC::Calorimeter"


def offsets(counts):
    return np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)


def write_run(path, rng, events, compression):
    """A file of several records; the model of its particles' px per event."""
    counts, hits = rng.integers(0, 5, events), rng.integers(0, 3, events)
    px = rng.normal(size=int(counts.sum())).astype(np.float32)
    with brevla.recreate(path, compression, max_record_bytes=2000) as out:
        out.new_bank(PARTICLE, {"pid": "int32", "px": "float32", "pos": "float32[3]"}, 300, 1)
        out.new_bank(CALORIMETER, {"energy": "float64", "layer": "int8", "pindex": "int16"},
                     300, 2)
        out.extend({PARTICLE: (offsets(counts), {
                        "pid": rng.integers(-300, 300, len(px)).astype(np.int32), "px": px,
                        "pos": rng.normal(size=(len(px), 3)).astype(np.float32)}),
                    CALORIMETER: (offsets(hits), {
                        "energy": rng.exponential(size=int(hits.sum())),
                        "layer": rng.integers(1, 9, int(hits.sum())).astype(np.int8),
                        "pindex": rng.integers(-1, 4, int(hits.sum())).astype(np.int16)})})
    return ak.unflatten(px, counts)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """[(path, px per event)] of files of every layout."""
    directory = tmp_path_factory.mktemp("filesets")
    rng = np.random.default_rng(28)
    return [(str(directory / f"run{i}.hipo"),
             write_run(directory / f"run{i}.hipo", rng, events, LAYOUTS[i % len(LAYOUTS)]))
            for i, events in enumerate(EVENTS)]


def joined(pieces):
    return ak.concatenate(pieces) if pieces else ak.Array(np.zeros(0, np.float32))[:, None][:0]


@settings(max_examples=25, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_a_fileset_reads_the_steps_it_names_on_every_path(runs, data):
    chosen = data.draw(st.lists(st.sampled_from(range(len(runs))), min_size=1, max_size=4,
                                unique=True))
    fileset, pieces, numbers = {}, [], []
    for i in chosen:
        path, px = runs[i]
        bounds = [0, *sorted(data.draw(st.lists(st.integers(0, len(px)), max_size=4))), len(px)]
        steps = [[a, b] for a, b in zip(bounds, bounds[1:]) if data.draw(st.booleans())]
        fileset[path] = {"object_path": PARTICLE, "steps": steps, "num_entries": len(px)}
        pieces += [px[a:b] for a, b in steps]
        numbers += [(path, n) for a, b in steps for n in range(a, b)]
    model = joined(pieces)
    step = data.draw(st.integers(1, 300))

    assert brevla.concatenate(fileset, "px").px.to_list() == model.to_list()

    batches = list(brevla.iterate(fileset, "px", step_size=np.int64(step), report=True))
    assert joined([batch.px for batch, _ in batches]).to_list() == model.to_list()
    start = 0
    for batch, report in batches:
        mine = numbers[start:start + len(batch)]
        assert (report.entry_start, report.entry_stop) == (start, start + len(batch))
        assert report.files == [(p, min(n for q, n in mine if q == p),
                                 max(n for q, n in mine if q == p) + 1)
                                for p in dict.fromkeys(q for q, _ in mine)]
        assert report.failures == []
        start += len(batch)

    lazy = brevla.dask(fileset, "px")
    assert lazy.npartitions == max(1, sum(len(v["steps"]) for v in fileset.values()))
    assert lazy.divisions[-1] == len(model)
    with dask.config.set(scheduler="sync"):
        assert lazy.px.compute().to_list() == model.to_list()


def test_datasets_give_their_results_by_name_with_their_metadata(runs):
    fileset = {"A": {"files": {runs[0][0]: PARTICLE, runs[2][0]: PARTICLE},
                     "metadata": {"beam": 10.6}},
               "B": {"files": {runs[3][0]: None}}}
    with dask.config.set(scheduler="sync"):
        lazy = brevla.dask(fileset, report=True)
        assert set(lazy) == {"A", "B"}
        array, report = dask.compute(*lazy["A"])
        assert array.px.to_list() == joined([runs[0][1], runs[2][1]]).to_list()
        assert set(report.dataset.to_list()) == {"A"}
        b = lazy["B"][0].compute()
        assert b.fields == [PARTICLE, CALORIMETER]
        assert b[PARTICLE].px.to_list() == runs[3][1].to_list()
        events = brevla.events(fileset, dask=True)
        assert events["A"].REC_Particle.px.compute().to_list() == array.px.to_list()
    eager = brevla.concatenate(fileset)
    assert eager["A"].px.to_list() == array.px.to_list()
    assert eager["B"][PARTICLE].px.to_list() == runs[3][1].to_list()


@pytest.mark.parametrize("caller", [brevla.concatenate, lambda f: next(brevla.iterate(f)),
                                    lambda f: brevla.dask(f),
                                    lambda f: brevla.events(f, dask=True)])
@pytest.mark.parametrize("fileset, error, why", [
    ({"{0}": 5}, TypeError, "maps to a int"),
    ({"{0}": {"step": [[0, 10]]}}, TypeError, r"has keys \['step'\]"),
    ({"{0}": {"steps": [[0, 10, 20]]}}, TypeError, "are \\[start, stop\\] pairs"),
    ({"{0}": {"steps": [[5, 2]]}}, ValueError, r"step \[5, 2\] of .* is not within"),
    ({"{0}": {"steps": [[0, 10]], "num_entries": 5}}, ValueError, "not within its 5 events"),
    ({"{0}": {"num_entries": 1.5}}, TypeError, "num_entries of .* must be an integer"),
    ({"d": {"files": {"{0}": None}, "metadata": 5}}, TypeError, "metadata .* not a mapping"),
    ({"d": {"files": {"{0}": None}}, "{0}": None}, TypeError, "mixes datasets"),
    ({"{0}": PARTICLE, "{1}": CALORIMETER}, ValueError, "reads one bank"),
])
def test_other_mappings_are_refused_with_the_forms_taken(runs, caller, fileset, error, why):
    def fill(value):
        if isinstance(value, dict):
            return {fill(k): fill(v) for k, v in value.items()}
        return value.format(runs[0][0], runs[2][0]) if isinstance(value, str) else value

    if "iterate" in repr(caller) and "files" in str(fileset):
        pytest.skip("iterate refuses datasets as such")
    with pytest.raises(error, match=why):
        caller(fill(fileset))
    if error is TypeError and "metadata" not in why and "mixes" not in why:
        with pytest.raises(TypeError, match=r'\{path: bank\}; \{path: \{"object_path"'):
            caller(fill(fileset))


def test_counts_and_steps_build_a_graph_without_opening_any_file_but_the_first(
        runs, tmp_path, monkeypatch):
    opened = []
    open_chain = brevla._plan.open_chain
    monkeypatch.setattr(brevla._plan, "open_chain",
                        lambda paths, options: opened.append(paths) or open_chain(paths, options))
    absent = [str(tmp_path / f"absent{i}.hipo") for i in range(2000)]
    fileset = {runs[0][0]: {"steps": [[0, 150], [150, 300]], "num_entries": 300},
               **{path: {"steps": [[0, 10], [10, 25]], "num_entries": 25} for path in absent}}
    lazy = brevla.dask(fileset)
    assert lazy.npartitions == 2 + 2 * len(absent) and lazy.divisions[-1] == 300 + 25 * 2000
    counted = brevla.dask({path: {"num_entries": 25} for path in [runs[0][0], *absent]},
                          step_size=10)
    assert counted.npartitions == 3 * (len(absent) + 1)
    assert opened == [[runs[0][0]], [runs[0][0]]]
    # A byte step needs the records' sizes: every file is opened, and the absent are missing.
    with pytest.raises(FileNotFoundError):
        brevla.dask({path: {"num_entries": 25} for path in [runs[0][0], *absent]})


@pytest.fixture
def bad_fileset(runs, tmp_path):
    """A preprocessed fileset with a missing file, a corrupt file and a file cut short after
    preprocessing among good ones; the model of what can be read and the (path, start, stop)
    of the steps that cannot."""
    cut = str(tmp_path / "cut.hipo")
    shutil.copy(runs[4][0], cut)
    good = [runs[0][0], runs[2][0], cut, runs[5][0]]
    fileset = brevla.preprocess(good, step_size=100, scheduler="sync")
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) // 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brevla.IncompleteFileWarning)
        left = len(brevla.open(cut))
    corrupt = str(tmp_path / "corrupt.hipo")
    with open(corrupt, "wb") as f:
        f.write(np.random.default_rng(1).bytes(5000))
    missing = str(tmp_path / "missing.hipo")
    bad_steps = {"steps": [[0, 100], [100, 120]], "num_entries": 120}
    items = list(fileset.items())
    fileset = dict(items[:1] + [(missing, bad_steps)] + items[1:3] + [(corrupt, bad_steps)]
                   + items[3:])
    models = {runs[0][0]: runs[0][1], runs[2][0]: runs[2][1], cut: runs[4][1],
              runs[5][0]: runs[5][1]}
    readable, failed = [], []
    for path, spec in fileset.items():
        for a, b in spec["steps"]:
            if path in (missing, corrupt) or (path == cut and b > left):
                failed.append((path, a, b))
            else:
                readable.append(models[path][a:b])
    return fileset, joined(readable), failed, (missing, corrupt, cut)


@pytest.mark.filterwarnings("ignore::brevla.IncompleteFileWarning")
def test_bad_files_are_reported_and_the_rest_read_on_two_worker_processes(bad_fileset):
    fileset, model, failed, (missing, corrupt, cut) = bad_fileset
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        lazy, report = brevla.dask(fileset, "REC::Particle/px",
                                   allow_read_errors_with_report=True)
        array, report = dask.compute(lazy, report)
    assert array[PARTICLE].px.to_list() == model.to_list()
    assert list(zip(report.path.to_list(), report.entry_start.to_list(),
                    report.entry_stop.to_list())) == failed
    kinds = dict(zip(report.path.to_list(), report.exception.to_list()))
    assert kinds == {missing: "FileNotFoundError", corrupt: "CorruptFileError",
                     cut: "BrevlaError"}
    assert all(message for message in report.message.to_list())


@pytest.mark.filterwarnings("ignore::brevla.IncompleteFileWarning")
def test_eager_reads_leave_out_bad_files_and_report_them(bad_fileset):
    fileset, model, failed, (missing, corrupt, cut) = bad_fileset
    array, failures = brevla.concatenate(fileset, "REC::Particle/px",
                                         allow_read_errors_with_report=True)
    assert array[PARTICLE].px.to_list() == model.to_list()
    expected = {(missing, None, None), (corrupt, None, None)} | \
        {(p, a, b) for p, a, b in failed if p == cut}
    assert {(f.path, f.entry_start, f.entry_stop) for f in failures} == expected

    batches = list(brevla.iterate(fileset, "REC::Particle/px", step_size=70,
                                  allow_read_errors_with_report=True))
    assert joined([b[PARTICLE].px for b, _ in batches]).to_list() == model.to_list()
    assert {(f.path, f.entry_start, f.entry_stop) for _, r in batches for f in r.failures} == \
        expected

    paths = list(fileset)
    events, failures = brevla.events(paths, allow_read_errors_with_report=True)
    assert {f.path for f in failures} == {missing, corrupt}
    assert len(events) == sum(len(brevla.open(p)) for p in paths if p not in (missing, corrupt))


def test_preprocess_fills_in_what_dask_would_cut(runs, tmp_path):
    paths = [path for path, _ in runs]
    given = {"A": {"files": {p: PARTICLE for p in paths[:3]}, "metadata": {"year": 2018}},
             "B": {"files": {paths[3]: {"steps": [[0, 7]]}, paths[4]: None}}}
    filled = brevla.preprocess(given, step_size="5 kB", scheduler="sync")
    assert filled["A"]["metadata"] == {"year": 2018}
    assert filled["B"]["files"][paths[3]]["steps"] == ((0, 7),)
    lazy, report = brevla.dask(paths[:3], PARTICLE, step_size="5 kB", report=True)
    with dask.config.set(scheduler="sync"):
        (report,) = dask.compute(report)
    cut = list(zip(report.path.to_list(), report.entry_start.to_list(),
                   report.entry_stop.to_list()))
    assert [(p, a, b) for p, spec in filled["A"]["files"].items()
            for a, b in spec["steps"]] == cut
    assert [spec["num_entries"] for spec in filled["A"]["files"].values()] == EVENTS[:3]

    with pytest.raises(OSError, match="absent.hipo could not be read"):
        brevla.preprocess([paths[0], str(tmp_path / "absent.hipo")], scheduler="sync")
    out, failures = brevla.preprocess([paths[0], str(tmp_path / "absent.hipo")],
                                      steps_per_file=3, allow_read_errors_with_report=True,
                                      scheduler="sync")
    assert out == {paths[0]: {"object_path": None, "steps": ((0, 100), (100, 200), (200, 300)),
                              "num_entries": 300, "uuid": None}}
    assert [f.exception for f in failures] == ["FileNotFoundError"]


FILTERS = [
    (dict(filter_name="REC::Particle/p*"), {"REC::Particle/pid", "REC::Particle/px",
                                            "REC::Particle/pos"}),
    (dict(filter_name="/ENERGY|px/i"), {"REC::Particle/px", "REC::Calorimeter/energy"}),
    (dict(filter_name=CALORIMETER), {"REC::Calorimeter/energy", "REC::Calorimeter/layer",
                                     "REC::Calorimeter/pindex"}),
    (dict(filter_name=lambda key: key.endswith("d")), {"REC::Particle/pid"}),
    (dict(filter_name=["*/px", "/lay/"]), {"REC::Particle/px", "REC::Calorimeter/layer"}),
    (dict(filter_typename="float32*"), {"REC::Particle/px", "REC::Particle/pos"}),
    (dict(filter_typename=["int8", "/64/"]), {"REC::Calorimeter/layer",
                                              "REC::Calorimeter/energy"}),
    (dict(filter_name="REC::Particle/*", filter_typename="float32"), {"REC::Particle/px"}),
]


@pytest.mark.parametrize("filters, keys", FILTERS)
def test_filters_pick_the_same_columns_everywhere(runs, filters, keys):
    path = runs[0][0]
    f = brevla.open(path)
    assert set(f.keys(recursive=True, **filters)) == keys
    assert set(f.keys(**filters)) == {key.split("/")[0] for key in keys}

    def read(array):
        return {f"{bank}/{column}" for bank in array.fields for column in array[bank].fields}

    assert read(f.arrays(**filters)) == keys
    assert read(brevla.concatenate(path, **filters)) == keys
    assert read(next(brevla.iterate(path, step_size=50, **filters))) == keys
    assert read(brevla.dask(path, **filters)) == keys
    # Filters narrow what expressions name.
    particle = {key for key in keys if key.startswith(PARTICLE)}
    if particle:
        assert read(f.arrays(PARTICLE, **filters)) == particle
    else:
        with pytest.raises(brevla.KeyInFileError, match="passes filter_"):
            f.arrays(PARTICLE, **filters)


def test_what_passes_no_filter_is_an_error_and_bad_filters_are_refused(runs):
    f = brevla.open(runs[0][0])
    with pytest.raises(brevla.KeyInFileError, match=r"passes filter_name='nothing\*'"):
        f.arrays(filter_name="nothing*")
    with pytest.raises(TypeError, match="filter_typename takes a glob"):
        f.arrays(filter_typename=3)
    with pytest.raises(ValueError, match="unknown regex flag 'q'"):
        f.arrays(filter_name="/px/q")


def test_numpy_integers_masks_and_keywords_are_taken_as_uproot_takes_them(runs):
    path, px = runs[2]
    f = brevla.open(path)
    mask = np.zeros(len(px), bool)
    mask[[3, 17, 449]] = True
    assert f.arrays("REC::Particle/px", entries=mask)[PARTICLE].px.to_list() == \
        px[[3, 17, 449]].to_list()
    with pytest.raises(IndexError, match="one per entry"):
        f.arrays(entries=mask[:-1])
    start, stop, step = np.int64(10), np.int32(200), np.uint16(64)
    batches = list(brevla.iterate(path, "REC::Particle/px", step_size=step, entry_start=start,
                                  entry_stop=stop))
    assert [len(b) for b in batches] == [64, 64, 62]
    assert brevla.dask(path, step_size=np.int64(100)).npartitions == 5
    with pytest.raises(TypeError, match="positional"):
        f.arrays(PARTICLE, 0, 10)


@pytest.fixture(scope="module")
def clas12_runs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("clas12")
    paths = [str(directory / f"clas12_{i}.hipo") for i in range(3)]
    for i, (path, layout) in enumerate(zip(paths, LAYOUTS)):
        clas12_events.write(path, 4000, compression=layout, max_record_bytes=400_000, seed=i)
    return paths


@pytest.mark.parametrize("expressions, step", [
    (None, 100_000), (None, 300_000), ("REC::Particle/px", 10_000),
    ("REC::Particle/px", 30_000), (["REC::Calorimeter", "REC::Track/chi2"], 50_000)])
def test_byte_steps_give_partitions_near_the_size_asked(clas12_runs, expressions, step):
    """Partitions may end within a record: on CLAS12-like events of every layout, each
    partition but a file's last holds within 1.5 times the bytes asked, whatever is read."""
    lazy, report = brevla.dask(clas12_runs, expressions, step_size=f"{step} B", report=True)
    with dask.config.set(scheduler="sync"):
        _, report = dask.compute(lazy, report)
    path = report.path.to_list()
    inner = [b for i, b in enumerate(report.bytes.to_list())
             if i + 1 < len(path) and path[i + 1] == path[i]]
    assert inner and all(step / 1.5 <= b <= step * 1.5 for b in inner), \
        (sorted(inner)[:3], sorted(inner)[-3:])


@pytest.mark.filterwarnings("ignore::brevla.LinkWarning")
def test_events_say_where_they_come_from_eagerly_in_chunks_and_in_dask(runs):
    path, px = runs[2]
    events = brevla.events(path, entry_start=10, entry_stop=50)
    assert events.metadata == {"dataset": None, "filename": path, "entrystart": 10,
                               "entrystop": 50}
    assert events[ak.num(events.REC_Particle) > 1].metadata == events.metadata

    fileset = {path: {"steps": [[0, 100], [100, 450]]}, runs[0][0]: None}
    chunks = list(brevla.iterate_events(fileset, step_size=120))
    assert [(c.metadata["filename"], c.metadata["entrystart"], c.metadata["entrystop"])
            for c in chunks] == [(path, 0, 100), (path, 100, 450), (runs[0][0], 0, 120),
                                 (runs[0][0], 120, 240), (runs[0][0], 240, 300)]
    assert joined([c.REC_Particle.px for c in chunks]).to_list() == \
        joined([px, runs[0][1]]).to_list()
    assert all(ak.all(ak.is_none(c.REC_Calorimeter.particle, axis=1) ==
                      ((c.REC_Calorimeter.pindex < 0) |
                       (c.REC_Calorimeter.pindex >= ak.num(c.REC_Particle)))) for c in chunks)

    datasets = {"A": {"files": fileset, "metadata": {"beam": 10.6}}}
    lazy = brevla.events(datasets, dask=True, step_size=120)["A"]
    assert lazy.attrs["metadata"] == {"dataset": "A", "beam": 10.6}
    with dask.config.set(scheduler="sync"):
        parts = dask.compute(*lazy.to_delayed())
    assert [part.metadata for part in parts] == [
        {"beam": 10.6, **c.metadata, "dataset": "A"} for c in chunks]

"""brevla.events: banks as fields, linked rows nested both ways (a list of rows under each target
row, an optional target row under each linking row), against a plain NumPy model of the links,
on three CLAS12-like files of several records each in the three record layouts, with
pindex values negative and past their event's particles, banks absent from some events and from
one file's dictionary, and events without particles (`clas12_runs`); the eager, lazy and Dask
paths give the same arrays; a computation reads only the columns it touches."""
import multiprocessing
import os
import socket
import warnings

import awkward as ak
import dask
import dask_awkward as dak
import distributed
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _brevla
import brevla
from brevla._links import target_index
from brevla._physics import ParticleArray
from clas12_runs import EVENTS, raw, runs  # noqa: F401 - fixtures

# Rows that link to nothing are counted in warnings; the first test checks them.
pytestmark = pytest.mark.filterwarnings("ignore::brevla.LinkWarning")

LINKED = ["REC::Calorimeter", "REC::Scintillator", "REC::Cherenkov", "REC::ForwardTagger",
          "REC::Track", "REC::Traj"]


def model_link(raw, bank, target):
    """The link of `bank`'s pindex into `target` in plain NumPy, by a stable sort on each row's
    target row: the rows in target order, their count per target row, whether each row links,
    and its target row."""
    offsets, columns = raw[bank]
    target_offsets = raw[target][0]
    event = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    pindex = columns["pindex"].astype(np.int64)
    linked = (pindex >= 0) & (pindex < np.diff(target_offsets)[event])
    target_row = target_offsets[event] + pindex
    rows = np.flatnonzero(linked)
    order = rows[np.argsort(target_row[linked], kind="stable")]
    per_target = np.bincount(target_row[linked], minlength=target_offsets[-1])
    return order, per_target, linked, target_row


def expected_forward(raw, bank, target, column):
    order, per_target, _, _ = model_link(raw, bank, target)
    values = raw[bank][1][column][order]
    return ak.unflatten(ak.unflatten(values, per_target), np.diff(raw[target][0]))


def expected_reverse(raw, bank, target, column):
    """Per row of `bank`, its target row's value of `column`, or None where it links to
    nothing."""
    _, _, linked, target_row = model_link(raw, bank, target)
    source = raw[target][1][column]
    values = np.zeros(len(linked), source.dtype)
    values[linked] = source[target_row[linked]]
    return ak.unflatten(ak.mask(values, linked), np.diff(raw[bank][0]))


def same_values(array, expected):
    """The same type and values, None where `expected` has None, whatever the option's layout
    (brevla's IndexedOptionArray, the model's ByteMaskedArray)."""
    return array.type == expected.type and ak.array_equal(array, expected,
                                                          same_content_types=False)


def expected_unlinked(raw, bank, target):
    """Per row of `bank`, whether it links to nothing."""
    return ak.unflatten(~model_link(raw, bank, target)[2], np.diff(raw[bank][0]))


def all_paths(runs, **options):
    """The events of `runs` built eagerly, lazily and by Dask."""
    eager = brevla.events(runs, lazy=False, **options)
    lazy = brevla.events(runs, **options)
    dasked = brevla.events(runs, dask=True, step_size=400, **options).compute()
    return eager, lazy, dasked


def test_links_nest_rows_as_the_model_does(runs, raw):
    with pytest.warns(brevla.LinkWarning) as caught:
        events = brevla.events(runs, lazy=False)
    unlinked = {bank: int((~model_link(raw, bank, "REC::Particle")[2]).sum()) for bank in LINKED}
    assert all(unlinked.values())
    assert sorted(str(w.message).split(" rows of ")[0] for w in caught) == \
        sorted(str(count) for count in unlinked.values())

    particles = events.REC_Particle
    assert ak.any(ak.num(particles) == 0) and ak.all(ak.num(particles) == np.diff(
        raw["REC::Particle"][0]))
    for bank in LINKED:
        name = bank.split("::")[1]
        forward = particles[name]
        reverse = events[bank].particle
        assert str(forward.type).startswith(f"{len(events)} * var * var * {{")
        assert str(reverse.type).startswith(f"{len(events)} * var * ?struct[{{pid: int32")
        for column in ("pindex", "index"):
            assert ak.array_equal(forward[column], expected_forward(raw, bank, "REC::Particle",
                                                                    column))
        for column in ("pid", "px"):
            assert same_values(reverse[column], expected_reverse(raw, bank, "REC::Particle",
                                                                 column))
    # A file that does not declare REC::Cherenkov has none in its events.
    start, stop = EVENTS[0], EVENTS[0] + EVENTS[1]
    assert ak.sum(ak.num(events.REC_Cherenkov[start:stop])) == 0
    assert ak.sum(ak.num(events.REC_Particle.Cherenkov[start:stop], axis=2)) == 0


@pytest.mark.parametrize("path", ["eager", "lazy", "dask"])
def test_a_linking_row_holds_its_target_row_or_none(runs, raw, path):
    events = dict(zip(["eager", "lazy", "dask"], all_paths(runs)))[path]
    for bank in LINKED:
        offsets, columns = raw[bank]
        event = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
        particles = np.diff(raw["REC::Particle"][0])[event]
        # The files hold rows of both kinds that link to nothing.
        assert np.any(columns["pindex"] < 0) and np.any(columns["pindex"] >= particles)
        reverse = events[bank].particle
        assert str(reverse.type).startswith(f"{len(events)} * var * ?struct[{{pid: int32")
        assert isinstance(reverse, ParticleArray) and reverse.layout.content.is_option
        unlinked = expected_unlinked(raw, bank, "REC::Particle")
        assert ak.array_equal(ak.is_none(reverse, axis=1), unlinked)
        for column in ("pid", "px", "status"):
            got = reverse[column]
            assert str(got.type).split(" * ", 1)[1] == \
                f"var * ?{raw['REC::Particle'][1][column].dtype}"
            assert same_values(got, expected_reverse(raw, bank, "REC::Particle", column))
        # A row of the bank and its particle are one: one number or None per row.
        assert ak.all(ak.num(reverse.pid, axis=1) == ak.num(events[bank].pindex, axis=1))
        # The particle behaviours hold on the optional records.
        px, py, pz = (expected_reverse(raw, bank, "REC::Particle", c) for c in ("px", "py", "pz"))
        assert ak.almost_equal(reverse.p, np.sqrt(px**2 + py**2 + pz**2))
        assert ak.array_equal(ak.is_none(reverse.p4.mass, axis=1), unlinked)


def test_the_three_paths_give_the_same_arrays(runs):
    eager, lazy, dasked = all_paths(runs)
    assert eager.layout.form == lazy.layout.form == dasked.layout.form
    assert ak.array_equal(eager, lazy) and ak.array_equal(eager, dasked)

    view = brevla.open(runs).filter(require=["REC::Cherenkov"])
    options = dict(banks=["REC::Particle", "REC::Cherenkov", "REC::Track"], entry_start=100,
                   entry_stop=-50)
    eager, lazy, dasked = all_paths(view, **options)
    assert eager.layout.form == lazy.layout.form == dasked.layout.form
    assert len(eager) == len(view) - 150 and ak.all(ak.num(eager.REC_Cherenkov) > 0)
    assert ak.array_equal(eager, lazy) and ak.array_equal(eager, dasked)
    assert eager.fields == ["REC_Particle", "REC_Cherenkov", "REC_Track"]


def test_names_and_behaviours(runs):
    events = brevla.events(runs, banks=["REC::Particle", "REC::Calorimeter"], entry_stop=200)
    assert events.fields == ["REC_Particle", "REC_Calorimeter"]
    assert ak.array_equal(events["REC::Particle"].px, events.REC_Particle.px)
    assert ak.array_equal(events[5]["REC::Calorimeter"].energy, events.REC_Calorimeter[5].energy)
    # Only links between two banks asked for are made.
    assert ak.fields(events.REC_Particle)[-1] == "Calorimeter"
    with pytest.raises(KeyError, match="no bank 'REC::Nothing' in 3 files"):
        brevla.events(runs, banks="REC::Nothing")
    with pytest.raises(TypeError, match="report=True goes with dask=True"):
        brevla.events(runs, report=True)


def results_of(path):
    """What a worker of a process pool returns for one file: each kind of array brevla gives."""
    warnings.simplefilter("ignore", brevla.LinkWarning)
    events = brevla.events(path, lazy=False)
    return {"px": events.REC_Particle.px, "particles": events.REC_Particle[:, :2],
            "events": events[:20], "p4": events.REC_Particle.p4,
            "owners": events.REC_Calorimeter.particle,
            "lazy": brevla.events(path).REC_Calorimeter.energy,
            "arrays": brevla.open(path).arrays(["REC::Particle/px"])}


def spawned_pool(paths):
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        return pool.map(results_of, paths)


def joblib_workers(paths):
    # loky's workers send results back through cloudpickle, not the standard pickler.
    joblib = pytest.importorskip("joblib")
    return joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(results_of)(p) for p in paths)


@pytest.mark.parametrize("run_elsewhere", [spawned_pool, joblib_workers])
def test_results_pickle_to_another_process_with_their_behaviours(runs, run_elsewhere):
    results = run_elsewhere(runs)
    for path, got in zip(runs, results):
        want = results_of(path)
        for key, array in want.items():
            assert ak.array_equal(got[key], array, equal_nan=True), key
            assert type(got[key]) is type(array), key
        assert got["owners"].layout.content.is_option  # a particle or None per row
        for a, b in [(got["particles"].p, want["particles"].p),
                     (got["p4"].mass, want["p4"].mass), (got["owners"].p, want["owners"].p),
                     (got["events"].REC_Particle.Calorimeter.energy,
                      want["events"].REC_Particle.Calorimeter.energy)]:
            assert np.array_equal(ak.flatten(a, axis=None).to_numpy(),
                                  ak.flatten(b, axis=None).to_numpy(), equal_nan=True)


def test_the_linked_view_holds_index_arrays_over_the_bank_columns(runs):
    for lazy in (False, True):
        events = brevla.events(runs[2], lazy=lazy)
        linked = ak.to_layout(events.REC_Particle.Calorimeter.energy)
        own = ak.to_layout(events.REC_Calorimeter.energy)
        assert isinstance(linked.content.content, ak.contents.IndexedArray)
        assert np.shares_memory(np.asarray(linked.content.content.content.data),
                                np.asarray(own.content.data))


def test_a_dask_graph_reads_only_the_columns_it_touches(runs):
    lazy, report = brevla.events(runs, dask=True, step_size=500, report=True)
    cases = [
        (lambda e: ak.sum(e.REC_Particle.px, axis=1), {"REC::Particle/px"}),
        (lambda e: e.REC_Particle.Calorimeter.energy,
         {"REC::Particle/charge", "REC::Calorimeter/pindex", "REC::Calorimeter/energy"}),
        (lambda e: e["REC::Track"].particle.pid, {"REC::Track/pindex", "REC::Particle/pid"}),
        (lambda e: e.REC_Calorimeter.particle.p,
         {"REC::Calorimeter/pindex", "REC::Particle/px", "REC::Particle/py", "REC::Particle/pz"}),
        # The particles' row counts come with their narrowest column.
        (lambda e: ak.is_none(e.REC_Scintillator.particle, axis=1),
         {"REC::Scintillator/pindex", "REC::Particle/charge"}),
        (lambda e: e.REC_Particle.p4.mass, {"REC::Particle/pid"}),
        (lambda e: ak.num(e.REC_Traj, axis=1), {"REC::Traj/detector"}),
    ]
    for computation, columns in cases:
        value, parts = dask.compute(computation(lazy), report)
        assert set(k for keys in parts.columns.to_list() for k in keys) == columns
        assert ak.array_equal(value, computation(brevla.events(runs, lazy=False)),
                              equal_nan=True)
    assert set(dak.report_necessary_columns(lazy.REC_Particle.px).popitem()[1]) == \
        {"REC_Particle.px"}
    # Each task counts the rows it linked to nothing.
    value, parts = dask.compute(lazy.REC_Calorimeter.particle, report)
    assert sum(parts.unlinked.to_list()) == ak.sum(ak.is_none(value, axis=1))


def test_a_lazy_computation_reads_only_the_columns_it_touches(runs, monkeypatch):
    read = []
    arrays = brevla.HipoFile.arrays

    def recorded(self, expressions, *args, **kwargs):
        read.extend(expressions)
        return arrays(self, expressions, *args, **kwargs)

    monkeypatch.setattr(brevla.HipoFile, "arrays", recorded)
    # A bank's row counts come with its narrowest column (detector, charge) when they are needed
    # before any other of its columns.
    rows = {"REC::Calorimeter/detector", "REC::Calorimeter/pindex", "REC::Particle/charge"}
    cases = [
        (lambda e: e.REC_Calorimeter.particle.pid, rows | {"REC::Particle/pid"}),
        (lambda e: ak.is_none(e.REC_Calorimeter.particle, axis=1), rows),
        (lambda e: e.REC_Calorimeter.particle.p,
         rows | {"REC::Particle/px", "REC::Particle/py", "REC::Particle/pz"}),
    ]
    eager = brevla.events(runs, lazy=False)
    for computation, columns in cases:
        read.clear()
        value = computation(brevla.events(runs))
        assert ak.array_equal(value, computation(eager), equal_nan=True)  # reads what it needs
        assert set(read) == columns


def test_two_worker_processes_build_particles_and_links(runs):
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        lazy, report = brevla.events(runs, dask=True, step_size=600, report=True)
        masses, energies, report = dask.compute(
            lazy.REC_Particle.p4.mass, ak.sum(lazy.REC_Particle.Calorimeter.energy, axis=-1),
            report)
        workers = {f"{socket.gethostname()}:{pid}" for pid in client.run(os.getpid).values()}
    eager = brevla.events(runs, lazy=False)
    assert ak.array_equal(masses, eager.REC_Particle.p4.mass, equal_nan=True)
    assert ak.array_equal(energies, ak.sum(eager.REC_Particle.Calorimeter.energy, axis=-1))
    assert set(report.process.to_list()) <= workers


def test_user_links_and_the_table(tmp_path, runs):
    table = brevla.links()
    assert [link.bank for link in table][:2] == ["REC::Calorimeter", "REC::Scintillator"]
    assert all(link.target == "REC::Particle" and link.index == "pindex" for link in table)
    # The trajectory's rows under each track row, by a link the table does not know.
    mine = brevla.Link("REC::Traj", "index", "REC::Track", name="crossings", reverse="track")
    events = brevla.events(runs[0], links=[*table, mine], lazy=False)
    assert "crossings" in ak.fields(events.REC_Track)
    assert "track" in ak.fields(events.REC_Traj) and "particle" in ak.fields(events.REC_Traj)

    path = tmp_path / "links.json"
    path.write_text('{"links": [{"bank": "REC::Traj", "index": "index", "target": "REC::Track",'
                    ' "name": "crossings", "reverse": "track"}]}')
    assert brevla.links(path) == (mine,)
    refused = [
        (brevla.Link("REC::Traj", "nothing", "REC::Track", "a", "b"), KeyError,
         "bank REC::Traj has no column 'nothing'"),
        (brevla.Link("REC::Traj", "edge", "REC::Track", "a", "b"), TypeError,
         "holds float32, not integers"),
        (brevla.Link("REC::Traj", "index", "REC::Track", "chi2", "b"), ValueError,
         "bank REC::Track already has a field 'chi2'"),
    ]
    for link, error, message in refused:
        with pytest.raises(error, match=message):
            brevla.events(runs[0], links=[link])
    with pytest.raises(ValueError, match="a link's name is a field name"):
        brevla.Link("REC::Traj", "index", "REC::Track", "two words", "b")
    path.write_text('{"links": [{"bank": "REC::Traj"}]}')
    with pytest.raises(ValueError, match="each link has the keys"):
        brevla.links(path)


@st.composite
def linked_banks(draw):
    events = draw(st.integers(0, 40))
    rows = draw(st.lists(st.integers(0, 5), min_size=events, max_size=events))
    targets = draw(st.lists(st.integers(0, 4), min_size=events, max_size=events))
    dtype = draw(st.sampled_from([np.int8, np.int16, np.int32, np.int64]))
    index = draw(st.lists(st.integers(-2, 6), min_size=sum(rows), max_size=sum(rows)))
    offsets = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
    target_offsets = np.concatenate([[0], np.cumsum(targets)]).astype(np.int64)
    return offsets, np.array(index, dtype=dtype), target_offsets


@settings(max_examples=300, deadline=None)
@given(linked_banks(), st.sampled_from([0, 1, 2]))
def test_native_links_agree_with_the_model(banks, threads):
    offsets, index, target_offsets = banks
    raw = {"S": (offsets, {"pindex": index}), "T": (target_offsets, {})}
    order, per_target, linked, target_row = model_link(raw, "S", "T")
    forward_offsets, forward_rows, reverse_offsets, reverse_rows, unlinked = \
        _brevla.link_rows(offsets, index, target_offsets, threads=threads)
    assert np.array_equal(forward_offsets, np.concatenate([[0], np.cumsum(per_target)]))
    assert np.array_equal(forward_rows, order)
    assert np.array_equal(reverse_offsets, np.concatenate([[0], np.cumsum(linked)]))
    assert np.array_equal(reverse_rows, target_row[linked])
    assert unlinked == (~linked).sum()
    # Each row's target row, -1 for none: the index of the optional target rows.
    index = target_index(reverse_offsets, reverse_rows)
    assert index.dtype == np.int64 and np.array_equal(index, np.where(linked, target_row, -1))


OFFSETS = np.array([0, 2, 3], np.int64)
INDEX = np.array([0, 1, 0], np.int32)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((OFFSETS.astype(np.int32), INDEX, OFFSETS), {}, TypeError, "offsets must be a 1-D int64"),
    ((OFFSETS, INDEX.astype(np.float64).reshape(3, 1), OFFSETS), {}, TypeError,
     "index must be a 1-D NumPy array"),
    ((OFFSETS, INDEX[::2], OFFSETS), {}, TypeError, "index must be contiguous"),
    ((OFFSETS, INDEX[:2], OFFSETS), {}, ValueError, "bank column index holds 2 values for 3 rows"),
    ((OFFSETS, INDEX, OFFSETS[::-1].copy()), {}, ValueError, "must start at 0"),
    ((OFFSETS, INDEX, OFFSETS[:2]), {"bank": "REC::Cal"}, ValueError,
     "REC::Cal has row offsets for 2 events, its target for 1"),
    ((OFFSETS, INDEX, OFFSETS), {"threads": None}, TypeError, "threads"),
    ((OFFSETS, INDEX, OFFSETS), {"threads": -1}, ValueError, "threads takes 0"),
    # Rows whose bytes pass 2^64 would wrap to the empty index's 0 bytes.
    ((np.array([0, 2**62], np.int64), INDEX[:0], np.array([0, 0], np.int64)), {}, ValueError,
     r"bank row offsets give event 0 4611686018427387904 rows, more than a bank holds in one "
     r"event \(16777215\)"),
    # Target rows no file holds, which no memory could index.
    ((np.array([0, 1], np.int64), INDEX[:1], np.array([0, 2**40], np.int64)), {}, ValueError,
     r"target row offsets give event 0 1099511627776 rows"),
    ((np.array([0, 1, 1], np.int64), INDEX[:1], np.array([0, 1, 2**24 + 1], np.int64)), {},
     ValueError, r"target row offsets give event 1 16777216 rows"),
])
def test_native_links_refuse_what_they_cannot_link(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        _brevla.link_rows(*args, **kwargs)

"""brevla.recreate, brevla.decorate and HipoFile.skim: files written from Awkward and NumPy banks
read back by brevla and by _brevla, sliced and lazily selected arrays, zero-row and absent banks,
declarations in every form, the errors of bad batches, skims keeping some banks, and the progress
of the native copy."""
import re
import shutil
import subprocess
import sys
import threading

import awkward as ak
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _brevla
import brevla
from hipo_bytes import event_bytes, structure_ids

PARTICLE = {"pid": "int32", "px": "float32", "xyz": "float32[3]"}
CALO = {"sector": "int8", "layer": "int16", "mask": "int64", "time": "float64"}


def particles(events, seed=1):
    """A jagged bank of `events` events, 0 to 4 rows each, with an array column."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, 5, events)
    rows = int(counts.sum())
    records = ak.zip({"pid": rng.integers(-300, 300, rows).astype(np.int32),
                      "px": rng.normal(size=rows).astype(np.float32),
                      "xyz": rng.normal(size=(rows, 3)).astype(np.float32)}, depth_limit=1)
    return ak.unflatten(records, counts)


def calorimeter(events):
    counts = np.arange(events) % 3
    rows = int(counts.sum())
    r = np.arange(rows)
    records = ak.zip({"sector": (r % 7 - 3).astype(np.int8), "layer": (r * 31).astype(np.int16),
                      "mask": r.astype(np.int64) << 33, "time": r * 0.125}, depth_limit=1)
    return ak.unflatten(records, counts)


def write(path, batches, compression="lz4percolumn", tags=None, **declared):
    """Declares PARTICLE and CALO with groups 300, 400 and extends with each batch."""
    with brevla.recreate(path, compression=compression) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f.new_bank("REC::Calorimeter", CALO, group=400, item=7)
        for batch in batches:
            f.extend(batch, tags=tags)
    return f.close()


def same(a, b):
    assert ak.to_list(a) == ak.to_list(b)


# --- round trips -----------------------------------------------------------------------------------
def _chunks(bank, *cuts):
    edges = [0, *cuts, len(bank)]
    return [bank[i:j] for i, j in zip(edges, edges[1:])]


# Each case: the bank as a list of Awkward batches whose concatenation is what reads back.
FORMS = {
    "whole": lambda p: [p],
    "slices with offsets not at 0": lambda p: _chunks(p, 7, 8, 31),
    "rows selected lazily": lambda p: [p[p.pid > 0]],
    "reversed events (starts and stops)": lambda p: [p[::-1]],
    "int32 offsets": lambda p: [ak.Array(ak.contents.ListOffsetArray(
        ak.index.Index32(ak.to_layout(p).offsets.data.astype(np.int32)),
        ak.to_layout(p).content))],
    "regular rows": lambda p: [ak.to_regular(p[ak.num(p) >= 2][:, :2], axis=1)],
    "events given as None": lambda p: [ak.mask(p, np.arange(len(p)) % 2 == 0)],
    "empty batch": lambda p: [p[:0], p],
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("compression", ["none", "lz4", "lz4percolumn", "gzip+perbank"])
def test_awkward_banks_read_back(tmp_path, form, compression):
    bank = particles(60)
    batches = FORMS[form](bank)
    path = tmp_path / "out.hipo"
    summary = write(path, [{"REC::Particle": b} for b in batches], compression)
    expected = ak.fill_none(ak.concatenate(batches), [], axis=0)
    assert summary["events"] == len(expected)
    back = brevla.open(path)
    same(back["REC::Particle"].arrays(), expected)
    assert ak.sum(ak.num(back["REC::Calorimeter"].arrays())) == 0
    # The native reader sees the same flat values.
    [(_, offsets, columns)] = _brevla.Chain(str(path)).read_columns([("REC::Particle", [])])
    flat = ak.flatten(expected)
    np.testing.assert_array_equal(np.diff(offsets), ak.num(expected))
    for name, values, inner in columns:
        np.testing.assert_array_equal(values, ak.to_numpy(ak.flatten(flat[name], axis=None)))


def test_contiguous_awkward_buffers_reach_the_native_writer_uncopied(tmp_path):
    bank = particles(50)[10:40]
    layout = ak.to_layout(bank)
    batches = []

    class Spy:
        def __init__(self, writer):
            self.writer = writer

        def extend(self, batch, **kwargs):
            batches.append(batch)
            return self.writer.extend(batch, **kwargs)

        def __getattr__(self, name):
            return getattr(self.writer, name)

    with brevla.recreate(tmp_path / "spy.hipo") as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f._writer = Spy(f._writer)
        f.extend({"REC::Particle": bank})
    [(_, offsets, columns)] = batches[0]
    assert offsets[0] == 0 and offsets[-1] == ak.sum(ak.num(bank))
    for name, values in columns:
        field = layout.content.content(name)
        source = field.content.data if name == "xyz" else field.data
        assert np.shares_memory(values, source), name
    same(brevla.open(tmp_path / "spy.hipo")["REC::Particle"].arrays(), bank)


def test_numpy_banks_and_arrays_output_read_back(tmp_path):
    # What arrays() returns, in either library, is what extend takes.
    source = tmp_path / "source.hipo"
    write(source, [{"REC::Particle": particles(40), "REC::Calorimeter": calorimeter(40)}])
    original = brevla.open(source).arrays()
    for library in ["np", "ak"]:
        copy = tmp_path / f"copy_{library}.hipo"
        data = brevla.open(source).arrays(library=library)
        write(copy, [data])
        same(brevla.open(copy).arrays(), original)
    # NumPy offsets that start past 0, with values shaped (rows, 3) or flat.
    offsets, columns = brevla.open(source)["REC::Particle"].arrays(library="np")
    part = (offsets[10:25], {"pid": columns["pid"], "xyz": columns["xyz"].reshape(-1)})
    sliced = tmp_path / "sliced.hipo"
    with brevla.recreate(sliced) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f.extend({"REC::Particle": part}, fill_missing=0)
    back = brevla.open(sliced)["REC::Particle"].arrays()
    same(back.pid, original["REC::Particle"].pid[10:24])
    same(back.xyz, original["REC::Particle"].xyz[10:24])
    assert ak.all(back.px == 0)  # a column left out, filled as asked


def test_banks_without_rows_are_absent_and_events_may_be_empty(tmp_path):
    path = tmp_path / "sparse.hipo"
    p = particles(6)
    with brevla.recreate(path) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f.new_bank("REC::Calorimeter", CALO, group=400)
        f.extend({"REC::Particle": p[[0, 0, 0]][:, :0]})  # three events without rows
        f.extend({"REC::Calorimeter": calorimeter(3)})    # rows in two of them
        f.extend({"REC::Particle": p[:3], "REC::Calorimeter": calorimeter(3)})
        f.extend({"REC::Particle": p[:0]})                 # no events at all
    back = brevla.open(path)
    assert back.num_entries == 9
    arrays = back.arrays()
    rows = ak.num(p[:3]).tolist()
    assert ak.num(arrays["REC::Particle"]).tolist() == [0] * 6 + rows
    assert ak.num(arrays["REC::Calorimeter"]).tolist() == [0, 0, 0, 0, 1, 2, 0, 1, 2]
    # An event holds a bank only where it has rows of it, as in the samples' files.
    assert back.filter(require="REC::Particle").num_entries == sum(r > 0 for r in rows)
    assert back.filter(require="REC::Calorimeter").num_entries == 4
    # The first four events hold no bank at all.
    holding = set(back.filter(require="REC::Particle").chain.event_entries().tolist()) | \
        set(back.filter(require="REC::Calorimeter").chain.event_entries().tolist())
    assert min(holding) == 4
    assert brevla.recreate(tmp_path / "none.hipo").close()["events"] == 0


def test_declarations_in_every_form_give_one_schema(tmp_path):
    forms = [
        {"pid": "int32", "px": np.float32, "xyz": "float32[3]"},
        {"pid": "I", "px": "F", "xyz": "F#3"},
        {"pid": np.dtype("i4"), "px": "f4", "xyz": ("float32", 3)},
        {"pid": "int32", "px": "float32", "xyz": np.dtype(("float32", (3,)))},
        {"pid": "int32", "px": "float32", "xyz": "3 * float32"},
        "var * {pid: int32, px: float32, xyz: 3 * float32}",
        particles(3),
        particles(3).type,
    ]
    for i, columns in enumerate(forms):
        path = tmp_path / f"decl{i}.hipo"
        with brevla.recreate(path) as f:
            f.new_bank("A", columns, group=5)
            assert f.banks == {"A": {"pid": "int32", "px": "float32", "xyz": "float32[3]"}}
        back = brevla.open(path)
        assert back.typenames() == {"A/pid": "int32", "A/px": "float32", "A/xyz": "float32[3]"}
        assert back.bank_ids == {"A": (5, 1)}


def test_config_tags_and_bank_ids(tmp_path):
    path = tmp_path / "meta.hipo"
    with brevla.recreate(path, config={"run": "6234", "beam": "10.6"}) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300, item=31)
        f.new_bank("REC::Calorimeter", CALO, group=300)
        f.add_config("note", "x=1")
        f.extend({"REC::Particle": particles(4)}, tags=np.array([1, 2, 0xFFFFFFFF, 0]))
    back = brevla.open(path)
    assert back.config == {"run": "6234", "beam": "10.6", "note": "x=1"}
    assert back.bank_ids == {"REC::Particle": (300, 31), "REC::Calorimeter": (300, 32)}
    assert back.event_tags().tolist() == [1, 2, 0xFFFFFFFF, 0]


# --- errors ---------------------------------------------------------------------------------------
BAD_BATCHES = [
    ("float64 for float32", lambda p: {"REC::Particle": ak.with_field(
        p, ak.values_astype(p.px, np.float64), "px")}, TypeError, "is float32, given float64"),
    ("unknown bank", lambda p: {"REC::Track": p}, ValueError,
     "unknown bank 'REC::Track': declare it with new_bank() first"),
    ("unknown column", lambda p: {"REC::Particle": ak.with_field(p, p.px, "py")}, ValueError,
     "bank 'REC::Particle' has no column 'py'"),
    ("scalar for array column", lambda p: {"REC::Particle": ak.with_field(p, p.px, "xyz")},
     ValueError, "one value per row for a column of 3"),
    ("banks of different lengths", lambda p: {"REC::Particle": p, "REC::Calorimeter":
                                              calorimeter(len(p) - 1)}, ValueError,
     "'REC::Particle' has 10, 'REC::Calorimeter' has 9"),
    ("not records", lambda p: {"REC::Particle": p.px}, TypeError,
     "expected a jagged array of records"),
    ("numpy values too short", lambda p: {"REC::Particle": (
        np.array([0, 2, 5]), {"pid": np.zeros(4, np.int32)})}, ValueError,
     "4 rows of values but the offsets reach row 5"),
    ("numpy offsets decreasing", lambda p: {"REC::Particle": (
        np.array([0, 3, 2]), {})}, ValueError, "non-negative and non-decreasing"),
    ("not a dict", lambda p: [p], TypeError, "extend takes a dict bank -> values"),
]


@pytest.mark.parametrize("case", BAD_BATCHES, ids=[c[0] for c in BAD_BATCHES])
def test_bad_batches_are_refused_before_anything_is_written(tmp_path, case):
    _, make, error, message = case
    path = tmp_path / "bad.hipo"
    f = brevla.recreate(path)
    f.new_bank("REC::Particle", PARTICLE, group=300)
    f.new_bank("REC::Calorimeter", CALO, group=400)
    p = particles(10)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        f.extend(make(p))
    f.extend({"REC::Particle": p})
    assert f.close()["events"] == 10


# --- the default compression ------------------------------------------------------------------------
def _recreated(source, dst):
    with brevla.recreate(dst, max_record_bytes=3000) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f.extend({"REC::Particle": brevla.open(source)["REC::Particle"].arrays()})


def _decorated(source, dst):
    n = len(brevla.open(source))
    with brevla.decorate(source, dst, max_record_bytes=3000) as d:
        d.new_bank("ANA::Flag", {"ok": "int8"})
        d.extend({"ANA::Flag": (np.arange(n + 1), {"ok": np.ones(n, np.int8)})})


DEFAULT_WRITES = {
    "recreate": _recreated,
    "decorate": _decorated,
    "HipoFile.skim": lambda source, dst: brevla.open(source).skim(dst),
    "a view's skim": lambda source, dst: brevla.open(source).filter(
        require=["REC::Particle"]).skim(dst, banks=["REC::Particle"]),
    "writing.skim": lambda source, dst: brevla.writing.skim(brevla.open(source), dst),
}


@pytest.mark.parametrize("how", DEFAULT_WRITES)
def test_the_package_writes_what_every_hipo_reader_reads_by_default(tmp_path, how):
    source = tmp_path / "columns.hipo"
    with brevla.recreate(source, compression="lz4+percolumn", max_record_bytes=3000) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f.new_bank("REC::Calorimeter", CALO, group=400)
        f.extend({"REC::Particle": particles(400), "REC::Calorimeter": calorimeter(400)})
    assert brevla.open(source).chain.record_count() > 2
    dst = tmp_path / "out.hipo"
    DEFAULT_WRITES[how](source, dst)
    out = brevla.open(dst)
    assert out.chain.file_compressions() == [[("lz4+perchunk", True)]]
    original = brevla.open(source)
    for bank in out.keys():
        if bank in original:
            kept = original if how != "a view's skim" else original.filter(require=[bank])
            same(out[bank].arrays(), kept[bank].arrays())


def test_the_native_writer_and_skim_keep_their_own_default(tmp_path):
    w = _brevla.Writer(str(tmp_path / "native.hipo"))
    w.add_schema("B", [("x", "I")], group=1)
    w.extend([("B", np.array([0, 1]), [("x", np.array([7], np.int32))])])
    w.close()
    chain = _brevla.Chain(str(tmp_path / "native.hipo"))
    chain.skim(str(tmp_path / "copy.hipo"))
    for name in ("native.hipo", "copy.hipo"):
        assert _brevla.Chain(str(tmp_path / name)).file_compressions() == \
            [[("lz4hc+percolumn", False)]]


# --- declared columns left out of a batch -----------------------------------------------------------
DECLARED = {"REC::Particle": PARTICLE, "REC::Calorimeter": CALO}
FILLS = [None, 0, -1, 7, 2.5, -0.0]


def _holds(dtype, fill):
    return np.dtype(dtype.split("[")[0]).kind == "f" or float(fill).is_integer()


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(given_columns=st.fixed_dictionaries({bank: st.sets(st.sampled_from(list(columns)))
                                            for bank, columns in DECLARED.items()}),
       numpy_form=st.booleans(), fills=st.lists(st.sampled_from(FILLS), min_size=3, max_size=3),
       compression=st.sampled_from(["lz4", "lz4+percolumn", "gzip+perbank"]))
def test_a_declared_column_left_out_is_refused_unless_a_fill_is_asked(
        tmp_path, given_columns, numpy_form, fills, compression):
    path = tmp_path / "out.hipo"
    model = {"REC::Particle": [], "REC::Calorimeter": []}  # per batch: (counts, {column: values})
    with brevla.recreate(path, compression=compression, max_record_bytes=1500) as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        f.new_bank("REC::Calorimeter", CALO, group=400)
        for k, fill in enumerate(fills):
            full = {"REC::Particle": particles(25, seed=k), "REC::Calorimeter": calorimeter(25)}
            batch = {}
            for bank, array in full.items():
                kept = sorted(given_columns[bank])
                flat = ak.flatten(array)
                if numpy_form:
                    offsets = np.concatenate([[0], np.cumsum(ak.num(array))])
                    batch[bank] = (offsets, {c: ak.to_numpy(flat[c]) for c in kept})
                else:
                    batch[bank] = ak.unflatten(ak.zip({c: flat[c] for c in kept}, depth_limit=1)
                                               if kept else ak.Array([{}] * len(flat)),
                                               ak.num(array))
            # A bank without rows in the batch has no values to leave out.
            missing = {bank: [c for c in DECLARED[bank] if c not in given_columns[bank]]
                       if ak.sum(ak.num(full[bank])) else [] for bank in DECLARED}
            gaps = [(bank, c) for bank in missing for c in missing[bank]]
            if gaps and fill is None:
                with pytest.raises(ValueError, match="fill_missing") as refused:
                    f.extend(batch, fill_missing=fill)
                first = next(bank for bank in DECLARED if missing[bank])
                for column in missing[first]:
                    assert repr(column) in str(refused.value)
                continue
            if not all(_holds(DECLARED[bank][c], fill) for bank, c in gaps):
                with pytest.raises(ValueError, match="cannot hold"):
                    f.extend(batch, fill_missing=fill)
                continue
            f.extend(batch, fill_missing=fill)
            for bank, array in full.items():
                flat = ak.flatten(array)
                values = {}
                for column, dtype in DECLARED[bank].items():
                    values[column] = ak.to_numpy(flat[column]) if column in given_columns[bank] \
                        else np.full_like(ak.to_numpy(flat[column]), fill)
                model[bank].append((ak.to_numpy(ak.num(array)), values))
    back = brevla.open(path).arrays(library="np")
    for bank, batches in model.items():
        offsets, columns = back[bank]
        counts = np.concatenate([c for c, _ in batches]) if batches else np.zeros(0, int)
        np.testing.assert_array_equal(np.diff(offsets), counts)
        for column in DECLARED[bank]:
            if not batches:
                assert len(columns[column]) == 0
                continue
            want = np.concatenate([v[column] for _, v in batches])
            got = columns[column].reshape(want.shape)
            np.testing.assert_array_equal(got, want, err_msg=column)
            # -0.0 stays itself, not the zero the native writer fills with.
            np.testing.assert_array_equal(np.signbit(got), np.signbit(want), err_msg=column)


def test_setting_a_declared_bank_without_a_column_is_refused(tmp_path):
    with brevla.recreate(tmp_path / "x.hipo") as f:
        f.new_bank("REC::Particle", PARTICLE, group=300)
        with pytest.raises(ValueError, match=r"'px', 'xyz'.*fill_missing=0"):
            f["REC::Particle"] = ak.zip({"pid": ak.values_astype(ak.Array([[1]]), np.int32)})
        with pytest.raises(TypeError, match="fill_missing is a number"):
            f.extend({"REC::Particle": particles(2)[["pid"]]}, fill_missing="0")
    assert brevla.open(tmp_path / "x.hipo").num_entries == 0


@pytest.mark.parametrize("columns, error, message", [
    ({"x": "uint8"}, TypeError, "HIPO columns hold int8, int16"),
    ({"x": "float32[0]"}, ValueError, "must be a positive integer"),
    ({"x": "var * float32"}, TypeError, "cannot be stored"),
    ("var * {x: string}", TypeError, "cannot be stored"),
    ("var * (int32, float32)", TypeError, "records with named fields"),
    ({"x": object()}, TypeError, "is not a column type"),
])
def test_bad_declarations(tmp_path, columns, error, message):
    with pytest.raises(error, match=message):
        brevla.recreate(tmp_path / "x.hipo").new_bank("B", columns, group=1)


def test_other_refusals(tmp_path):
    f = brevla.recreate(tmp_path / "x.hipo")
    f.new_bank("A", {"x": "int32"}, group=1, item=1)
    with pytest.raises(ValueError, match=r"share \(group, item\) \(1, 1\)"):
        f.new_bank("B", {"x": "int32"}, group=1, item=1)
    # A bank is declared once: the same declaration again is harmless, another is refused.
    assert f.new_bank("A", {"x": "int32"}) == f.new_bank("A", "var * {x: int32}", 1, 1) == (1, 1)
    for other in [({"y": "int32"},), ({"x": "int64"},), ({"x": "int32"}, 2), ({"x": "int32"}, 1, 2)]:
        with pytest.raises(ValueError, match=r"^bank 'A' is declared already, as \(1, 1\) with "
                                             r"columns \{'x': 'int32'\}; a bank is declared once$"):
            f.new_bank("A", *other)
    one = ak.values_astype(ak.Array([[{"x": 1}]]), np.int32)
    with pytest.raises(ValueError, match=r"1 tags for 2 events"):
        f.extend({"A": ak.concatenate([one, one])}, tags=[1])
    with pytest.raises(ValueError, match="unsigned 32-bit"):
        f.extend({"A": one}, tags=[-1])
    f.extend({"A": one})
    with pytest.raises(ValueError, match="after the first extend"):
        f.new_bank("C", {"x": "int32"}, group=2)
    f.close()
    with pytest.raises(ValueError, match="closed"):
        f.extend({"A": one})


# --- the context manager --------------------------------------------------------------------------
def test_an_error_inside_with_leaves_the_file_unfinished_with_what_was_written(tmp_path):
    path = tmp_path / "partial.hipo"
    with pytest.raises(RuntimeError, match="analysis failed") as info:
        with brevla.recreate(path) as f:
            f.new_bank("REC::Particle", PARTICLE, group=300)
            f.extend({"REC::Particle": particles(5)})
            f.extend({"REC::Particle": particles(3, seed=2)})
            raise RuntimeError("analysis failed")
    assert info.value.__notes__ == [
        f"brevla: {path} was left unfinished (no trailer index), holding 8 events in 1 record; "
        "readers warn that it is incomplete"]
    assert f.num_entries == 8
    with pytest.warns(brevla.IncompleteFileWarning, match="was not finished by its writer"):
        back = brevla.open(path)
    same(back["REC::Particle"].arrays(),
         ak.concatenate([particles(5), particles(3, seed=2)]))
    # Failing before any event was written leaves whatever was at the path alone.
    finished, other = tmp_path / "finished.hipo", tmp_path / "other.hipo"
    write(finished, [{"REC::Particle": particles(5)}])
    shutil.copy(finished, other)
    for make in [lambda: brevla.recreate(other), lambda: brevla.decorate(finished, other)]:
        with pytest.raises(RuntimeError):
            with make():
                raise RuntimeError("before writing")
        same(brevla.open(other)["REC::Particle"].arrays(), particles(5))


INTERRUPTED = """
import signal, threading, warnings
import numpy as np
import brevla

EVENTS = 1_000_000
offsets = np.arange(EVENTS + 1, dtype=np.int64)
f = brevla.recreate(PATH, compression=COMPRESSION)
f.new_bank("t::a", {"x": "int64"}, group=1)
threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
first = 0
try:
    with f:
        while True:
            f.extend({"t::a": (offsets, {"x": np.arange(first, first + EVENTS)})})
            first += EVENTS
except KeyboardInterrupt as e:
    print(e.__notes__[0])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    offsets, columns = brevla.open(PATH)["t::a"].arrays(library="np")
print(f.num_entries, len(offsets) - 1, np.array_equal(columns["x"], np.arange(len(offsets) - 1)),
      np.array_equal(offsets, np.arange(len(offsets))),
      any("not finished by its writer" in str(w.message) for w in caught))
"""


@pytest.mark.parametrize("compression", ["lz4", "lz4+percolumn"])
def test_ctrl_c_in_a_batch_leaves_a_file_that_says_it_is_unfinished(tmp_path, compression):
    """Ctrl-C lands in the middle of a batch, or between two: the file holds the events of the
    batches written before it and perhaps part of the next, and says it is unfinished."""
    script = f"PATH, COMPRESSION = {str(tmp_path / 'cut.hipo')!r}, {compression!r}\n" + \
        INTERRUPTED
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    note, result = done.stdout.splitlines()
    entries, events, values_right, offsets_right, warned = result.split()
    assert entries == events and int(events) > 0
    assert re.fullmatch(rf"brevla: .* was left unfinished \(no trailer index\), holding {events} "
                        r"events in \d+ records?; readers warn that it is incomplete", note)
    assert values_right == offsets_right == warned == "True"


# --- decorate -------------------------------------------------------------------------------------
def test_decorate_adds_a_bank_to_every_event_of_a_sample(samples, tmp_path):
    source = samples / "plain_3banks.hipo"
    dst = tmp_path / "decorated.hipo"
    original = brevla.open(source)
    with brevla.decorate(source, dst, compression="lz4") as f:
        f.new_bank("ANA::Sum", {"energy": "float64", "n": "int32"}, group=500)
        for hits in original["bench::hits"].iterate(step_size=300):
            summed = ak.zip({"energy": ak.sum(hits.energy, axis=1, mask_identity=False)
                             .to_numpy().astype(np.float64), "n": ak.num(hits).to_numpy()
                             .astype(np.int32)})
            f.extend({"ANA::Sum": ak.unflatten(summed, 1)})
    back = brevla.open(dst)
    for bank in original.keys():
        same(back[bank].arrays(), original[bank].arrays())
    new = back["ANA::Sum"].arrays()
    assert ak.all(ak.num(new) == 1)
    np.testing.assert_allclose(ak.sum(new.energy), 903883.75)
    e = np.arange(1000)
    np.testing.assert_array_equal(ak.flatten(new.n), 1 + (7 * e) % 13)


def test_decorate_left_short_by_an_error_removes_its_output(samples, tmp_path):
    dst = tmp_path / "short.hipo"
    with pytest.raises(ZeroDivisionError) as info:
        with brevla.decorate(samples / "plain_3banks.hipo", dst) as f:
            f.new_bank("ANA::X", {"x": "int32"}, group=500)
            f.extend({"ANA::X": (np.zeros(11, np.int64), {})})
            1 / 0  # noqa: B018
    assert not dst.exists()
    assert "covered 10 of the source's 1000 events" in " ".join(info.value.__notes__)
    with pytest.raises(ValueError, match="bank of the source"):
        brevla.decorate(samples / "plain_3banks.hipo", dst).new_bank(
            "bench::hits", {"x": "int32"}, group=1)


# --- skim -----------------------------------------------------------------------------------------
def test_filtered_skim_reads_back_with_new_tags_and_names(samples, tmp_path):
    view = brevla.open(samples / "plain_3banks.hipo").filter(require="bench::tracks")
    expected = view.arrays()
    tags = (np.arange(len(view)) % 3).astype(np.uint32)
    dst = tmp_path / "skim.hipo"
    summary = view.skim(dst, compression="lz4perbank", tags=tags,
                        tag_names={"one": 0, "two": 1})
    assert summary["events"] == len(view) == 750
    back = brevla.open(dst)
    same(back.arrays(), expected)
    assert back.tag_names == {"one": 0, "two": 1}
    assert back.event_tags().tolist() == tags.tolist()
    same(back.filter(any_tag="two").arrays(), expected[tags == 2])
    # The native reader: the same events, in the layout asked.
    chain = _brevla.Chain(str(dst))
    assert chain.num_entries == 750
    [(_, offsets, _)] = chain.read_columns([("bench::tracks", ["pid"])])
    np.testing.assert_array_equal(np.diff(offsets), ak.num(expected["bench::tracks"]))


def test_skim_keeps_only_the_banks_asked(samples, tmp_path):
    view = brevla.open(samples / "plain_3banks.hipo").filter(require="bench::hits")
    dst = tmp_path / "kept.hipo"
    calls = []
    view.skim(dst, "lz4percolumn", banks=["bench::tracks", "bench::event"],
              progress=calls.append)
    back = brevla.open(dst)
    assert back.keys() == ["bench::event", "bench::tracks"]
    assert back.num_entries == 1000 and calls[-1] == 1000
    same(back.arrays(), view.arrays(["bench::event", "bench::tracks"]))
    assert back.filter(require="bench::tracks").num_entries == 750
    # The other banks' bytes are gone from the events, not only from the dictionary.
    view.skim(tmp_path / "plain.hipo", "none", banks=["bench::tracks"])
    kept = {back.bank_ids["bench::tracks"]}
    events = event_bytes((tmp_path / "plain.hipo").read_bytes())
    assert len(events) == 1000
    assert all(set(structure_ids(event)) <= kept for event in events)
    assert sum(bool(structure_ids(event)) for event in events) == 750
    with pytest.raises(KeyError, match='schema "bench::nope" not found'):
        view.skim(tmp_path / "x.hipo", banks="bench::nope")
    assert not (tmp_path / "x.hipo").exists()


def test_skim_names_existing_tags_and_checks_lengths(tmp_path):
    source = tmp_path / "tagged.hipo"
    with brevla.recreate(source) as f:
        f.new_bank("A", {"x": "int32"}, group=1)
        f.extend({"A": (np.arange(5), {"x": np.arange(4, dtype=np.int32)})}, tags=[1, 2, 3, 0])
    dst = tmp_path / "named.hipo"
    brevla.open(source).skim(dst, tag_names={"low": 0, "high": 1})
    back = brevla.open(dst)
    assert back.event_tags().tolist() == [1, 2, 3, 0]
    assert back.filter(any_tag="high").num_entries == 2
    with pytest.raises(ValueError, match=r"one entry per event \(3 tags for 4"):
        brevla.open(source).skim(dst, tags=[1, 2, 3])
    # A view's length is checked before anything is made: the file at `dst` stays.
    with pytest.raises(ValueError, match=r"one entry per event \(1 tags for 2"):
        brevla.open(source).filter(any_tag=[1]).skim(dst, tags=[1])
    assert brevla.open(dst).event_tags().tolist() == [1, 2, 3, 0]
    with pytest.raises(ValueError, match="must be 0..31"):
        brevla.open(source).skim(dst, tag_names={"x": 40})


# --- progress of the native copy -------------------------------------------------------------------
def test_skim_signature_takes_a_progress_counter_and_banks():
    assert _brevla.Chain.skim.__text_signature__ == (
        '($self, dst, compression="lz4percolumn", tags=None, tag_names=None, *, progress=None, '
        'banks=None, config=None)')
    with pytest.raises(TypeError, match="progress must be a _brevla.Progress"):
        _brevla.Chain([]).skim("x.hipo", progress=3)


def test_progress_moves_while_the_copy_runs(samples, tmp_path):
    files = [str(samples / "plain_3banks.hipo")] * 40
    chain = _brevla.Chain(files)
    counter = _brevla.Progress()
    seen = []
    done = threading.Event()

    def copy():
        try:
            # LZ4 records are compressed in the copy loop, so the count moves all along.
            chain.skim(str(tmp_path / "big.hipo"), "lz4", progress=counter)
        finally:
            done.set()

    worker = threading.Thread(target=copy)
    worker.start()
    while not done.is_set():
        value = counter.events
        if not seen or seen[-1] != value:
            seen.append(value)
        done.wait(0.001)
    worker.join()
    seen.append(counter.events)
    assert seen == sorted(seen)
    assert seen[-1] == 40000
    assert any(0 < value < 40000 for value in seen)
    # The package's callback sees increasing counts ending at the events written.
    calls = []
    result = brevla.open(files).skim(tmp_path / "again.hipo", "lz4", progress=calls.append)
    assert calls == sorted(calls) and calls[-1] == result["events"] == 40000


def test_banks_declared_without_bookkeeping_keep_their_identity(samples, tmp_path):
    source = brevla.open(samples / "plain_3banks.hipo")
    hits = source["bench::hits"].arrays(entry_stop=300)
    tracks = source["bench::tracks"].arrays(entry_stop=300)
    path = tmp_path / "ids.hipo"
    with brevla.recreate(path, compression="lz4+perbank", max_record_bytes=4000) as f:
        assert f.new_bank("bench::hits", hits) == source.bank_ids["bench::hits"]
        assert f.new_bank("mine::a", {"x": "int32"}) == (40000, 1)
        # With a group alone, the item is the writer's next one (one past the largest given).
        assert f.new_bank("mine::b", {"y": "float64"}, group=40000) == (40000, 3)
        assert f.new_bank("mine::c", {"z": "int8"}) == (40000, 2)
        f["bench::tracks"] = tracks                     # declared from the array, then written
        f.extend({"bench::hits": hits})
    back = brevla.open(path)
    assert back.chain.record_count() > 3
    assert back.bank_ids["bench::tracks"] == source.bank_ids["bench::tracks"]
    assert back["bench::tracks"].arrays(entry_stop=300).to_list() == tracks.to_list()
    assert back["bench::hits"].arrays(entry_start=300).to_list() == hits.to_list()
    # Read back and written again, the banks keep their (group, item) without retyping them.
    again = tmp_path / "again.hipo"
    with brevla.recreate(again) as f:
        for name in ("bench::hits", "mine::a"):
            f.new_bank(name, back[name].arrays(entry_stop=1))
    assert brevla.open(again).bank_ids == {"bench::hits": back.bank_ids["bench::hits"],
                                           "mine::a": (40000, 1)}


@pytest.mark.parametrize("names", [{"low": 0, "high": 1}, [("low", 0), ("high", 1)]])
def test_tag_names_and_configuration_are_carried(tmp_path, names):
    source = tmp_path / "source.hipo"
    with brevla.recreate(source, tag_names=names, config={"run": "6234"},
                         max_record_bytes=64) as f:
        f.new_bank("A", {"x": "int32"}, group=1)
        f.extend({"A": (np.arange(7), {"x": np.arange(6, dtype=np.int32)})},
                 tags=[1, 2, 3, 0, 2, 1])
    opened = brevla.open(source)
    assert opened.tag_names == {"low": 0, "high": 1} and opened.config == {"run": "6234"}
    assert opened.chain.record_count() > 1
    with brevla.decorate(source, tmp_path / "decorated.hipo") as d:
        d.new_bank("B", {"y": "int8"}, group=2)
        d.extend({"B": (np.arange(7), {"y": np.arange(6, dtype=np.int8)})})
    decorated = brevla.open(tmp_path / "decorated.hipo")
    assert decorated.tag_names == opened.tag_names and decorated.config == opened.config
    with brevla.decorate(source, tmp_path / "bare.hipo", config={}, tag_names={}) as d:
        d.new_bank("B", {"y": "int8"}, group=2)
        d.extend({"B": (np.zeros(7, np.int64), {})})
    bare = brevla.open(tmp_path / "bare.hipo")
    assert bare.tag_names == {} and bare.config == {}
    opened.filter(any_tag=["high"]).skim(tmp_path / "skim.hipo", "lz4+percolumn")
    skimmed = brevla.open(tmp_path / "skim.hipo")
    assert skimmed.config == {"run": "6234"} and skimmed.tag_names == opened.tag_names
    assert skimmed.event_tags().tolist() == [2, 3, 2]
    opened.skim(tmp_path / "renamed.hipo", tag_names=[("up", 1)], config={"run": "1"})
    renamed = brevla.open(tmp_path / "renamed.hipo")
    assert renamed.tag_names == {"up": 1} and renamed.config == {"run": "1"}


def test_composites_are_found_by_name_or_by_group_and_item(samples):
    f = brevla.open(samples / "java_composite.hipo")
    # The Java writer's "3b2f" read as one byte and one float: event 0's 165 bytes divide into
    # 33 rows, the other events' 121 bytes do not, and give none.
    by_id = f.composite((32100, 1))
    assert by_id.fields == ["f0", "f1"] and [len(rows) for rows in by_id] == [33, 0, 0, 0]
    with pytest.raises(KeyError, match="by its \\(group, item\\)"):
        f.composite("bench::nothing")

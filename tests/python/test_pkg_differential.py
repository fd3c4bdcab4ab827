"""The package against a plain NumPy model, on three files of several records each in the three
record layouts: random chains of filters, then ranges, entries, batches, tags, skims and Dask
reads of the view, each compared with what the model computes from the full unfiltered read.

The model knows each event's tag, record tag and the banks it holds (with rows or not) from the
way the files were made; the values come from the full read of the chain, unfiltered."""
import awkward as ak
import dask
import numpy as np
import pytest
from click.testing import CliRunner
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _brevla
import brevla
from brevla import cli
from hipo_bytes import bank, event, hipo_file, record

HITS, TRK, EVT = "T::hits", "T::trk", "T::evt"
BANKS = [HITS, TRK, EVT]
IDS = {HITS: (300, 1), TRK: (300, 2), EVT: (300, 3)}
COLUMNS = {HITS: [("id", "I"), ("e", "F"), ("xyz", "F#3")], TRK: [("q", "B"), ("p", "D")],
           EVT: [("n", "L")]}
SCHEMAS = ["{%s/%d/%d}{%s}" % (name, *IDS[name], ",".join(f"{c}/{t}" for c, t in COLUMNS[name]))
           for name in BANKS]
FORMATS = {"I": "i", "F": "f", "F#3": "f", "B": "b", "D": "d", "L": "q"}
TAG_NAMES = "mu=0\npi=1\nkaon=3\n"
TAGS = [0, 1, 2, 3, 5, 8, 0x10, 0x11, 0x1A]
RECORD_TAGS = [0, 7, 9]


def make_event(rng):
    """One event's banks as (present, rows); a present bank may have 0 rows."""
    out = {}
    for name in BANKS:
        present = rng.random() < 0.8
        out[name] = (present, int(rng.integers(0, 4)) if present else 0)
    return out


def bank_values(name, g, rows):
    """Values of bank `name` in global event g, from a formula."""
    r = np.arange(rows)
    if name == HITS:
        return {"id": (1000 * g + r).astype(np.int32), "e": (g + r / 4).astype(np.float32),
                "xyz": (np.repeat(g + r, 3) + np.tile([0.0, 0.5, 0.25], rows)).astype(np.float32)}
    if name == TRK:
        return {"q": ((g + r) % 3 - 1).astype(np.int8), "p": (g * 1.5 + r).astype(np.float64)}
    return {"n": (np.int64(10**12) + g + r).astype(np.int64)}


def standard_event(g, contents, tag):
    structures = []
    for name in BANKS:
        present, rows = contents[name]
        if not present:
            continue
        v = bank_values(name, g, rows)
        structures.append(bank(*IDS[name], [(FORMATS[t], v[c].tolist())
                                            for c, t in COLUMNS[name]]))
    return event(structures, tag=tag)


class Model:
    """Per global event: tag, record tag, and which banks it holds."""

    def __init__(self):
        self.tags, self.record_tags, self.present = [], [], {name: [] for name in BANKS}

    def add(self, tag, record_tag, contents):
        self.tags.append(tag)
        self.record_tags.append(record_tag)
        for name in BANKS:
            self.present[name].append(contents[name][0])

    def finish(self):
        self.tags = np.array(self.tags, dtype=np.uint32)
        self.record_tags = np.array(self.record_tags)
        self.present = {k: np.array(v) for k, v in self.present.items()}


def write_columnar(path, compression, first, events, rng, model):
    """Events first.. in batches through the native writer, which cuts records by a small
    budget: batches without skip_empty hold every bank they name in every event, rows or not."""
    writer = _brevla.Writer(str(path), compression, max_record_bytes=600)
    for name in BANKS:
        writer.add_schema(name, COLUMNS[name], group=IDS[name][0], item=IDS[name][1])
    g = first
    for size in events:
        skip_empty = bool(rng.integers(0, 2))
        named = [b for b in BANKS if rng.random() < 0.85]
        rows = {b: rng.integers(0, 4, size) for b in named}
        tags = [int(t) for t in rng.choice(TAGS, size)]
        batch = []
        for b in named:
            offsets = np.concatenate([[0], np.cumsum(rows[b])]).astype(np.int64)
            values = [bank_values(b, g + k, int(rows[b][k])) for k in range(size)]
            columns = [(c, np.concatenate([v[c] for v in values])) for c in values[0]]
            batch.append((b, offsets, columns))
        writer.extend(batch, tags=tags, skip_empty=skip_empty)
        for k in range(size):
            contents = {b: ((b in named) and (not skip_empty or rows[b][k] > 0),
                            int(rows[b][k]) if b in named else 0) for b in BANKS}
            model.add(tags[k], 0, contents)
        g += size
    writer.close()
    return g


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """Three files: standard records with record tags built byte by byte, then by-bank and
    per-column records; the model of every event."""
    folder = tmp_path_factory.mktemp("differential")
    inputs = folder / "in"
    inputs.mkdir()
    rng = np.random.default_rng(20261212)
    model = Model()
    records, g = [], 0
    for size, record_tag in zip([7, 12, 9], RECORD_TAGS):
        events = []
        for _ in range(size):
            contents = make_event(rng)
            tag = int(rng.choice(TAGS))
            events.append(standard_event(g, contents, tag))
            model.add(tag, record_tag, contents)
            g += 1
        records.append(record(events, record_tag=record_tag))
    (inputs / "a.hipo").write_bytes(hipo_file(records, schemas=SCHEMAS, tags=TAG_NAMES))
    g = write_columnar(inputs / "b.hipo", "lz4+perbank", g, [6, 10, 8], rng, model)
    write_columnar(inputs / "c.hipo", "zstd1+percolumn", g, [11, 5, 9], rng, model)
    model.finish()
    paths = [str(inputs / name) for name in ("a.hipo", "b.hipo", "c.hipo")]
    f = brevla.open(paths)
    full = f.arrays(library="np")
    assert len(f) == len(model.tags)
    np.testing.assert_array_equal(f.event_tags(), model.tags)
    for name in BANKS:
        assert len(f.filter(require=[name])) == model.present[name].sum()
    return paths, model, full, folder


# --- the model ---------------------------------------------------------------------------------
def passes(model, conditions):
    """The events passing every filter of the chain, as a boolean mask."""
    mask = np.ones(len(model.tags), dtype=bool)
    tag_names = {"mu": 0, "pi": 1, "kaon": 3}
    for c in conditions:
        for name in c.get("require") or []:
            mask &= model.present[name]
        if c.get("event_tag") is not None:
            values = [1 << tag_names[t] if isinstance(t, str) else t for t in c["event_tag"]]
            mask &= np.isin(model.tags, values)
        if c.get("record_tag") is not None:
            mask &= np.isin(model.record_tags, c["record_tag"])
        if c.get("any_tag") is not None:
            bits = 0
            for t in c["any_tag"]:
                bits |= 1 << (tag_names[t] if isinstance(t, str) else t)
            mask &= (model.tags & np.uint32(bits)) != 0
    return mask


def take(full, events, banks, tags=None):
    """The full read's banks at the given global events, in the package's "np" form; "@tag"
    from the model's `tags`."""
    out = {}
    for name in banks:
        if name == "@tag":
            out[name] = tags[events]
            continue
        offsets, columns = full[name]
        counts = np.diff(offsets)[events]
        rows = np.concatenate([np.arange(offsets[e], offsets[e + 1]) for e in events]) \
            if len(events) else np.zeros(0, dtype=np.int64)
        out[name] = (np.concatenate([[0], np.cumsum(counts)]),
                     {c: v[rows.astype(np.int64)] for c, v in columns.items()})
    return out


def same(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        if name == "@tag":
            np.testing.assert_array_equal(got[name], expected[name])
            continue
        np.testing.assert_array_equal(got[name][0], expected[name][0], err_msg=name)
        assert list(got[name][1]) == list(expected[name][1])
        for column, values in expected[name][1].items():
            np.testing.assert_array_equal(got[name][1][column], values, err_msg=column)


def to_numpy_form(array):
    """An Awkward result of arrays() in the "np" form, to compare alike."""
    out = {}
    for name in array.fields:
        if name == "@tag":
            out[name] = ak.to_numpy(array[name])
            continue
        lists = array[name]
        offsets = np.asarray(ak.to_layout(ak.to_packed(lists)).offsets)
        flat = ak.flatten(lists)
        out[name] = (offsets - offsets[0], {c: ak.to_numpy(flat[c]) for c in flat.fields})
    return out


# --- strategies ----------------------------------------------------------------------------------
tag_values = st.lists(st.sampled_from(TAGS + ["mu", "pi"]), min_size=1, max_size=3)
one_filter = st.fixed_dictionaries({}, optional={
    "require": st.lists(st.sampled_from(BANKS), min_size=1, max_size=2, unique=True),
    "event_tag": tag_values,
    "record_tag": st.lists(st.sampled_from(RECORD_TAGS), min_size=1, max_size=2),
    "any_tag": st.lists(st.sampled_from([0, 1, 3, 4, "kaon"]), min_size=1, max_size=2),
})
filters = st.lists(one_filter, min_size=0, max_size=3)
bounds = st.one_of(st.none(), st.integers(-120, 120))
expressions = st.sampled_from([None, HITS, [TRK, f"{HITS}/xyz"], f"{EVT}/n", "T::*",
                               ["@tag", f"{HITS}/id"], "@tag"])


def view_of(paths, conditions):
    view = brevla.open(paths)
    for c in conditions:
        view = view.filter(**c)
    return view


def selected(full, expression):
    if expression is None or expression == "T::*":
        return {name: list(full[name][1]) for name in BANKS}
    if expression == f"{EVT}/n":
        return {EVT: ["n"]}
    if expression == "@tag":
        return {"@tag": None}
    if expression == ["@tag", f"{HITS}/id"]:
        return {"@tag": None, HITS: ["id"]}
    if expression == HITS:
        return {HITS: list(full[HITS][1])}
    return {TRK: list(full[TRK][1]), HITS: ["xyz"]}


def restrict(result, columns):
    return {name: result[name] if name == "@tag" else
            (result[name][0], {c: result[name][1][c] for c in columns[name]}) for name in columns}


SETTINGS = settings(max_examples=300, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])


@SETTINGS
@given(conditions=filters, expression=expressions, start=bounds, stop=bounds,
       entries=st.lists(st.integers(-200, 200), max_size=6),
       step=st.one_of(st.integers(1, 40), st.sampled_from(["1 B", "2 kB", "100 MB"])),
       library=st.sampled_from(["np", "ak"]))
def test_views_read_what_the_model_keeps(dataset, conditions, expression, start, stop, entries,
                                         step, library):
    paths, model, full, _ = dataset
    kept = np.flatnonzero(passes(model, conditions))
    view = view_of(paths, conditions)
    columns = selected(full, expression)
    assert len(view) == view.num_entries == len(kept)

    def read(**kwargs):
        got = view.arrays(expression, library=library, **kwargs)
        return got if library == "np" else to_numpy_form(got)

    in_range = kept[slice(start, stop)]
    same(read(entry_start=start, entry_stop=stop), restrict(take(full, in_range, columns, model.tags), columns))
    np.testing.assert_array_equal(view.event_tags(start, stop), model.tags[in_range])

    if all(-len(kept) <= e < len(kept) for e in entries):
        same(read(entries=entries), restrict(take(full, kept[entries], columns, model.tags), columns))
    else:
        with pytest.raises(IndexError):
            view.arrays(expression, entries=entries)

    batches = list(view.iterate(expression, step_size=step, entry_start=start, entry_stop=stop,
                                library="np"))
    sizes = [len(b["@tag"]) if "@tag" in b else len(next(iter(b.values()))[0]) - 1
             for b in batches]
    if isinstance(step, int):
        assert sizes[:-1] == [step] * (len(sizes) - 1) and (not sizes or 0 < sizes[-1] <= step)
    else:
        limit = {"1 B": 1, "2 kB": 2000, "100 MB": 10**8}[step]
        for batch, size in zip(batches, sizes):
            held = sum(v.nbytes + 8 * len(v) if k == "@tag" else
                       v[0].nbytes + sum(c.nbytes for c in v[1].values()) - v[0].itemsize
                       for k, v in batch.items())
            assert size == 1 or held <= limit
    assert sum(sizes) == len(in_range) and all(sizes)
    position = 0
    for batch, size in zip(batches, sizes):
        expected = take(full, in_range[position:position + size], columns, model.tags)
        same(batch, restrict(expected, columns))
        position += size


@settings(max_examples=50, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(conditions=filters,
       compression=st.sampled_from([None, "lz4", "none+perbank", "lz4+percolumn"]),
       banks=st.one_of(st.none(), st.lists(st.sampled_from(BANKS), min_size=1, max_size=2,
                                           unique=True)),
       retag=st.booleans())
def test_a_skim_of_a_view_reopens_as_the_model_says(dataset, conditions, compression, banks,
                                                    retag):
    paths, model, full, folder = dataset
    kept = np.flatnonzero(passes(model, conditions))
    view = view_of(paths, conditions)
    dst = folder / "skim.hipo"
    tags = (np.arange(len(kept)) * 7 % 5).astype(np.uint32) if retag else None
    given = {} if compression is None else {"compression": compression}
    summary = view.skim(dst, tags=tags, banks=banks, **given)
    assert summary["events"] == len(kept)
    back = brevla.open(dst)
    if compression is None and len(kept):
        # By default, what every HIPO reader reads.
        assert back.chain.file_compressions() == [[("lz4+perchunk", True)]]
    kept_banks = banks or BANKS
    assert back.keys() == [b for b in BANKS if b in kept_banks]
    same(back.arrays(library="np"), take(full, kept, sorted(kept_banks, key=BANKS.index)))
    np.testing.assert_array_equal(back.event_tags(), tags if retag else model.tags[kept])
    for name in kept_banks:
        assert len(back.filter(require=[name])) == model.present[name][kept].sum()
    assert_record_tags(back, model.record_tags[kept])


def assert_record_tags(file, expected):
    """Each event of `file` sits in a record of the record tag `expected` gives it."""
    for record_tag in RECORD_TAGS:
        np.testing.assert_array_equal(file.filter(record_tag=[record_tag]).chain.event_entries(),
                                      np.flatnonzero(expected == record_tag))


def test_a_decorated_copy_keeps_each_record_tag(dataset):
    paths, model, _, folder = dataset
    n = len(brevla.open(paths[0]))
    dst = folder / "decorated.hipo"
    with brevla.decorate(paths[0], dst) as d:
        d.new_bank("ANA::Flag", {"ok": "int8"})
        d.extend({"ANA::Flag": (np.arange(n + 1), {"ok": np.ones(n, np.int8)})})
    assert_record_tags(brevla.open(dst), model.record_tags[:n])


@settings(max_examples=20, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(conditions=filters, expression=expressions, start=bounds, stop=bounds,
       step=st.one_of(st.integers(1, 40), st.just("1 kB")))
def test_dask_reads_what_the_model_keeps(dataset, conditions, expression, start, stop, step):
    paths, model, full, _ = dataset
    view = view_of(paths, conditions)
    kept = np.flatnonzero(passes(model, conditions))
    lazy = brevla.dask(view, expression, step_size=step, entry_start=start, entry_stop=stop)
    (got,) = dask.compute(lazy, scheduler="sync")
    columns = selected(full, expression)
    same(to_numpy_form(got), restrict(take(full, kept[slice(start, stop)], columns, model.tags), columns))


# --- the command line against the package ------------------------------------------------------
cli_filters = st.fixed_dictionaries({}, optional={
    "require": st.lists(st.sampled_from(BANKS), min_size=1, max_size=2, unique=True),
    "event_tag": st.lists(st.sampled_from([0, 1, 3, 0x11, "pi"]), min_size=1, max_size=2),
    "any_tag": st.lists(st.sampled_from([0, 1, 4, "kaon"]), min_size=1, max_size=2),
})


@settings(max_examples=20, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(c=cli_filters, keep=st.lists(st.sampled_from(BANKS), max_size=2, unique=True),
       command=st.sampled_from(["skim", "convert"]),
       compression=st.sampled_from([None, "lz4", "zstd2+perbank", "lz4+percolumn"]))
def test_the_command_line_copies_what_the_package_skims(dataset, c, keep, command, compression):
    paths, _, _, folder = dataset
    source = str(folder / "in" / "*.hipo")
    args = [command, source, str(folder / "cli.hipo")]
    args += [] if compression is None else ["-c", compression]
    for option, key in (("-r", "require"), ("-t", "event_tag"), ("-a", "any_tag")):
        args += [word for value in c.get(key, []) for word in (option, str(value))]
    args += [word for name in keep for word in ("-k", name)]
    result = CliRunner().invoke(cli.cli, args, catch_exceptions=False)
    assert result.exit_code == 0, result.output
    view = brevla.open(source).filter(**c) if c else brevla.open(source)
    view.skim(folder / "pkg.hipo", banks=keep or None,
              **({} if compression is None else {"compression": compression}))
    by_cli, by_pkg = brevla.open(folder / "cli.hipo"), brevla.open(folder / "pkg.hipo")
    assert by_cli.chain.file_compressions() == by_pkg.chain.file_compressions()
    if compression is None and len(by_cli):
        assert by_cli.chain.file_compressions() == [[("lz4+perchunk", True)]]
    assert by_cli.keys() == by_pkg.keys() and len(by_cli) == len(by_pkg)
    same(by_cli.arrays(library="np"), by_pkg.arrays(library="np"))
    np.testing.assert_array_equal(by_cli.event_tags(), by_pkg.event_tags())
    assert by_cli.tag_names == by_pkg.tag_names

"""The brevla package's reading side: files as uproot shows ROOT files, Awkward records built
over the native buffers, iteration in whole records, filtered views with their own numbering."""
import shutil

import awkward as ak
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _brevla
import brevla
from expected_columns import expected_bank
from hipo_bytes import bank, composite, event, hipo_file, record

HITS = ["id", "sector", "layer", "energy", "time", "mask"]
TRACKS = ["pid", "charge", "px", "py", "pz", "chi2"]


@pytest.fixture
def plain(samples):
    return brevla.open(samples / "plain_3banks.hipo")


def as_flat(array, bank):
    """(offsets, {column: values}) of one bank of an Awkward result, for comparing."""
    sub = array if bank is None else array[bank]
    offsets = np.concatenate([[0], np.cumsum(ak.num(sub))])
    return offsets, {name: ak.to_numpy(ak.flatten(sub[name])) for name in sub.fields}


def check_bank(array, bank, local, bank_in_result=True):
    offsets, columns = as_flat(array, bank if bank_in_result else None)
    want_offsets, want = expected_bank(bank, local, np.ones(len(local), bool))
    np.testing.assert_array_equal(offsets, want_offsets)
    for name, values in columns.items():
        np.testing.assert_array_equal(values, want[name], err_msg=name)


def test_metadata_of_a_sample(samples, plain):
    assert plain.keys() == ["bench::event", "bench::hits", "bench::tracks"]
    assert plain.num_entries == len(plain) == 1000
    assert plain.typenames()["bench::hits/layer"] == "int16"
    assert plain.bank_ids == {"bench::event": (200, 1), "bench::hits": (200, 2),
                              "bench::tracks": (200, 3)}
    assert plain.header == brevla.FileHeader(*plain.chain.file_header())
    assert plain.header.version == 6 and plain.header.byte_order == "little"
    assert plain.tag_names == {} and plain.config == {}
    assert brevla.open(samples / "user_config.hipo").config == {
        "peer::generator": '{"program":"hipo_peer","version":1}',
        "peer::note": "user config sample"}
    hits = plain["bench::hits"]
    assert hits.keys() == HITS and hits.typenames()["energy"] == "float32"
    assert "bench::hits" in plain and "bench::nothing" not in plain
    with pytest.raises(KeyError):
        plain["bench::nothing"]
    assert list(plain) == plain.keys()


def test_a_closed_file_refuses_to_read(samples):
    with brevla.open(samples / "plain_3banks.hipo") as f:
        assert len(f.arrays("bench::hits/id", entry_stop=2)) == 2
    with pytest.raises(ValueError, match="closed"):
        f.arrays()
    assert "closed" in repr(f)


def test_an_empty_chain():
    f = brevla.open([])
    assert f.num_entries == 0 and f.header is None and f.keys() == []
    assert len(f.arrays()) == 0 and list(f.iterate()) == []


@pytest.mark.parametrize("range_", [dict(), dict(entry_start=990), dict(entry_start=7,
                                                                           entry_stop=11),
                                    dict(entry_start=-5), dict(entry_stop=-995)])
def test_arrays_follow_the_sample_formulas(plain, range_):
    array = plain.arrays(["bench::hits", "bench::tracks"], **range_)
    start, stop, _ = slice(range_.get("entry_start"), range_.get("entry_stop")).indices(1000)
    local = np.arange(start, stop)
    assert array.fields == ["bench::hits", "bench::tracks"]
    assert str(array.type.content) == (
        '{"bench::hits": var * {id: int32, sector: int8, layer: int16, energy: float32, '
        'time: float64, mask: int64}, "bench::tracks": var * {pid: int32, charge: int8, '
        'px: float32, py: float32, pz: float32, chi2: float64}}')
    check_bank(array, "bench::hits", local)
    check_bank(array, "bench::tracks", local)
    offsets, columns = plain.arrays("bench::hits", library="np", **range_)["bench::hits"]
    want_offsets, want = expected_bank("bench::hits", local, np.ones(len(local), bool))
    np.testing.assert_array_equal(offsets, want_offsets)
    np.testing.assert_array_equal(columns["energy"], want["energy"])


def test_entries_keep_order_and_duplicates(plain):
    entries = [999, 3, 3, 500]
    check_bank(plain["bench::tracks"].arrays(entries=entries), "bench::tracks", entries,
               bank_in_result=False)
    check_bank(plain.arrays("bench::tracks", entries=np.array(entries)), "bench::tracks",
               entries)


@pytest.mark.parametrize("expressions, want", [
    (None, {"bench::event": [], "bench::hits": [], "bench::tracks": []}),
    ("bench::hits", {"bench::hits": []}),
    (["bench::tracks/px", "bench::hits/id", "bench::tracks/py"],
     {"bench::tracks": ["px", "py"], "bench::hits": ["id"]}),
    (["bench::tracks/px", "bench::tracks"], {"bench::tracks": []}),
    ("*/p?", {"bench::tracks": ["px", "py", "pz"]}),
    ("bench::*", {"bench::event": [], "bench::hits": [], "bench::tracks": []}),
    (["bench::h*", "bench::tracks/chi2"], {"bench::hits": [], "bench::tracks": ["chi2"]}),
])
def test_expressions_name_banks_columns_and_patterns(plain, expressions, want):
    array = plain.arrays(expressions, entry_stop=3)
    assert array.fields == list(want)
    for bank_name, columns in want.items():
        assert array[bank_name].fields == (columns or plain[bank_name].keys())


@pytest.mark.parametrize("call, exc", [
    (lambda f: f.arrays("bench::nothing"), KeyError),
    (lambda f: f.arrays("bench::hits/nothing"), KeyError),
    (lambda f: f.arrays("nothing*"), KeyError),
    (lambda f: f.arrays([3]), TypeError),
    (lambda f: f["bench::hits"].arrays("nothing"), KeyError),
    (lambda f: f["bench::hits"].arrays("x*"), KeyError),
    (lambda f: f.arrays(library="torch"), ValueError),
    (lambda f: f.arrays(entries=[1], entry_start=0), TypeError),
    (lambda f: f.arrays(entries=[-1001]), IndexError),
    (lambda f: f.arrays(entries=[5, 1000]), IndexError),
    (lambda f: f.filter(any_tag=6), TypeError),
    (lambda f: f[3], TypeError),
    (lambda f: next(f.iterate(step_size="10 parsecs")), ValueError),
    (lambda f: next(f.iterate(step_size=0)), ValueError),
    (lambda f: next(f.iterate(step_size=1.5)), TypeError),
    (lambda f: f.filter(event_tag=["unknown"]), KeyError),
    (lambda f: f.filter(any_tag=[40]), ValueError),
    (lambda f: f.filter(require="bench::nothing"), KeyError),
    (lambda f: f.filter(event_tag=[1.5]), TypeError),
])
def test_refusals(plain, call, exc):
    with pytest.raises(exc):
        call(plain)


def test_awkward_buffers_are_the_native_arrays(plain):
    """The Awkward result is a view of the arrays the native read returned: no value copied."""
    class Recording:
        def __init__(self, chain):
            self.chain, self.results = chain, []

        def __getattr__(self, name):
            return getattr(self.chain, name)

        def __contains__(self, name):
            return name in self.chain

        def read_columns(self, *args, **kwargs):
            self.results.append(self.chain.read_columns(*args, **kwargs))
            return self.results[-1]

    recording = Recording(plain.chain)
    plain._chain = recording
    array = plain.arrays(["bench::hits", "bench::tracks/px"])
    for bank_name, offsets, columns in recording.results[0]:
        layout = array[bank_name].layout
        assert np.shares_memory(layout.offsets.data, offsets)
        for name, values, _ in columns:
            assert np.shares_memory(layout.content.content(name).data, values)


# A built file: three records of 4, 3 and 5 events; app::hits carries an array column; tags
# are named; events 2 and 9 have no hits.
SCHEMAS = ["{app::hits/300/1}{id/I,xyz/F#3}", "{app::run/300/2}{n/L}"]
TAG_NAMES = "electron=0\npion=1\ngood=4\n"
SIZES = (4, 3, 5)


def tag_of(e):
    return (1 << (e % 2)) | (16 if e % 3 == 0 else 0)


def hits(e):
    return 0 if e in (2, 9) else 1 + e % 3


def built_event(e):
    n = hits(e)
    structures = [bank(300, 2, [("q", [e])])]
    if n:
        structures.append(bank(300, 1, [("i", [10 * e + r for r in range(n)]),
                                        ("f", [e + r / 4 + k for r in range(n) for k in (0, 1, 2)])]))
    return event(structures, tag=tag_of(e))


@pytest.fixture
def built(write):
    records, e = [], 0
    for size in SIZES:
        records.append(record([built_event(i) for i in range(e, e + size)]))
        e += size
    return brevla.open(write("built.hipo", hipo_file(records, schemas=SCHEMAS, tags=TAG_NAMES)))


def ids(array):
    return array["app::hits", "id"].to_list()


def expected_ids(events):
    return [[10 * e + r for r in range(hits(e))] for e in events]


def test_array_columns_are_regular_dimensions(built):
    array = built["app::hits"].arrays()
    assert str(array.type) == "12 * var * {id: int32, xyz: 3 * float32}"
    assert array[1, 1, "xyz"].to_list() == [1.25, 2.25, 3.25]
    offsets, columns = built["app::hits"].arrays(library="np")
    assert columns["xyz"].shape == (offsets[-1], 3)
    assert built.tag_names == {"electron": 0, "pion": 1, "good": 4}


@pytest.mark.parametrize("step, batches", [
    (1, [1] * 12), (5, [5, 5, 2]), (7, [7, 5]), (11, [11, 1]), (12, [12]), ("1 B", [1] * 12),
    ("100 MB", [12]),
])
def test_iterate_cuts_exact_batches_of_events_or_of_bytes(built, step, batches):
    got = list(built.iterate("app::hits/id", step_size=step))
    assert [len(b) for b in got] == batches
    assert ids(ak.concatenate(got)) == expected_ids(range(12))
    view = list(built["app::hits"].iterate("id", step_size=step, entry_start=2, entry_stop=10))
    assert sum(len(b) for b in view) == 8
    assert ak.concatenate(view)["id"].to_list() == expected_ids(range(2, 10))


@pytest.mark.parametrize("step, batches", [("40 B", [2] * 6), ("47 B", [2] * 6),
                                           ("48 B", [3] * 4), ("1 kB", [12])])
def test_a_byte_step_counts_the_bytes_of_the_arrays_a_batch_holds(built, step, batches):
    # One 8-byte value and one 8-byte offset per event, across the three records.
    got = list(built.iterate("app::run", step_size=step, library="np"))
    assert [len(b["app::run"][0]) - 1 for b in got] == batches


@pytest.mark.parametrize("filters, kept", [
    (dict(require=["app::hits"]), [e for e in range(12) if hits(e)]),
    (dict(event_tag=[17, 2]), [e for e in range(12) if tag_of(e) in (17, 2)]),
    (dict(event_tag=["pion"]), [e for e in range(12) if tag_of(e) == 2]),
    (dict(any_tag=["good"]), [e for e in range(12) if e % 3 == 0]),
    (dict(any_tag=[4]), [e for e in range(12) if e % 3 == 0]),
    (dict(any_tag=["good", 1]), [e for e in range(12) if e % 3 == 0 or e % 2]),
    (dict(require="app::hits", any_tag="electron"), [e for e in range(12) if hits(e) and e % 2 == 0]),
    (dict(event_tag=[99]), []),
])
def test_a_filtered_view_numbers_its_own_events(built, filters, kept):
    view = built.filter(**filters)
    assert view.num_entries == len(view) == len(kept)
    assert ids(view.arrays("app::hits/id")) == expected_ids(kept)
    assert view.event_tags().tolist() == [tag_of(e) for e in kept]
    if len(kept) >= 3:
        assert ids(view.arrays("app::hits/id", entry_start=1, entry_stop=3)) == \
            expected_ids(kept[1:3])
        assert view.event_tags(entry_start=1, entry_stop=3).tolist() == \
            [tag_of(e) for e in kept[1:3]]
        assert ids(view.arrays("app::hits", entries=[2, 0, 2])) == \
            expected_ids([kept[2], kept[0], kept[2]])
    with pytest.raises(IndexError):
        view.arrays(entries=[len(kept)])
    batches = list(view.iterate("app::hits/id", step_size=1))
    assert sum(len(b) for b in batches) == len(kept)
    if kept:
        assert ids(ak.concatenate(batches)) == expected_ids(kept)
    # Filtering again narrows the view.
    assert view.filter(any_tag=[0]).event_tags().tolist() == [tag_of(e) for e in kept
                                                              if tag_of(e) & 1]


def test_composite_banks_by_position(write):
    rows = {0: [(1, 0.5), (2, 1.5)], 1: [], 2: [(3, 2.5)], 3: [(4, 3.5), (5, 4.5), (6, 5.5)]}

    def comp(e):
        data = b"".join(np.array([i], "<i4").tobytes() + np.array([f], "<f4").tobytes()
                        for i, f in rows[e])
        return event([composite(400, 3, "if", data)] if rows[e] else [], tag=e % 2)

    f = brevla.open(write("comp.hipo", hipo_file([record([comp(e) for e in range(4)])],
                                                  schemas=["{app::comp/400/3}{x/I}"])))
    array = f.composite("app::comp")
    assert array.fields == ["f0", "f1"]
    assert array.to_list() == [[{"f0": i, "f1": x} for i, x in rows[e]] for e in range(4)]
    odd = f.filter(event_tag=[1])
    assert odd.composite("app::comp", entry_start=1).to_list() == \
        [[{"f0": i, "f1": x} for i, x in rows[3]]]
    offsets, columns = f.composite("app::comp", library="np")
    assert offsets.tolist() == [0, 2, 2, 3, 6] and columns["f0"].tolist() == [1, 2, 3, 4, 5, 6]


def test_a_composite_the_files_do_not_hold_is_a_key_error(write):
    def comp(e):
        data = np.array([e], "<i4").tobytes() + np.array([e / 2], "<f4").tobytes()
        return event([composite(400, 3, "if", data)] if e != 1 else [], tag=e % 2)

    f = brevla.open(write("comp.hipo", hipo_file([record([comp(e) for e in range(4)])])))
    for view in (f, f.filter(event_tag=[1])):
        for bounds in ({}, {"entry_start": 0, "entry_stop": 2}):
            with pytest.raises(KeyError) as error:
                view.composite((1, 1), **bounds)
            assert str(error.value).startswith("no composite bank (1, 1) in ")
            assert f.files[0] in str(error.value)
    # Events without one, where the files hold it elsewhere: no rows, with the fields' types.
    none = f.composite((400, 3), entry_start=1, entry_stop=2)
    assert none.to_list() == [[]] and str(none.type) == "1 * var * {f0: int32, f1: float32}"
    offsets, columns = f.composite((400, 3), entry_start=1, entry_stop=2, library="np")
    assert offsets.tolist() == [0, 0] and list(columns) == ["f0", "f1"]


NEAR = [
    (lambda f: f["bench::hit"], "no bank 'bench::hit' in", "'bench::hits'"),
    (lambda f: f["bench::hits/enrgy"], "bank bench::hits of", "'energy'"),
    (lambda f: f["bench::hits"]["tme"], "has no column 'tme'", "'time'"),
    (lambda f: f["bench::hts/energy"], "'bench::hts/energy'", "'bench::hits/energy'"),
    (lambda f: f.arrays("bench::trcks"), "'bench::trcks'", "'bench::tracks'"),
    (lambda f: f.arrays(["bench::tracks/pxx"]), "no column 'pxx'", "'px'"),
    (lambda f: f.arrays("bench::trks/p?"), "'bench::trks/p?'", "'bench::tracks/px'"),
    (lambda f: f["bench::tracks"].arrays("chi"), "no column 'chi'", "'chi2'"),
    (lambda f: f.filter(require=["bench::evnt"]), "'bench::evnt'", "'bench::event'"),
    (lambda f: f.composite("bench::hitz"), "'bench::hitz'", "'bench::hits'"),
    (lambda f: brevla.events(f, banks=["bench::evnt"]), "'bench::evnt'", "'bench::event'"),
    (lambda f: f.filter(require=["bench::hits"])["bench::hits/energi"], "'energi'", "'energy'"),
    (lambda f: f["zzz"], "'zzz'", "it holds bench::event, bench::hits, bench::tracks"),
]


@pytest.mark.parametrize("call, asked, nearest", NEAR)
def test_an_unknown_key_names_the_file_and_the_nearest_names(plain, call, asked, nearest):
    with pytest.raises(brevla.KeyInFileError) as error:
        call(plain)
    assert isinstance(error.value, KeyError)
    message = str(error.value)
    assert asked in message and nearest in message and plain.files[0] in message, message
    assert error.value.files == plain.files


@settings(max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=st.one_of(
    st.sampled_from(["bench::hits", "bench::hits/energy", "bench::tracks/px", "bench::hits/",
                     "bench::hits/px", "bench::nothing", "bench::nothing/id", "/energy",
                     "bench::hits/energy/x", "energy", ""]),
    st.builds("/".join, st.lists(st.sampled_from(["bench::event", "bench::hits", "evnum", "id",
                                                  "px", "x"]), min_size=1, max_size=3)),
    st.text(max_size=20)))
def test_in_agrees_with_getitem(samples, key):
    for f in (brevla.open(samples / "plain_3banks.hipo"),
              brevla.open(samples / "bench_2banks_small.hipo").filter(require=["bench::hits"])):
        try:
            f[key]
            found = True
        except KeyError:
            found = False
        assert (key in f) == found, key


@pytest.mark.parametrize("caller", ["brevla.open", "brevla.events"])
@pytest.mark.parametrize("mapping", [
    lambda path: {path: {"steps": [[0, 100]]}},  # uproot's and coffea's file sets
    lambda path: {path: "REC::Particle"},
])
def test_a_mapping_of_files_is_refused_where_filesets_are_not_read(samples, caller, mapping):
    source = mapping(str(samples / "plain_3banks.hipo"))
    with pytest.raises(TypeError, match=f"{caller} takes a file, a directory, a glob pattern or "
                                        f"a list of them, not a dict"):
        {"brevla.open": brevla.open, "brevla.events": brevla.events}[caller](source)


def test_a_chain_of_samples_reads_as_one(samples):
    both = brevla.open([samples / "plain_3banks.hipo", samples / "bench_2banks_small.hipo"])
    assert len(both) == 3000 and both.files == [str(samples / "plain_3banks.hipo"),
                                                str(samples / "bench_2banks_small.hipo")]
    array = both["bench::hits"].arrays("energy", entries=[999, 1000, 2999])
    assert array.to_list() == [
        [{"energy": np.float32(0.25 * e + r)} for r in range(1 + (7 * e) % 13)]
        for e in (999, 0, 1999)]
    assert isinstance(both.chain, _brevla.Chain)


@pytest.mark.parametrize("spelling", ["{tmp}/*.hipo", "{tmp}", "{tmp}/**/run*.hipo"])
def test_a_pattern_or_folder_that_names_no_file_is_not_found(tmp_path, spelling):
    source = spelling.format(tmp=tmp_path)
    (tmp_path / "notes.txt").write_text("not a HIPO file")
    for call in (brevla.open, brevla.dask):
        with pytest.raises(FileNotFoundError, match="no HIPO file matches") as caught:
            call(source)
        assert caught.value.filename == source
    # An empty list is no pattern: it opens no file.
    assert len(brevla.open([])) == 0


def test_pandas_frames_are_indexed_by_entry_and_subentry(built):
    pd = pytest.importorskip("pandas")
    frame = built["app::hits"].arrays(library="pd", entry_start=2, entry_stop=6)
    events = [e for e in range(2, 6) for _ in range(hits(e))]
    assert list(frame.columns) == ["id", "xyz[0]", "xyz[1]", "xyz[2]"]
    assert frame.index.names == ["entry", "subentry"]
    assert frame.index.get_level_values("entry").tolist() == events
    assert frame.index.get_level_values("subentry").tolist() == \
        [r for e in range(2, 6) for r in range(hits(e))]
    assert frame["id"].tolist() == [i for ids in expected_ids(range(2, 6)) for i in ids]
    assert frame["xyz[2]"].tolist() == [e + r / 4 + 2 for e in range(2, 6) for r in range(hits(e))]
    # A view numbers its own entries; batches go on counting where the last one stopped.
    view = built.filter(any_tag=["good"])
    kept = [e for e in range(12) if e % 3 == 0]
    frames = list(view.iterate("app::hits/id", step_size=3, library="pd"))
    both = pd.concat([batch["app::hits"] for batch in frames])
    assert both.index.get_level_values("entry").tolist() == \
        [k for k, e in enumerate(kept) for _ in range(hits(e))]
    assert both["id"].tolist() == [i for ids in expected_ids(kept) for i in ids]
    at = view.arrays("app::hits/id", entries=[-1, 0], library="pd")["app::hits"]
    assert at.index.get_level_values("entry").tolist() == [3] * hits(9) + [0] * hits(0)


def test_a_column_reads_as_a_branch_does(built, capsys):
    ids = built["app::hits"]["id"]
    assert ids.typename == "int32" and built["app::hits/xyz"].typename == "float32[3]"
    assert len(ids) == ids.num_entries == len(built["app::hits"]) == 12
    array = ids.array()
    assert str(array.type) == "12 * var * int32" and array.to_list() == expected_ids(range(12))
    assert built["app::hits/id"].array(entries=[5]).to_list() == expected_ids([5])
    assert str(built["app::hits/xyz"].array(entry_stop=2).type) == "2 * var * 3 * float32"
    offsets, values = ids.array(library="np")
    assert offsets.tolist() == np.cumsum([0] + [hits(e) for e in range(12)]).tolist()
    assert list(built["app::hits"]) == ["id", "xyz"]
    with pytest.raises(KeyError):
        built["app::hits/nothing"]
    built.show()
    shown = capsys.readouterr().out.splitlines()
    assert shown[0].split() == ["bank", "column", "type"]
    assert ["app::hits", "xyz", "float32[3]"] in [line.split() for line in shown]


@pytest.mark.parametrize("spelling, bank", [("{tmp}/*.hipo:app::hits", "app::hits"),
                                            ("{tmp}:app::run", "app::run"),
                                            ("{tmp}/*.hipo", None)])
def test_whole_dataset_functions_take_files_and_a_bank(built, tmp_path, spelling, bank):
    second = tmp_path / "second.hipo"
    shutil.copy(built.files[0], second)
    source = spelling.format(tmp=tmp_path)
    whole = brevla.open([built.files[0], str(second)])
    expected = whole[bank].arrays() if bank else whole.arrays()
    assert brevla.concatenate(source).to_list() == expected.to_list()
    batches = list(brevla.iterate(source, step_size=5))
    assert [len(b) for b in batches] == [5] * 4 + [4]
    assert ak.concatenate(batches).to_list() == expected.to_list()
    if bank == "app::hits":
        assert brevla.concatenate(source, "id", entry_stop=3).fields == ["id"]

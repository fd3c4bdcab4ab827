import struct

import pytest

import _brevla
from _brevla import Chain, CorruptFileError
from hipo_bytes import bank, event, hipo_file, record, record_header, structure

HITS = "{app::hits/300/2}{id/I,x/F#3,flag/B}"
EVENT = "{app::event/300/1}{run/I,weight/D,mask/L,sector/S}"


def hits_event(n, tag=0):
    return event([bank(300, 2, [("i", list(range(n))), ("f", [0.5] * 3 * n), ("b", [1] * n)])],
                 tag=tag)


def small_file(events_per_record=(3, 2), **kw):
    records = [record([hits_event(i + 1) for i in range(n)]) for n in events_per_record]
    kw.setdefault("schemas", [EVENT, HITS])
    return hipo_file(records, **kw)


SAMPLE_BANKS = ["bench::event", "bench::hits", "bench::tracks"]


@pytest.mark.parametrize("name, events, banks, config", [
    ("plain_3banks.hipo", 1000, SAMPLE_BANKS, []),
    ("bench_2banks_small.hipo", 2000, SAMPLE_BANKS[1:], []),
    ("user_config.hipo", 200, SAMPLE_BANKS,
     [("peer::generator", '{"program":"hipo_peer","version":1}'),
      ("peer::note", "user config sample")]),
    ("java_composite.hipo", 4, [], []),
])
def test_sample_files_report_their_contents(samples, name, events, banks, config):
    chain = Chain(str(samples / name))
    assert chain.num_entries == len(chain) == events
    assert chain.file_count == 1 and chain.files == [str(samples / name)]
    assert chain.keys() == banks
    assert chain.user_config() == config
    assert chain.tag_names() == []
    assert chain.record_count() == 1
    assert chain.record_spans() == [(0, 0, 0, events)]
    assert len(chain.record_decompressed_sizes()) == 1
    assert chain.file_header()[:4] == (6, 1, 0, "little")


def test_sample_schemas_and_types(samples):
    chain = Chain(str(samples / "plain_3banks.hipo"))
    assert chain.columns("bench::hits") == ["id", "sector", "layer", "energy", "time", "mask"]
    assert chain.bank_ids() == [("bench::event", (200, 1)), ("bench::hits", (200, 2)),
                                ("bench::tracks", (200, 3))]
    types = chain.typenames()
    assert types["bench::event/evnum"] == "int64"
    assert types["bench::hits/sector"] == "int8"
    assert types["bench::hits/layer"] == "int16"
    assert types["bench::tracks/chi2"] == "float64"
    assert "bench::tracks" in chain and "bench::nothing" not in chain


def test_metadata_of_a_built_file(write):
    path = write("a.hipo", small_file(tags="signal=0\nbackground=3\n",
                                      config=[("k", "v"), ("k2", "v2"), ("k", "v3")]))
    chain = Chain(path)
    assert len(chain) == 5 and bool(chain)
    assert chain.keys() == ["app::event", "app::hits"]
    assert chain.keys(recursive=True) == ["app::event/run", "app::event/weight",
                                          "app::event/mask", "app::event/sector",
                                          "app::hits/id", "app::hits/x", "app::hits/flag"]
    assert chain.typenames() == {
        "app::event/run": "int32", "app::event/weight": "float64", "app::event/mask": "int64",
        "app::event/sector": "int16", "app::hits/id": "int32", "app::hits/x": "float32[3]",
        "app::hits/flag": "int8"}
    assert chain.tag_names() == [("signal", 0), ("background", 3)]
    assert chain.user_config() == [("k", "v3"), ("k2", "v2")]
    assert chain.record_spans() == [(0, 0, 0, 3), (0, 1, 3, 2)]
    header = chain.file_header()
    assert header == (6, 1, 0, "little", True, True, 7, 8, 9, 0x50000506)
    # Each header carries its own byte order: a big-endian file header before little-endian
    # records still opens.
    big = Chain(write("big.hipo", small_file(big_endian=True)))
    assert big.file_header() == (6, 1, 0, "big", True, True, 7, 8, 9, 0x50000506)
    assert big.record_spans() == chain.record_spans()
    sizes = chain.record_decompressed_sizes()
    assert sizes[0] == 4 * 3 + sum(16 + 8 + 4 * n + 12 * n + n for n in (1, 2, 3))


def test_sources_lists_directories_and_patterns(tmp_path, write):
    a = write("d/a.hipo", small_file((3,)))
    b = write("d/B.HIPO", small_file((1, 1)))
    write("d/notes.txt", b"x")
    star = write("d/s*.hipo", small_file((2,)))

    by_dir = Chain(str(tmp_path / "d"))
    assert by_dir.files == [b, a, star]
    assert by_dir.record_spans() == [(0, 0, 0, 1), (0, 1, 1, 1), (1, 0, 2, 3), (2, 0, 5, 2)]

    assert Chain([a, b]).files == [a, b]
    assert Chain([tmp_path / "d" / "a.hipo", b]).files == [a, b]
    assert Chain(iter([a])).files == [a]
    assert Chain(tmp_path / "d" / "a.hipo").files == [a]
    # A name with glob characters is literal in a list and expanded as a single source.
    assert Chain([star]).files == [star]
    assert Chain(str(tmp_path / "d" / "[aB]*")).files == [b, a]

    empty = Chain([])
    assert (len(empty), empty.files, empty.keys(), empty.file_header(), empty.record_count(),
            empty.record_spans(), bool(empty)) == (0, [], [], None, 0, [], False)
    assert Chain(str(tmp_path / "d" / "*.none")).file_count == 0


def test_trailer_and_scan_give_the_same_index(write):
    with_trailer = Chain(write("t.hipo", small_file((2, 3, 1))))
    scanned = Chain(write("s.hipo", small_file((2, 3, 1), trailer=False)))
    assert with_trailer.record_spans() == scanned.record_spans() == [
        (0, 0, 0, 2), (0, 1, 2, 3), (0, 2, 5, 1)]
    assert scanned.file_header()[5] is False


def test_chain_merges_dictionaries_and_numbers_events_globally(write):
    a = write("a.hipo", small_file((10,), schemas=[HITS]))
    b = write("b.hipo", small_file((), schemas=[HITS], config=[("from", "b")]))
    c = write("c.hipo", small_file((5,), schemas=[HITS, EVENT], tags="t=1\n"))
    chain = Chain([a, b, c])
    assert len(chain) == 15
    assert chain.keys() == ["app::hits", "app::event"]
    assert chain.record_spans() == [(0, 0, 0, 10), (2, 0, 10, 5)]
    assert chain.user_config() == [("from", "b")]
    assert chain.tag_names() == [("t", 1)]


def quoted(path):
    return '"' + path + '"'


def broken_files():
    """(name, bytes, exception, message with {p} for the quoted path)."""
    good = small_file((2,))
    header_only = len(hipo_file([], trailer=False))
    garbage_at = len(small_file((2,), trailer=False))
    return [
        ("tiny", b"HIPO" + b"\0" * 6, CorruptFileError,
         "file {p}: file is too small: 10 bytes (need at least 56)"),
        ("ident", b"HIPA" + good[4:], CorruptFileError,
         "file {p}: invalid HIPO magic at offset 0x0: got 0x41504948, expected 0x4f504948"),
        ("magic", good[:28] + struct.pack("<I", 0x100) + good[32:], CorruptFileError,
         "file {p}: invalid HIPO magic at offset 0x1c: got 0x00000100, expected 0xc0da0100"),
        ("version", small_file((2,), version=7), CorruptFileError,
         "file {p}: unsupported HIPO version: 7 (this build supports up to 6)"),
        ("garbage", small_file((2,), trailer=False) + b"\x01" * 56, CorruptFileError,
         f"file {{p}}: invalid HIPO magic at offset {garbage_at + 28:#x}: got 0x01010101, "
         "expected 0xc0da0100"),
        ("index", hipo_file([record_header(56, 3, 0, index_length=8)], trailer=False),
         CorruptFileError,
         f"file {{p}}: corrupt record at offset {header_only:#x}: record event_count exceeds "
         "what its index array can hold"),
        ("code15", hipo_file([record_header(56, 0, 0, code=15)], trailer=False),
         CorruptFileError,
         f"file {{p}}: record at offset {header_only:#x}: unknown compression type: 15"),
        ("hdrlen", hipo_file([record_header(56, 0, 0, header_words=15)], trailer=False),
         CorruptFileError,
         f"file {{p}}: corrupt record at offset {header_only:#x}: record header_length exceeds "
         "record_length"),
        ("missing", None, OSError, "file {p}: io error: No such file or directory"),
    ]


def test_broken_files_raise_mapped_exceptions(write, tmp_path):
    for name, data, exc, message in broken_files():
        path = write(name + ".hipo", data) if data is not None else str(tmp_path / "none.hipo")
        with pytest.raises(exc) as info:
            Chain([path])
        assert str(info.value) == message.format(p=quoted(path)), name


def test_forgiving_metadata_records(write):
    # A corrupt trailer falls back to scanning; a broken dictionary leaves it empty.
    rows_bad = small_file((2, 1), trailer_rows=[(-1, 0, 0)])
    assert Chain(write("t.hipo", rows_bad)).record_spans() == [(0, 0, 0, 2), (0, 1, 2, 1)]
    broken_dict = small_file((2,), schemas=["{no braces", HITS])
    assert Chain(write("d.hipo", broken_dict)).keys() == ["app::hits"]


def test_a_trailer_row_that_cannot_hold_a_record_is_not_trusted(write):
    size = len(small_file((2,), trailer_rows=[(0, 0, 0)]))
    # A 10-byte record 20 bytes before the end passes the trailer's bounds check but cannot hold
    # a record header; it hides the file's one data record, which a scan finds.
    path = write("r.hipo", small_file((2,), trailer_rows=[(size - 20, 10, 1)]))
    chain = Chain(path)
    assert chain.record_spans() == [(0, 0, 0, 2)]
    assert len(chain.record_decompressed_sizes()) == 1
    assert chain.incomplete_files() == [
        (path, "damaged trailer", "its rows leave out records the file holds", 1, 2, 0)]


@pytest.mark.parametrize("source, exc, message", [
    ("/nonexistent/x.hipo", FileNotFoundError, "io error: no such file or directory: /nonexistent/x.hipo"),
    ("https://h/f.hipo", OSError,
     "io error: https://h/f.hipo is a URL: the native chain reads local paths, and "
     "brevla.open reads URLs by ranges"),
    ("/tmp/a**b", ValueError,
     'invalid glob pattern "/tmp/a**b": Pattern syntax error near position 6: recursive '
     "wildcards must form a single path component, as in a/**/b"),
])
def test_source_refusals(source, exc, message):
    with pytest.raises(exc) as info:
        Chain(source)
    assert str(info.value) == message
    assert type(info.value) is exc


def test_chain_refuses_contradicting_dictionaries(write):
    a = write("a.hipo", small_file((1,), schemas=[HITS]))
    wider = write("b.hipo", small_file((1,), schemas=["{app::hits/300/2}{id/I,x/F#3,flag/B,z/I}"]))
    clash = write("c.hipo", small_file((1,), schemas=["{app::other/300/2}{id/I}"]))
    with pytest.raises(ValueError) as info:
        Chain([a, wider])
    assert str(info.value) == (
        f"schema parse error: chain file {wider} declares bank app::hits with a different "
        "layout than an earlier file; reading them together would decode columns against the "
        "wrong schema")
    with pytest.raises(ValueError) as info:
        Chain([a, clash])
    assert str(info.value) == (
        f"schema parse error: chain file {clash} declares bank app::other with id (300, 2), "
        "which an earlier file already uses for app::hits; banks are located by id, so one "
        "would be decoded as the other")


def test_lookup_errors_and_argument_conversion(write):
    chain = Chain(write("a.hipo", small_file((1,))))
    with pytest.raises(KeyError) as info:
        chain.columns("nope")
    assert info.value.args == ('schema "nope" not found in dictionary',)
    with pytest.raises(TypeError, match="bank"):
        chain.columns(3)
    with pytest.raises(TypeError):
        1 in chain
    with pytest.raises(TypeError, match="recursive"):
        chain.keys(recursive=1)
    np = pytest.importorskip("numpy")
    assert chain.keys(recursive=np.bool_(False)) == chain.keys()
    assert chain.keys(False) == chain.keys(recursive=False)
    with pytest.raises(TypeError):
        chain.keys(recursive=False, extra=1)


def test_class_surface():
    assert (Chain.__module__, Chain.__name__, Chain.__qualname__) == ("brevla", "Chain", "Chain")
    assert repr(Chain) == "<class 'brevla.Chain'>"
    assert Chain.__text_signature__ == "(source)"
    assert Chain.keys.__text_signature__ == "($self, recursive=False)"
    assert Chain.columns.__doc__.endswith(
        "Column names of one bank. Raises `KeyError` if the bank is unknown.")
    assert Chain.num_entries.__doc__ == "Total number of events across the chain."
    with pytest.raises(TypeError):
        type("Sub", (Chain,), {})
    assert list(vars(_brevla)).index("Chain") < list(vars(_brevla)).index("__version__")


def test_filtered_shares_the_chain_and_checks_its_arguments(write):
    chain = Chain(write("a.hipo", small_file((2, 3))))
    derived = chain.filtered(require=["app::hits"], record_tag=[1, 2], event_tag=[0],
                             event_tag_any=5)
    assert isinstance(derived, Chain)
    assert len(derived) == len(chain) == 5
    assert derived.files == chain.files and derived.keys() == chain.keys()
    assert len(chain.filtered().filtered(require=("app::event",))) == 5
    with pytest.raises(KeyError) as info:
        chain.filtered(require=["app::hits", "nope"])
    assert str(info.value) == "'schema \"nope\" not found in dictionary'"
    assert len(chain) == 5
    for kwargs, exc in [
        (dict(require="app::hits"), TypeError),
        (dict(require=[1]), TypeError),
        (dict(record_tag=[-1]), OverflowError),
        (dict(record_tag=[2**64]), OverflowError),
        (dict(event_tag=[2**32]), OverflowError),
        (dict(event_tag_any=2**32), OverflowError),
        (dict(event_tag=["1"]), TypeError),
        (dict(event_tag_any=1.5), TypeError),
    ]:
        with pytest.raises(exc, match=next(iter(kwargs))):
            chain.filtered(**kwargs)
    assert len(chain.filtered(record_tag=[2**64 - 1], event_tag=[True], event_tag_any=None)) == 5

"""Files read from XRootD, HTTP and S3 servers (real ones, on loopback ports) and from Python file
objects: every reading path gives the values the same files give locally, a read fetches what it
needs in few requests, and a server that fails is an error that names the URL, never a hang or a
wrong value."""
import _thread
import io
import os
import subprocess
import sys
import threading
import time

import awkward as ak
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brevla
import clas12_events
from brevla import _remote
from servers import (_http_session, _s3_session, _xrootd_session, http_server,  # noqa: F401
                     new_server, s3_server, tcp_proxy, xrootd_server)

KINDS = ["xrootd", "http", "s3"]
# Several files of several records each, in each layout; with links (REC::Particle, its
# calorimeter rows) for events.
LAYOUTS = {"std.hipo": ("lz4", 300), "col.hipo": ("lz4+percolumn", 250),
           "bank.hipo": ("zstd+perbank", 200)}
TWO = ["REC::Particle/px", "REC::Calorimeter/energy"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("remote")
    paths = []
    for seed, (name, (compression, events)) in enumerate(LAYOUTS.items()):
        path = directory / name
        clas12_events.write(path, events, compression=compression, max_record_bytes=12_000,
                            seed=seed)
        paths.append(str(path))
    return paths


@pytest.fixture(params=KINDS)
def server(request):
    return request.getfixturevalue(f"{request.param}_server")


def served(server, paths):
    return [server.put(path, os.path.basename(path)) for path in paths]


def same(a, b):
    return a.to_list() == b.to_list()


def test_each_protocol_reads_as_the_local_files(server, files, tmp_path, samples):
    urls = served(server, files)
    options = server.storage_options
    local, remote = brevla.open(files), brevla.open(urls, storage_options=options)
    assert remote.files == urls and len(remote) == len(local)
    assert same(remote.arrays(), local.arrays())
    assert same(remote.arrays(TWO, entry_start=123, entry_stop=601),
                local.arrays(TWO, entry_start=123, entry_stop=601))
    assert same(ak.concatenate(list(brevla.iterate(urls, TWO, step_size=97,
                                                   storage_options=options))),
                local.arrays(TWO))
    # A filtered skim from the server to a local file.
    for f, name in [(local, "local.hipo"), (remote, "remote.hipo")]:
        f.filter(require=["REC::Calorimeter"]).skim(str(tmp_path / name))
    assert same(brevla.open(str(tmp_path / "remote.hipo")).arrays(),
                brevla.open(str(tmp_path / "local.hipo")).arrays())
    # Events with links, eager and lazy.
    for lazy in [False, True]:
        got = brevla.events(urls, lazy=lazy, storage_options=options)
        want = brevla.events(files, lazy=lazy)
        assert same(got.REC_Particle.Calorimeter.energy, want.REC_Particle.Calorimeter.energy)
    # Files of other writers, one of them with composite banks.
    for sample in samples.glob("*.hipo"):
        url = server.put(str(sample), sample.name)
        assert same(brevla.open(url, storage_options=options).arrays(),
                    brevla.open(str(sample)).arrays()), sample.name


def test_a_glob_and_a_list_mixing_paths_and_urls(http_server, files):
    urls = [http_server.put(path, "glob_" + os.path.basename(path)) for path in files]
    base = urls[0].rsplit("/", 1)[0]
    assert brevla.open(f"{base}/glob_*.hipo").files == sorted(urls)
    mixed = [files[0], urls[1], "file://" + files[2]]
    assert same(brevla.open(mixed).arrays(TWO), brevla.open(files).arrays(TWO))
    assert len(brevla.concatenate(f"{urls[0]}:REC::Particle")) == 300
    with pytest.raises(FileNotFoundError, match="no HIPO file matches"):
        brevla.open(f"{base}/none*.hipo")


@pytest.mark.parametrize("make", [lambda p: open(p, "rb"),
                                  lambda p: io.BytesIO(open(p, "rb").read())])
def test_python_file_objects(files, make):
    with make(files[1]) as handle:
        f = brevla.open(handle)
        assert same(f.arrays(TWO, entry_start=10, entry_stop=200),
                    brevla.open(files[1]).arrays(TWO, entry_start=10, entry_stop=200))
        with pytest.raises(TypeError, match="not Python file objects"):
            brevla.dask(f)


@settings(max_examples=25, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_ranges_entries_and_windows_agree_with_the_local_read(http_server, files, data):
    """Any subset of the files, range, entries and columns, read in windows as small as one
    record, gives what the local files give."""
    chosen = data.draw(st.lists(st.sampled_from(files), min_size=1, max_size=3, unique=True))
    local = brevla.open(chosen)
    expressions = data.draw(st.sampled_from([TWO, ["REC::Particle"], None,
                                             ["REC::Calorimeter/energy", "@tag"]]))
    n = len(local)
    start = data.draw(st.integers(0, n))
    stop = data.draw(st.integers(start, n + 5))
    window = data.draw(st.sampled_from([1, 30_000, _remote.WINDOW]))
    urls = served(http_server, chosen)
    old = _remote.WINDOW
    _remote.WINDOW = window
    try:
        remote = brevla.open(urls)
        assert same(remote.arrays(expressions, entry_start=start, entry_stop=stop),
                    local.arrays(expressions, entry_start=start, entry_stop=stop))
        entries = data.draw(st.lists(st.integers(0, n - 1), max_size=20))
        assert same(remote.arrays(expressions, entries=entries),
                    local.arrays(expressions, entries=entries))
    finally:
        _remote.WINDOW = old


def test_two_requests_open_a_file_and_two_read_two_columns(http_server, files,
                                                                        tcp_proxy, tmp_path,
                                                                        monkeypatch):
    big = tmp_path / "big.hipo"
    clas12_events.write(big, 20_000, compression="lz4+percolumn", max_record_bytes=400_000)
    http_server.put(str(big), "big.hipo")
    proxy = tcp_proxy(http_server)
    before = len(http_server.requests())
    f = brevla.open(proxy.url("big.hipo"))
    assert len(http_server.requests()) - before == 2
    proxy.reset_counts()
    before = len(http_server.requests())
    two = f.arrays(TWO)
    assert same(two, brevla.open(str(big)).arrays(TWO))
    # The two columns' streams and the records' directories, far less than the file, in one
    # request (of many ranges) for the records' directories, one for the streams.
    assert proxy.bytes_down < os.path.getsize(big) / 4
    assert len(http_server.requests()) - before == 2

    # A read may hold less than the file's records but more than the two columns take: still
    # those two requests. Given less than the columns take, it runs in parts: more requests,
    # never more held than it may.
    held = []
    fetch = _remote.FetchingChain._fetch

    def fetch_and_count(chain, plan):
        fetch(chain, plan)
        held.append(sum(r.fetched.held_bytes for r in chain._remotes.values()) - opening)

    monkeypatch.setattr(_remote.FetchingChain, "_fetch", fetch_and_count)
    opening = sum(r.fetched.held_bytes for r in f.chain._remotes.values())
    needed = proxy.bytes_down
    for window, requests in [(os.path.getsize(big) // 3, 2), (needed // 2, None)]:
        monkeypatch.setattr(_remote, "WINDOW", window)
        held.clear()
        before = len(http_server.requests())
        assert same(f.arrays(TWO), two)
        made = len(http_server.requests()) - before
        assert (made == requests) if requests else (made > 2), made
        assert 0 < max(held) <= window


# --- faults --------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_a_missing_file_and_a_refused_one(kind, request, files):
    server = request.getfixturevalue(f"{kind}_server")
    url = server.url("absent.hipo")
    with pytest.raises(FileNotFoundError) as caught:
        brevla.open(url, storage_options=server.storage_options)
    assert url in str(caught.value)
    forbidden = server.put(files[0], "forbidden.hipo")
    server.forbid("forbidden.hipo")
    with pytest.raises(PermissionError) as caught:
        brevla.open(forbidden, storage_options=server.storage_options)
    assert forbidden in str(caught.value)


@pytest.mark.parametrize("url, options", [
    ("http://127.0.0.1:9/std.hipo", {}),
    ("root://127.0.0.1:9//data/std.hipo", {}),
    ("s3://bucket/std.hipo", {"key": "k", "secret": "s",
                              "client_kwargs": {"endpoint_url": "http://127.0.0.1:9"}}),
])
def test_a_port_nobody_listens_on_fails_within_the_timeout(url, options):
    start = time.monotonic()
    with pytest.raises(OSError) as caught:
        brevla.open(url, storage_options={**options, "retries": 1, "timeout": 3})
    assert url in str(caught.value)
    assert time.monotonic() - start < 10


@pytest.mark.parametrize("kind", KINDS)
def test_a_server_that_stops_answering_mid_read_times_out(kind, new_server, tcp_proxy, files):
    server = new_server(kind)
    server.put(files[0], "std.hipo")
    proxy = tcp_proxy(server)
    options = dict(proxy.storage_options, timeout=2, retries=0)
    f = brevla.open(proxy.url("std.hipo"), storage_options=options)
    proxy.stall()
    start = time.monotonic()
    with pytest.raises(OSError) as caught:
        f.arrays(TWO)
    assert proxy.url("std.hipo") in str(caught.value) and "bytes" in str(caught.value)
    assert time.monotonic() - start < 15
    proxy.resume()
    server.kill()
    with pytest.raises(OSError, match="bytes"):
        f.arrays(TWO)


def test_cut_connections_are_retried_and_never_give_wrong_values(http_server, tcp_proxy, files):
    """Connections cut at random points while reading, for a few seconds: every read gives the
    local values or raises OSError; none gives other values."""
    http_server.put(files[1], "col.hipo")
    want = brevla.open(files[1]).arrays(TWO)
    proxy = tcp_proxy(http_server)
    f = brevla.open(proxy.url("col.hipo"), storage_options={"retries": 1, "timeout": 5})
    rng = np.random.default_rng(7)
    wrong = errors = good = 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        proxy.cut_after(int(rng.integers(0, 60_000)))
        try:
            got = f.arrays(TWO)
        except OSError:
            errors += 1
            continue
        if same(got, want):
            good += 1
        else:
            wrong += 1
    assert wrong == 0 and good > 0, (good, errors)


def test_a_file_that_shrinks_after_opening_is_an_error(http_server, files):
    url = http_server.put(files[0], "shrinks.hipo")
    f = brevla.open(url)
    http_server.put_bytes(open(files[0], "rb").read()[:20_000], "shrinks.hipo")
    with pytest.raises(OSError, match="changed since it was opened"):
        f.arrays()


def test_ctrl_c_stops_a_remote_read(http_server, tcp_proxy, files):
    http_server.put(files[0], "std.hipo")
    proxy = tcp_proxy(http_server)
    f = brevla.open(proxy.url("std.hipo"))
    proxy.stall()
    threading.Timer(0.5, _thread.interrupt_main).start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        f.arrays()
    assert time.monotonic() - start < 5
    proxy.resume()


def test_a_missing_extra_is_named(monkeypatch):
    monkeypatch.setitem(sys.modules, "s3fs", None)
    with pytest.raises(ImportError, match=r'"s3" extra.*brevla\[s3\]'):
        brevla.open("s3://bucket/run.hipo")


# --- Dask and the command line ---------------------------------------------------------------------

def test_dask_reads_urls_on_two_worker_processes(files, xrootd_server, http_server, s3_server):
    distributed = pytest.importorskip("distributed")
    want = brevla.open(files).arrays(TWO)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        for server in [xrootd_server, http_server, s3_server]:
            urls = served(server, files)
            lazy = brevla.dask(urls, TWO, step_size=150, storage_options=server.storage_options)
            assert same(lazy.compute(), want)


def test_the_command_line_reads_a_url(http_server, files):
    url = http_server.put(files[1], "col.hipo")
    done = subprocess.run([sys.executable, "-m", "brevla", "info", url], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "COLUMNS": "200"})
    assert done.returncode == 0, done.stderr
    assert "col.hipo" in done.stdout and "250" in done.stdout
    assert f"in {url.rsplit('/', 1)[0]}" in done.stdout


def test_threads_reading_one_remote_file_agree(http_server, files):
    url = http_server.put(files[1], "col.hipo")
    f = brevla.open(url)
    want = brevla.open(files[1]).arrays(TWO)
    results = []

    def read():
        for _ in range(5):
            results.append(same(f.arrays(TWO), want))

    threads = [threading.Thread(target=read) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 20

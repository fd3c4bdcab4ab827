"""The servers of servers.py serve what they were given, and their proxy and kill() do what they say."""

import os
import time

import fsspec.core
import pytest

from servers import (  # noqa: F401 (fixtures)
    KINDS, _http_session, _s3_session, _xrootd_session, http_server, new_server, s3_server,
    xrootd_server,
)

DATA = os.urandom(300_000)


@pytest.fixture(params=KINDS)
def server(request):
    return request.getfixturevalue(f"{request.param}_server")


def read(url, options, start, end):
    fs, path = fsspec.core.url_to_fs(url, skip_instance_cache=True, **options)
    return fs.cat_file(path, start=start, end=end)


def test_a_range_and_the_rest_of_a_file(server):
    url = server.put_bytes(DATA, "sub/range.bin")
    logged = len(server.requests())
    assert read(url, server.storage_options, 1000, 1100) == DATA[1000:1100]
    assert read(url, server.storage_options, 299_990, None) == DATA[299_990:]
    time.sleep(0.2)  # moto and nginx log a request once answered
    assert len(server.requests()) > logged


def test_a_forbidden_file_is_refused(server):
    url = server.put_bytes(b"secret", "forbidden.bin")
    server.forbid("forbidden.bin")
    with pytest.raises(Exception, match="(?i)forbidden|denied"):
        read(url, server.storage_options, 0, 3)


def test_the_proxy_delays_counts_and_cuts(server):
    server.put_bytes(DATA, "proxied.bin")
    proxy = server.proxy(delay=0.1)
    started = time.monotonic()
    assert read(proxy.url("proxied.bin"), proxy.storage_options, 0, len(DATA)) == DATA
    assert time.monotonic() - started >= 0.2   # a request and its answer, delayed each way
    assert proxy.connections >= 1 and proxy.bytes_down >= len(DATA) and proxy.chunks_up >= 1

    proxy.delay = 0
    proxy.cut_after(100_000)
    before, connections = proxy.bytes_down, proxy.connections
    fs, path = fsspec.core.url_to_fs(proxy.url("proxied.bin"), skip_instance_cache=True,
                                     **proxy.storage_options)
    if server.kind == "xrootd":
        # The XRootD client connects again and reads again by itself: the cut is once.
        assert fs.cat_file(path, start=0, end=len(DATA)) == DATA
        assert proxy.connections > connections
    else:
        if server.kind == "s3":
            fs.retries = 1   # s3fs too would read again
        with pytest.raises(Exception):
            fs.cat_file(path, start=0, end=len(DATA))
        assert proxy.bytes_down - before == 100_000
    assert read(proxy.url("proxied.bin"), proxy.storage_options, 5, 10) == DATA[5:10]


@pytest.mark.parametrize("kind", KINDS)
def test_a_killed_server_refuses_and_comes_back(new_server, kind):
    server = new_server(kind, **({"auth": False} if kind == "s3" else {}))
    url = server.put_bytes(DATA, "back.bin")
    options = {**server.storage_options}
    if kind == "s3":   # botocore and s3fs would try for seconds
        options["config_kwargs"] = {"retries": {"max_attempts": 1}}
    if kind == "xrootd":   # no timeout is the default: a read that hangs would hang the tests
        options["timeout"] = 10
    server.kill()
    with pytest.raises(Exception):
        read(url, options, 0, 10)
    server.start()
    assert read(url, options, 0, 10) == DATA[:10]

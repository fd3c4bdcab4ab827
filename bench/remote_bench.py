"""Reading files from XRootD, HTTP and S3 servers started on loopback ports, run by hand; every
figure beside its baseline from the same run (medians of interleaved runs: the machine is
shared).

1. Two columns of the CLAS12-like per-column file: the bytes through the wire beside the bytes
   the read needs (the records' heads and directories and the two columns' streams, nothing
   joined), and the requests beside their floor (one per 10 MiB fetched; opening's two apart).
2. Opening 500 small files: requests per file, and the time beside opening the same files from
   local paths.
3. Over a link of 20 ms round trip (a delaying proxy): two columns of the standard and of the
   per-column file, beside the time their bytes alone take at the link's measured bandwidth plus
   two round trips.
4. uproot: the same two columns of the same events written as a ROOT file (LZ4, baskets of
   10,000 events), from the same server, by `uproot.open(url)[tree].arrays`, beside brevla's
   `brevla.open(url).arrays` (both timed from opening).

    python bench/remote_bench.py [events, default 1,000,000]

Needs the servers of the tests (scripts/deps.sh installs them) and uproot (`pip install uproot`).
"""
import os
import pathlib
import statistics
import sys
import tempfile
import time
import warnings

import awkward as ak

import brevla
from brevla import _remote

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import clas12_events  # noqa: E402
import servers  # noqa: E402

TWO = ["REC::Particle/px", "REC::Calorimeter/energy"]
KINDS = ["http", "xrootd", "s3"]
# moto, the S3 server of the tests, reads a whole object for every range asked of it: reads of
# the large files measure moto alone, so S3 takes part in opening the small files only.
LARGE_KINDS = ["http", "xrootd"]
RUNS = 5


def median_time(function, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved(functions, runs=RUNS):
    """Median times of `functions`, run in turn so that the machine's drift falls on all."""
    times = [[] for _ in functions]
    for _ in range(runs):
        for i, function in enumerate(functions):
            start = time.perf_counter()
            function()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def needed_bytes(url, options):
    """The bytes a read of TWO needs: every round of its plan, nothing joined."""
    chain = brevla.open(url, storage_options=options).chain
    selection = [("REC::Particle", ["px"]), ("REC::Calorimeter", ["energy"])]
    total = 0
    while plan := chain._chain.plan_fetch(selection, gap=0, max_length=2 ** 62):
        total += sum(length for _, _, length in plan)
        chain._fetch(plan)
    return total


def requests_of(server, function):
    before = len(server.requests())
    function()
    return len(server.requests()) - before


def bytes_and_requests(kind, server, columnar):
    url = server.put(columnar, "columnar.hipo")
    options = server.storage_options
    need = needed_bytes(url, options)
    proxy = server.proxy()
    f = brevla.open(proxy.url("columnar.hipo"), storage_options=proxy.storage_options)
    proxy.reset_counts()
    requests = requests_of(server, lambda: f.arrays(TWO))
    wire = proxy.bytes_down
    proxy.close()
    floor = max(1, -(-wire // _remote.MAX_REQUEST))
    print(f"  {kind:7} {wire / 1e6:8.2f} MB through the wire / {need / 1e6:8.2f} MB needed = "
          f"{wire / need:5.3f}x   {requests} requests / floor {floor}")


def opening(kind, server, small):
    urls = [server.put(path, os.path.basename(path)) for path in small]
    options = server.storage_options
    requests = requests_of(server, lambda: brevla.open(urls, storage_options=options))
    remote, local = interleaved([lambda: brevla.open(urls, storage_options=options),
                                 lambda: brevla.open(small)], runs=3)
    print(f"  {kind:7} {requests / len(urls):4.2f} requests per file; {remote:6.3f} s / "
          f"{local:6.3f} s local = {remote / local:5.1f}x")


def link_bandwidth(proxy, name, size):
    """Bytes per second through `proxy`, from fetching a whole file in one request."""
    source = _remote._source(proxy.url(name), _remote.Options(proxy.storage_options))
    seconds = median_time(lambda: source.read([(0, size)]), runs=3)
    return size / max(seconds - 2 * proxy.delay, 1e-9)


def over_latency(kind, server, files):
    proxy = server.proxy(delay=0.010)
    rtt = 2 * proxy.delay
    names = {label: server.put(path, os.path.basename(path)) and os.path.basename(path)
             for label, path in files.items()}
    big = max(files.values(), key=os.path.getsize)
    bandwidth = link_bandwidth(proxy, os.path.basename(big), os.path.getsize(big))
    for label, name in names.items():
        f = brevla.open(proxy.url(name), storage_options=proxy.storage_options)
        proxy.reset_counts()
        f.arrays(TWO)
        wire = proxy.bytes_down
        seconds = median_time(lambda: f.arrays(TWO))
        floor = wire / bandwidth + 2 * rtt
        print(f"  {kind:7} {label:10} {seconds:6.3f} s / floor {floor:6.3f} s "
              f"({wire / 1e6:.1f} MB at {bandwidth / 1e6:.0f} MB/s + 2 x 20 ms) = "
              f"{seconds / floor:4.2f}x")
    proxy.close()


def write_root(path, hipo):
    import numpy as np
    import uproot
    arrays = brevla.open(hipo).arrays(TWO)
    px, energy = arrays["REC::Particle"].px, arrays["REC::Calorimeter"].energy
    with uproot.recreate(path, compression=uproot.LZ4(1)) as out:
        step = 10_000
        for start in range(0, len(px), step):
            chunk = {"px": px[start:start + step], "energy": energy[start:start + step]}
            if start == 0:
                out["events"] = chunk
            else:
                out["events"].extend(chunk)
    assert len(np.asarray(ak.flatten(px))) > 0


def against_uproot(kind, server, files, root):
    import uproot
    name = os.path.basename(root)
    root_url = server.put(root, name)
    options = server.storage_options
    for label, path in files.items():
        url = server.put(path, os.path.basename(path))
        ours, theirs = interleaved([
            lambda: brevla.open(url, storage_options=options).arrays(TWO),
            lambda: uproot.open(root_url, **_uproot_options(kind, options))["events"].arrays(
                ["px", "energy"])])
        print(f"  {kind:7} {label:10} brevla {ours:6.3f} s / uproot {theirs:6.3f} s = "
              f"{ours / theirs:4.2f}x (uproot is {theirs / ours:4.2f}x brevla's time)")


def _uproot_options(kind, options):
    if kind != "s3":
        return {}
    return {"storage_options": options}


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        files = {"standard": str(tmp / "standard.hipo"), "per-column": str(tmp / "columnar.hipo")}
        clas12_events.write(files["standard"], events, compression="lz4")
        clas12_events.write(files["per-column"], events, compression="lz4+percolumn")
        small = []
        for i in range(500):
            path = tmp / f"small{i:03d}.hipo"
            clas12_events.write(path, 400, compression="lz4", seed=i)
            small.append(str(path))
        root = str(tmp / "standard.root")
        write_root(root, files["standard"])
        sizes = ", ".join(f"{label} {os.path.getsize(p) / 1e6:.0f} MB"
                          for label, p in files.items())
        print(f"{events:,} CLAS12-like events: {sizes}; ROOT {os.path.getsize(root) / 1e6:.0f} MB;"
              f" 500 small files of {os.path.getsize(small[0]) / 1e3:.0f} kB")
        started = {kind: servers.start_server(kind) for kind in KINDS}
        try:
            print("1. Two columns of the per-column file: bytes and requests")
            for kind in LARGE_KINDS:
                bytes_and_requests(kind, started[kind], files["per-column"])
            print("2. Opening 500 small files")
            for kind, server in started.items():
                opening(kind, server, small)
            print("3. Two columns over a 20 ms round trip")
            for kind in LARGE_KINDS:
                over_latency(kind, started[kind], files)
            print("4. Beside uproot, the same two columns from the same server")
            for kind in ["xrootd", "http"]:
                against_uproot(kind, started[kind], files, root)
        finally:
            for server in started.values():
                server.close()


if __name__ == "__main__":
    main()

"""Ctrl-C stops long native work: a real SIGINT sent to a child process in the middle of a long
read or skim ends it within a record or so, with KeyboardInterrupt, a skim's partial output
removed and a file already beside it untouched; a skim run with a progress callback joins its
copy before the interrupt is raised; and an interrupt landing anywhere in a read raises
KeyboardInterrupt, in every layout."""
import collections
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

CHILD = r"""
import os, sys, threading, time
import numpy as np
import _brevla, brevla

kind = sys.argv[1]
# Events of a 512-byte array and one small number, in gzip records: reading the small number
# still decompresses everything, so that the work is long and its output small.
n = 20_000
w = _brevla.Writer("one.hipo", "gzip", max_record_bytes=1 << 20)
w.add_schema("t::a", [("x", "D#64")])
w.add_schema("t::k", [("k", "B")])
one = np.arange(n + 1, dtype=np.int64)
w.extend([("t::a", one, [("x", np.arange(64 * n, dtype=np.float64))]),
          ("t::k", one, [("k", (np.arange(n) % 100).astype(np.int8))])])
w.close()
open("other.hipo", "wb").write(b"left alone")
paths = ["one.hipo"] * 2000      # about half a minute of work, uninterrupted
chain = _brevla.Chain(paths)
print("ready", flush=True)
start = time.monotonic()
try:
    if kind == "read":
        chain.read_columns([("t::k", [])], threads=1)
    elif kind == "read-pool":
        chain.read_columns([("t::k", [])], threads=0)
    elif kind == "skim":
        chain.skim("out.hipo", "lz4", banks=["t::k"])
    elif kind == "skim-progress":
        brevla.open(paths).skim("out.hipo", "lz4", banks=["t::k"], progress=lambda events: None)
    elif kind == "tags":
        chain.event_tags()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    print(time.monotonic() - start, flush=True)
    print(os.path.exists("out.hipo"), open("other.hipo", "rb").read() == b"left alone",
          threading.active_count(), flush=True)
    sys.exit(0)
print("finished", flush=True)
"""


@pytest.mark.parametrize("kind", ["read", "read-pool", "skim", "skim-progress", "tags"])
def test_sigint_stops_long_work_soon(tmp_path, kind):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        waited = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
    lines = out.split("\n")
    assert lines[0] == "interrupted", out + err
    # The whole work takes about half a minute; stopped, it ends within about a record.
    assert waited < 5, waited
    output_left, other_intact, threads = lines[2].split()
    assert output_left == "False" and other_intact == "True" and threads == "1"
    assert not os.path.exists(tmp_path / "out.hipo")


def _checkpoint():
    """A call, at whose start the interpreter runs a pending signal's handler."""


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """Four per-column files, and a chain of the three layouts, each file of several records and
    large enough that merging a read's columns takes a while."""
    import clas12_events
    directory = tmp_path_factory.mktemp("interrupted")
    paths = {}
    for name, layout in [("c0", "lz4+percolumn"), ("c1", "lz4+percolumn"), ("c2", "lz4+percolumn"),
                         ("c3", "lz4+percolumn"), ("s", "lz4"), ("b", "lz4+perbank")]:
        paths[name] = str(directory / f"{name}.hipo")
        clas12_events.write(paths[name], 60_000, compression=layout, max_record_bytes=200_000,
                            seed=len(paths))
    return {"per-column": [paths[f"c{k}"] for k in range(4)],
            "mixed": [paths["s"], paths["c0"], paths["b"], paths["c1"]]}


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("layouts", ["per-column", "mixed"])
def test_an_interrupt_anywhere_in_a_read_raises_keyboard_interrupt(chains, layouts, threads):
    """SIGINT landing at random moments of reads, as Ctrl-C or a notebook's "interrupt kernel"
    sends it: every read gives its arrays or raises KeyboardInterrupt, never another error (a read
    stopped between its records once reported the file corrupt)."""
    import brevla
    f = brevla.open(chains[layouts])
    columns = ["REC::Particle/px", "REC::Particle/pz", "REC::Calorimeter/energy"]
    start = time.monotonic()
    f.arrays(columns, threads=threads)
    took = time.monotonic() - start
    main = threading.main_thread().ident
    rng = random.Random(f"{layouts}{threads}")
    outcomes = collections.Counter()
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        # Half the interrupts land anywhere in the read, half late in it, where the records'
        # columns are merged.
        moment = rng.uniform(0, 1.2 * took) if rng.random() < 0.5 else \
            rng.uniform(0.5 * took, 1.1 * took)
        sender = threading.Timer(moment, signal.pthread_kill, (main, signal.SIGINT))
        try:
            sender.start()
            f.arrays(columns, threads=threads)
            sender.join()
            _checkpoint()
            outcomes["read"] += 1
        except KeyboardInterrupt:
            sender.join()
            outcomes["interrupted"] += 1
        except Exception as error:  # noqa: BLE001 - every other outcome is counted as wrong
            sender.cancel()
            sender.join()
            outcomes[f"{type(error).__name__}: {error}"] += 1
    assert set(outcomes) <= {"read", "interrupted"}, outcomes
    assert outcomes["interrupted"] > 0, outcomes

"""Ctrl-C stops long native work: a real SIGINT sent to a child process in the middle of a long
read or skim ends it within a record or so, with KeyboardInterrupt, a skim's partial output
removed and a file already beside it untouched; a skim run with a progress callback joins its
copy before the interrupt is raised."""
import os
import signal
import subprocess
import sys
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

"""A second thread changes the caller's arrays while a call that released the lock reads them.
The call must use the offsets it checked: it refuses the batch, or writes or links one state of
the arrays, never bytes from past an array's end, and never crashes.

Each stress runs a few seconds in a subprocess, so that a crash is counted as a failure instead
of ending the test run, and prints how many of its results were wrong."""
import subprocess
import sys
import textwrap

COMMON = """
import threading, time
import numpy as np
import _brevla

SECONDS = 2.5
stop = threading.Event()

def run_while(change):
    def loop():
        while not stop.is_set():
            change()
    thread = threading.Thread(target=loop)
    thread.start()
    return thread
"""

EXTEND = COMMON + """
EVENTS = 100_000
counts = np.arange(EVENTS, dtype=np.int64) % 3
offsets = np.concatenate([[0], np.cumsum(counts)])
expected_offsets = offsets.copy()
values = np.arange(offsets[-1], dtype=np.int32)
inner = offsets[1:-1]

def change():
    # Every inner offset past the last one, then back: a batch read in between has events of
    # negative or enormous row counts.
    inner[:] += 1 << 40
    inner[:] -= 1 << 40

changer = run_while(change)
runs = refused = wrong = 0
deadline = time.monotonic() + SECONDS
while time.monotonic() < deadline:
    writer = _brevla.Writer(PATH, compression="lz4")
    writer.add_schema("t::a", [("x", "I")])
    try:
        writer.extend([("t::a", offsets, [("x", values)])], skip_empty=True)
    except ValueError:
        refused += 1
    writer.close()
    runs += 1
    for _, got_offsets, columns in _brevla.Chain(PATH).read_columns([("t::a", ["x"])]):
        got_values = columns[0][1]
        if len(got_offsets) == 1:
            continue    # refused: no events
        if not (np.array_equal(got_offsets, expected_offsets)
                and np.array_equal(got_values, values)):
            wrong += 1
stop.set()
changer.join()
print(runs, refused, wrong)
"""

LINK = COMMON + """
EVENTS = 200_000
offsets = np.arange(0, 2 * EVENTS + 1, 2, dtype=np.int64)  # two rows and two targets per event
index = np.zeros(2 * EVENTS, np.int32)

def change():
    # Every row linked, then none: rows counted in one state and placed in the other overflow
    # the arrays sized by the count.
    index[:] = -1
    index[:] = 0

def consistent(result):
    forward_offsets, forward_rows, reverse_offsets, reverse_rows, unlinked = result
    linked = np.diff(reverse_offsets)
    if not np.isin(linked, (0, 1)).all() or unlinked != (linked == 0).sum():
        return False
    rows = np.flatnonzero(linked)
    targets = reverse_rows
    if not ((targets >= offsets[rows // 2]) & (targets < offsets[rows // 2 + 1])).all():
        return False
    order = np.lexsort((rows, targets))
    per_target = np.bincount(targets, minlength=2 * EVENTS)
    return (np.array_equal(forward_rows, rows[order])
            and np.array_equal(forward_offsets, np.concatenate([[0], np.cumsum(per_target)])))

changer = run_while(change)
runs = refused = wrong = 0
deadline = time.monotonic() + SECONDS
while time.monotonic() < deadline:
    runs += 1
    if not consistent(_brevla.link_rows(offsets, index, offsets, threads=2)):
        wrong += 1
stop.set()
changer.join()
print(runs, refused, wrong)
"""


def stress(script, tmp_path):
    """(runs, refused, wrong) of a stress script, which must end on its own."""
    done = subprocess.run([sys.executable, "-c", f"PATH = {str(tmp_path / 'out.hipo')!r}\n" +
                           textwrap.dedent(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"the process ended with {done.returncode}: {done.stderr[-2000:]}"
    return tuple(int(word) for word in done.stdout.split())


def test_offsets_changed_during_extend_are_refused_or_written_as_checked(tmp_path):
    runs, refused, wrong = stress(EXTEND, tmp_path)
    assert wrong == 0, f"{wrong} of {runs} files differ from the batch"
    assert runs > 0


def test_an_index_changed_during_link_rows_links_one_state_of_it(tmp_path):
    runs, _, wrong = stress(LINK, tmp_path)
    assert wrong == 0, f"{wrong} of {runs} links are inconsistent"
    assert runs > 0

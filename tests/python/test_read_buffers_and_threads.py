"""Returned arrays own their buffers and free them; the bulk readers release the interpreter
lock and may share one Chain between threads."""
import itertools
import random
import resource
import sys
import threading
import time

import numpy as np
import pytest

from _brevla import Chain
from expected_columns import assert_results_equal
from hipo_bytes import event, hipo_file, record

SELECTION = [("bench::hits", []), ("bench::tracks", ["px", "chi2"]), ("bench::hits", ["id"])]

READS = {
    "read_columns": lambda c: c.read_columns(SELECTION, entry_start=1, entry_stop=900),
    "read_columns_at-one-record": lambda c: c.read_columns_at(SELECTION, [7, 3, 7, 5000]),
    "read_columns_at-two-records": lambda c: c.read_columns_at(SELECTION, [1005, 3, 1005]),
    "event_tags": lambda c: [("", c.event_tags(), [])],
}


def arrays_of(result):
    for _, offsets, columns in result:
        yield offsets
        for _, values, _ in columns:
            yield values


@pytest.fixture
def two_files(samples):
    return Chain([str(samples / "plain_3banks.hipo"), str(samples / "user_config.hipo")])


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_every_array_has_its_own_writeable_buffer(two_files, read):
    first, second = read(two_files), read(two_files)
    arrays = list(arrays_of(first)) + list(arrays_of(second))
    holders = {id(a.base) for a in arrays}
    assert len(holders) == len(arrays)
    for a in arrays:
        assert a.flags.writeable and a.flags.c_contiguous and a.ndim == 1
        assert a.base is not None and not isinstance(a.base, np.ndarray)
    for a, b in itertools.combinations([a for a in arrays if a.size], 2):
        assert not np.shares_memory(a, b)


def test_arrays_outlive_their_result_and_writes_stay_private(two_files):
    read = READS["read_columns"]
    pristine = read(two_files)
    kept = read(two_files)[1][2][1][1]     # bench::tracks chi2, everything else dropped
    expected = pristine[1][2][1][1].copy()
    for _ in range(20):
        fresh = read(two_files)
    np.testing.assert_array_equal(kept, expected)
    kept[:] = -1
    fresh[0][1][:] = 0
    assert_results_equal(read(two_files), pristine)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def many_small_events(n):
    return hipo_file([record([event([], tag=i) for i in range(n)])])


@pytest.mark.parametrize("method", ["read_columns", "read_columns_at", "event_tags"])
def test_a_thousand_reads_keep_memory_flat(samples, write, method):
    # Each call returns about 250 KB (read_columns, read_columns_at) or 400 KB (event_tags):
    # kept buffers would add over 200 MB between the two measurements.
    if method == "event_tags":
        chain = Chain(write("tags.hipo", many_small_events(100_000)))
        call = chain.event_tags
    else:
        chain = Chain(str(samples / "plain_3banks.hipo"))
        selection = [(b, []) for b in chain.keys()]
        entries = random.Random(1).sample(range(1000), 1000)
        call = {"read_columns": lambda: chain.read_columns(selection),
                "read_columns_at": lambda: chain.read_columns_at(selection, entries)}[method]
    for i in range(1, 1001):
        result = call()
        del result
        if i == 100:
            after_100 = rss()
    assert rss() - after_100 < 32 << 20


class Counter:
    """A Python thread counting as fast as it can; it advances only while it holds the lock."""

    def __init__(self):
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._spin, daemon=True)

    def _spin(self):
        while self.running:
            self.count += 1

    def progress(self, action):
        before = self.count
        action()
        return self.count - before


def long_chain(samples, copies):
    return Chain([str(samples / "bench_2banks_small.hipo")] * copies)


LONG_READS = {
    "read_columns": lambda c, _: c.read_columns([("bench::hits", [])], threads=1),
    "read_columns_at": lambda c, _: c.read_columns_at([("bench::hits", ["id"])],
                                                      range(0, len(c), 5), threads=1),
    "event_tags": lambda c, _: c.event_tags(threads=1),
    "composite_columns": lambda c, _: c.composite_columns("bench::hits"),
    "skim": lambda c, tmp: c.skim(str(tmp / "skim.hipo"), "lz4"),
}


@pytest.mark.parametrize("read", LONG_READS.values(), ids=LONG_READS.keys())
def test_the_lock_is_released_for_the_whole_read(samples, tmp_path, read):
    # With the lock held the counter moves only around the call, for a switch interval or
    # two (a few ms at an interval of 1 ms: under 2% of a 0.4 s call); with it released it
    # counts throughout the call (about half its idle speed on two busy cores). The call is
    # compared with an equally long sleep, so load on the machine affects both sides alike.
    copies = 100
    chain = long_chain(samples, copies)
    while True:
        start = time.perf_counter()
        read(chain, tmp_path)
        duration = time.perf_counter() - start
        if duration >= 0.4 or copies >= 6400:
            break
        copies *= 2
        chain = long_chain(samples, copies)
    interval = sys.getswitchinterval()
    counter = Counter()
    sys.setswitchinterval(0.001)
    try:
        counter.thread.start()
        time.sleep(0.02)
        start = time.perf_counter()
        during = counter.progress(lambda: read(chain, tmp_path))
        duration = time.perf_counter() - start
        asleep = counter.progress(lambda: time.sleep(duration))
    finally:
        counter.running = False
        counter.thread.join()
        sys.setswitchinterval(interval)
    assert asleep > 0
    assert during > 0.1 * asleep, (during, asleep, duration)


def test_eight_threads_share_one_chain(samples):
    chain = Chain([str(samples / f) for f in
                   ("plain_3banks.hipo", "bench_2banks_small.hipo", "user_config.hipo")])
    selection = [("bench::hits", []), ("bench::event", ["evnum"]), ("bench::tracks", [])]
    calls = [
        lambda t: chain.read_columns(selection, threads=t),
        lambda t: chain.read_columns(selection, entry_start=900, entry_stop=3100, threads=t),
        lambda t: chain.read_columns_at(selection, [3100, 5, 2999, 1000, 5], threads=t),
        lambda t: chain.read_columns_at(selection, [11, 4, 11], threads=t),
        lambda t: chain.read_columns_at(selection, [3150, 3199, 3150], threads=t),
        lambda t: [("", chain.event_tags(threads=t), [])],
        lambda t: [("", chain.filtered(require=["bench::event"]).event_tags(
            entry_start=500, threads=t), [])],
    ]
    expected = [call(1) for call in calls]
    failures = []
    barrier = threading.Barrier(8)

    def worker(k):
        try:
            barrier.wait()
            for i in range(12):
                which = (k + i) % len(calls)
                assert_results_equal(calls[which]((k + i) % 3), expected[which])
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures

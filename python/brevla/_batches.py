"""Cutting a range of events into batches, for iteration and for Dask partitions, and the pieces
of native read results that batches are made of.

A step in events is exact: every batch but the last holds `step` events, whatever the records'
sizes. A step in bytes gathers whole records, as many as fit in it (decompressed record bytes),
one record alone where it is larger."""
import numpy as np

from ._sizes import parse_step


def record_runs(chain, step_size, first, last, split_files=False):
    """(file index, start, stop) global event ranges within [first, last), each a run of whole
    records (cut at `first` and `last`): as many as fit in a byte step, or as hold at least a
    step of events; with `split_files`, a run never spans two files."""
    by_bytes, step = parse_step(step_size)
    spans = chain.record_spans()
    sizes = chain.record_decompressed_sizes() if by_bytes else None
    run, amount = None, 0  # [file, start, stop) being gathered, and its amount
    for i, (file, _, span_start, count) in enumerate(spans):
        begin, end = max(span_start, first), min(span_start + count, last)
        if begin >= end:
            continue
        size = sizes[i] if by_bytes else end - begin
        full = amount + size > step if by_bytes else amount >= step
        if run is not None and (full or (split_files and run[0] != file)):
            yield tuple(run)
            run = None
        if run is None:
            run, amount = [file, begin, end], 0
        run[2] = end
        amount += size
    if run is not None:
        yield tuple(run)


def event_batches(chain, step, first, last, split_files=False):
    """(file index, start, stop) global ranges of exactly `step` events within [first, last),
    the last of each run shorter; with `split_files`, cut at every file's end too."""
    if not split_files:
        for start in range(first, last, step):
            yield None, start, min(start + step, last)
        return
    file_first = {}  # global number of each file's first and last event + 1
    for file, _, span_start, count in chain.record_spans():
        lo, hi = file_first.get(file, (span_start, span_start))
        file_first[file] = (min(lo, span_start), max(hi, span_start + count))
    for file, (lo, hi) in file_first.items():
        begin, end = max(lo, first), min(hi, last)
        for start in range(begin, end, step):
            yield file, start, min(start + step, end)


# --- pieces of read results ----------------------------------------------------------------------
# A read result is what the native readers return: [(bank, offsets from 0, [(column, values,
# inner length)])]. Pieces are cut and joined in that form, so that every library builds from it.
def slice_result(result, start, stop):
    """Events start..stop of a result: offsets rebased to 0 (a small copy), values as views."""
    out = []
    for bank, offsets, columns in result:
        part = offsets[start:stop + 1]
        first, last = int(part[0]), int(part[-1])
        out.append((bank, part - first if first else part,
                    [(name, values[first * inner:last * inner], inner)
                     for name, values, inner in columns]))
    return out


def join_results(results):
    """One result of several results of the same selection, in order."""
    if len(results) == 1:
        return results[0]
    out = []
    for banks in zip(*results):
        bank = banks[0][0]
        shifts = np.cumsum([0] + [int(offsets[-1]) for _, offsets, _ in banks[:-1]])
        offsets = np.concatenate([banks[0][1][:1]] + [o[1:] + s for (_, o, _), s in
                                                      zip(banks, shifts)])
        columns = [(name, np.concatenate([b[2][c][1] for b in banks]), inner)
                   for c, (name, _, inner) in enumerate(banks[0][2])]
        out.append((bank, offsets, columns))
    return out


class Pending:
    """Read results waiting to be handed out in batches of an exact number of events."""

    def __init__(self):
        self._pieces = []  # [(result, events)]
        self.events = 0

    def add(self, result, events):
        if events:
            self._pieces.append((result, events))
            self.events += events

    def take(self, count):
        """(result, events) of the first `count` events held (all of them if fewer)."""
        count = min(count, self.events)
        taken, need = [], count
        self.events -= count
        while need:
            result, events = self._pieces.pop(0)
            if events > need:
                self._pieces.insert(0, (slice_result(result, need, events), events - need))
                result, events = slice_result(result, 0, need), need
            taken.append(result)
            need -= events
        return (join_results(taken) if taken else []), count

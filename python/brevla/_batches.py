"""Cutting a range of events into batches, for iteration and for Dask partitions, and the pieces
of native read results that batches are made of.

A step in events is exact: every batch but the last holds `step` events, whatever the records'
sizes. A step in bytes counts the bytes of the arrays a batch holds (values and offsets of the
columns read): a batch holds as many events as fit, one event alone where it is larger. Dask
partitions, settled before anything is read, estimate those bytes from the records' sizes."""
import numpy as np

from ._sizes import parse_step


def record_runs(chain, step_size, first, last):
    """(file index, start, stop) global event ranges within [first, last), each a run of whole
    records (cut at `first` and `last`): as many as fit in a byte step, a record counting for
    its decompressed bytes, or as hold at least a step of events."""
    by_bytes, step = parse_step(step_size)
    spans = chain.record_spans()
    sizes = chain.record_decompressed_sizes() if by_bytes else None
    run, amount = None, 0  # [file, start, stop) being gathered, and its amount
    for i, (file, _, span_start, count) in enumerate(spans):
        begin, end = max(span_start, first), min(span_start + count, last)
        if begin >= end:
            continue
        size = sizes[i] if by_bytes else end - begin
        if run is not None and (amount + size > step if by_bytes else amount >= step):
            yield tuple(run)
            run = None
        if run is None:
            run, amount = [file, begin, end], 0
        run[2] = end
        amount += size
    if run is not None:
        yield tuple(run)


def sized_runs(chain, step, first, last, weights, layouts):
    """(file index, start, stop) global event ranges within [first, last) of about `step` bytes
    each, never spanning two files: an event of a record of layout `layouts[i]` weighs `share`
    of its record's decompressed bytes spread evenly over its events, and `bytes` more, where
    `weights[layout]` is (share, bytes); so a run may end within a record. Each run holds as
    many events as fit, one alone where it is larger; a file's last run holds what is left."""
    spans = chain.record_spans()
    sizes = chain.record_decompressed_sizes()
    run, amount = None, 0.0  # [file, start, stop) being gathered, and its estimated bytes
    for (file, _, span_start, count), size, layout in zip(spans, sizes, layouts):
        begin, end = max(span_start, first), min(span_start + count, last)
        if begin >= end:
            continue
        if run is not None and run[0] != file:
            yield tuple(run)
            run = None
        share, extra = weights[layout]
        each = size * share / count + extra
        while begin < end:
            if run is None:
                run, amount = [file, begin, begin], 0.0
            fit = end - begin if each == 0 else int((step - amount) // each)
            if fit <= 0 and run[2] > run[1]:
                yield tuple(run)
                run = None
                continue
            take = min(max(fit, 1), end - begin)
            begin += take
            run[2] = begin
            amount += take * each
    if run is not None:
        yield tuple(run)


def file_ranges(chain):
    """{file index: (global number of its first event, of its last event + 1)}, for the files
    that hold records."""
    ranges = {}
    for file, _, span_start, count in chain.record_spans():
        lo, hi = ranges.get(file, (span_start, span_start))
        ranges[file] = (min(lo, span_start), max(hi, span_start + count))
    return ranges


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


def event_sizes(result, events):
    """Bytes each event holds in a read result: its rows of every column read, and an offset
    per bank."""
    sizes = np.zeros(events, dtype=np.int64)
    for _, offsets, columns in result:
        row = sum(values.itemsize * inner for _, values, inner in columns)
        sizes += np.diff(offsets) * row + offsets.itemsize
    return sizes


class Pending:
    """Read results waiting to be handed out in batches of an exact number of events, or of
    about a number of bytes."""

    def __init__(self):
        self._pieces = []  # [(result, events, bytes of each event)]
        self.events = 0
        self.bytes = 0

    def add(self, result, events):
        if events:
            sizes = event_sizes(result, events)
            self._pieces.append((result, events, sizes))
            self.events += events
            self.bytes += int(sizes.sum())

    def take(self, count):
        """(result, events) of the first `count` events held (all of them if fewer)."""
        count = min(count, self.events)
        taken, need = [], count
        self.events -= count
        while need:
            result, events, sizes = self._pieces.pop(0)
            if events > need:
                self._pieces.insert(0, (slice_result(result, need, events), events - need,
                                        sizes[need:]))
                result, events, sizes = slice_result(result, 0, need), need, sizes[:need]
            self.bytes -= int(sizes.sum())
            taken.append(result)
            need -= events
        return (join_results(taken) if taken else []), count

    def take_bytes(self, step):
        """(result, events) of the first events whose bytes fit in `step`, at least one."""
        sizes = np.concatenate([sizes for _, _, sizes in self._pieces])
        return self.take(max(1, int(np.searchsorted(np.cumsum(sizes), step, side="right"))))

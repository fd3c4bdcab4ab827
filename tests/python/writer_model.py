"""What Writer tests hand to `extend`, and what reading the file back must give.

A batch is `(banks, tags)` with `banks` exactly the argument of `Writer.extend`:
[(bank, offsets, [(column, values)])]. `model_events` turns batches into the events they make;
`check_read` compares a file's columnar reads, tags and bank presence with those events, and
`expected_file` lays out, with hipo_bytes, the file an uncompressed standard writer must produce.
`raises` checks a refusal's exact class and message.
"""
import numpy as np
import pytest

import hipo_bytes
from _brevla import Chain, Writer

DTYPES = {"B": np.int8, "S": np.int16, "I": np.int32, "L": np.int64, "F": np.float32,
          "D": np.float64}
DEFAULT_BUDGET = 8 << 20

# Compression names and the code their data records carry; None stands for the default.
CODES = {"none": (0, 13, 14), "lz4": (1, 9, 10), "lz4hc": (2, 6, 7), "gzip": (3, 11, 12),
         "zstd1": (4, 5, 8), "zstd6": (4, 5, 8)}
COMPRESSIONS = {f"{codec}+{layout}": codes[k] for codec, codes in CODES.items()
                for k, layout in enumerate(["perchunk", "perbank", "percolumn"])}
COMPRESSIONS.update({"none": 0, "lz4": 1, "gzip": 3, "lz4hc": 2, "lz4best": 2, "zstd": 4,
                     "lz4perbank": 6, "lz4percolumn": 7, None: 7})


def i64(*values):
    return np.array(values, np.int64)


def raises(exc, message, call, *args, **kwargs):
    """`call` raises exactly `exc` (not a subclass) with exactly `message`."""
    with pytest.raises(exc) as caught:
        call(*args, **kwargs)
    assert type(caught.value) is exc
    assert str(caught.value) == message


class Schema:
    """The arguments of one add_schema call, with the column layout they declare."""

    def __init__(self, name, cols, group, item):
        self.name, self.cols, self.group, self.item = name, cols, group, item
        self.columns = []
        for column, text in cols:
            letter, _, count = text.partition("#")
            self.columns.append((column, letter.strip(), int(count) if count else 1))

    def declare(self, writer):
        writer.add_schema(self.name, self.cols, group=self.group, item=self.item)

    @property
    def text(self):
        cols = ",".join(f"{c}/{t}" + (f"#{n}" if n > 1 else "") for c, t, n in self.columns)
        return f"{{{self.name}/{self.group}/{self.item}}}{{{cols}}}"

    def typenames(self):
        return {f"{self.name}/{c}": np.dtype(DTYPES[t]).name + (f"[{n}]" if n > 1 else "")
                for c, t, n in self.columns}


def write(path, schemas, batches, config=(), **kwargs):
    """Writes a file with `Writer(path, **kwargs)`; returns close()'s summary."""
    writer = Writer(path, **kwargs)
    for schema in schemas:
        schema.declare(writer)
    for key, value in config:
        writer.add_config(key, value)
    for banks, tags in batches:
        writer.extend(banks, tags)
    return writer.close()


def model_events(schemas, batches):
    """One (tag, [(schema, rows, {column: flat values})]) per event, banks in batch order."""
    by_name = {s.name: s for s in schemas}
    events = []
    for banks, tags in batches:
        count = len(banks[0][1]) - 1 if banks else 0
        for i in range(count):
            present = []
            for name, offsets, columns in banks:
                schema, given = by_name[name], dict(columns)
                lo, hi = int(offsets[i]), int(offsets[i + 1])
                values = {c: given[c][lo * n:hi * n] if c in given
                          else np.zeros((hi - lo) * n, DTYPES[t]) for c, t, n in schema.columns}
                present.append((schema, hi - lo, values))
            events.append((0 if tags is None else tags[i], present))
    return events


def expected_read(schemas, events):
    """The read_columns result of every schema, all columns, over `events`."""
    result = []
    for schema in schemas:
        banks = [next((b for b in present if b[0] is schema), None) for _, present in events]
        rows = [b[1] if b else 0 for b in banks]
        offsets = np.concatenate([[0], np.cumsum(rows, dtype=np.int64)]).astype(np.int64)
        columns = [(c, np.concatenate([np.zeros(0, DTYPES[t])] + [b[2][c] for b in banks if b]),
                     n) for c, t, n in schema.columns]
        result.append((schema.name, offsets, columns))
    return result


def assert_identical(result, expected):
    """Results equal bank for bank, column for column, bit for bit (NaN payloads included)."""
    assert [b for b, _, _ in result] == [b for b, _, _ in expected]
    for (bank, offsets, columns), (_, exp_offsets, exp_columns) in zip(result, expected):
        assert offsets.dtype == np.int64
        np.testing.assert_array_equal(offsets, exp_offsets, err_msg=bank)
        assert [(c, n, v.dtype) for c, v, n in columns] == \
            [(c, n, v.dtype) for c, v, n in exp_columns], bank
        for (column, values, _), (_, exp_values, _) in zip(columns, exp_columns):
            bits = f"u{values.dtype.itemsize}"
            np.testing.assert_array_equal(values.view(bits), exp_values.view(bits),
                                          err_msg=f"{bank}/{column}")


def check_read(path, schemas, events):
    """The file reads back as `events`: columns over the whole range and at shuffled entries
    (duplicates and one past the end included), tags, and which events carry which bank."""
    chain = Chain(path)
    n = len(events)
    assert chain.num_entries == n
    assert chain.bank_ids() == [(s.name, (s.group, s.item)) for s in schemas]
    assert chain.typenames() == {k: v for s in schemas for k, v in s.typenames().items()}
    selection = [(s.name, []) for s in schemas]
    assert_identical(chain.read_columns(selection), expected_read(schemas, events))
    entries = [e for k in range(n) for e in ((n - 1 - k) // 2 * 2, n - 1 - k)] + [n]
    absent = (0, [])
    assert_identical(chain.read_columns_at(selection, entries),
                     expected_read(schemas, [events[e] if e < n else absent for e in entries]))
    assert chain.event_tags().tolist() == [tag for tag, _ in events]
    for schema in schemas:
        carrying = [tag for tag, present in events if any(b[0] is schema for b in present)]
        assert chain.filtered(require=[schema.name]).event_tags().tolist() == carrying


def event_bytes(tag, present):
    """A standard event: one column-major bank per present bank, in batch order."""
    return hipo_bytes.event(
        [hipo_bytes.structure(s.group, s.item, 11,
                              b"".join(values[c].tobytes() for c, _, _ in s.columns))
         for s, _, values in present], tag=tag)


def cut(lengths, budget, max_events=1_000_000):
    """Event counts of the records a writer cuts from events of these lengths."""
    counts, pending, size = [], 0, 0
    for length in lengths:
        if pending >= max_events or (pending and size + length + 4 * pending > budget):
            counts.append(pending)
            pending, size = 0, 0
        pending += 1
        size += length
    return counts + [pending] if pending else counts


def standard_file(events, schema_texts, budget=None, config=()):
    """The bytes of the file an uncompressed standard writer makes of these event bytes."""
    records, at = [], 0
    for number, count in enumerate(cut(map(len, events), budget or DEFAULT_BUDGET), 1):
        records.append(hipo_bytes.record(events[at:at + count], number=number))
        at += count
    return hipo_bytes.hipo_file(records, schemas=schema_texts, config=config, user_register=0,
                                user_ints=(0, 0))


def expected_file(schemas, events, budget=None, config=()):
    """The bytes of the file an uncompressed standard writer makes of these model events."""
    return standard_file([event_bytes(*e) for e in events], [s.text for s in schemas], budget,
                         config)

"""The partitions of a read over many files, as Dask and the chunked loops cut them: the file
whose dictionary decides what is read, and (file, start, stop) parts that never span two files,
from a source as `brevla.open` takes it or from a fileset (see `_fileset`)."""
from __future__ import annotations

import collections
import dataclasses
import functools
import os

import numpy as np

from ._batches import event_sizes, file_ranges, sized_runs
from ._build import TAG
from ._fileset import FileSpec, bank_of, datasets, files, is_fileset, step_outside, steps_of
from ._remote import is_url
from ._sizes import parse_step
from .reading import HipoFile, checked_source, global_range, open_chain


@dataclasses.dataclass(frozen=True)
class Options:
    """What a read over many files was asked for, beside its source and what it reads."""
    step_size: int | str
    steps_per_file: int | None
    entry_start: int | None
    entry_stop: int | None
    threads: int
    report: bool
    errors: bool
    storage_options: dict | None


def per_dataset(source, caller, build):
    """`build(files)` of `source`, or, for coffea's mapping of datasets, {dataset: build(files)}
    of each dataset's `Fileset`."""
    if isinstance(source, HipoFile) or not is_fileset(source):
        return build(source)
    sets = datasets(source, caller)
    if sets is None:
        return build(Fileset(files(source, caller)))
    return {name: build(Fileset(d.files, name, d.metadata)) for name, d in sets.items()}


def one_fileset(source, caller):
    """`source` as the Planner takes it: a `Fileset` of a mapping of files; a mapping of
    datasets is refused, as what reads one at a time."""
    if isinstance(source, HipoFile) or not is_fileset(source):
        return source
    if datasets(source, caller) is not None:
        raise TypeError(f"{caller} reads one fileset: give each dataset's \"files\" in turn")
    return Fileset(files(source, caller))


@dataclasses.dataclass(frozen=True)
class Fileset:
    """The FileSpecs of a fileset, and the dataset they make up."""
    specs: tuple
    dataset: str = None
    metadata: dict = None


class Planner:
    """The partitions of a read over many files: the file whose dictionary decides what is
    read (the whole source, or the first file of a fileset that says enough), and how to cut
    the rest."""

    def __init__(self, source, caller, options):
        self.options = options
        self.dataset, self.metadata = None, None
        if isinstance(source, Fileset):
            self.specs, self.dataset, self.metadata = source.specs, source.dataset, \
                source.metadata
            if not self.specs:
                raise ValueError(f"{caller} was given a fileset of no file")
        elif options.errors and not isinstance(source, HipoFile):
            # Each file on its own, so that one that cannot be opened fails alone.
            items = [source] if isinstance(source, (str, os.PathLike)) else list(source)
            self.specs = tuple(FileSpec(os.fspath(item)) for item in items)
        else:
            self.specs = None
            self.file = source if isinstance(source, HipoFile) else \
                HipoFile(open_chain(checked_source(source, caller), options.storage_options))
        self.bank = bank_of(self.specs) if self.specs else None
        if self.specs is not None:
            ranged = options.entry_start is not None or options.entry_stop is not None
            if ranged and any(spec.steps for spec in self.specs):
                raise TypeError("a fileset's steps choose its entries: give steps or "
                                "entry_start/entry_stop, not both")
            if ranged and options.errors:
                raise TypeError("allow_read_errors_with_report reads each file on its own: "
                                "give steps, not entry_start/entry_stop")
            self.file = self._dictionary()

    def described(self):
        """The metadata of the read's dataset: its name and what its fileset says of it."""
        return {"dataset": self.dataset, **(self.metadata or {})}

    def _counted(self, spec):
        """Whether a file's partitions are known without opening it."""
        if spec.steps is not None:
            return True
        by_bytes, _ = parse_step(self.options.step_size)
        return spec.num_entries is not None and (self.options.steps_per_file is not None or
                                                 not by_bytes) and \
            self.options.entry_start is None and self.options.entry_stop is None

    def _dictionary(self):
        """The first file that opens, or the first file's error."""
        error = None
        for spec in self.specs:
            try:
                return HipoFile(open_chain([spec.path], self.options.storage_options))
            except Exception as failed:  # noqa: BLE001 - a bad file is another's to report
                if not self.options.errors:
                    raise
                error = error or failed
        raise error

    def parts(self, selection):
        """[Part] of the whole read of `selection`, [(bank, columns)], whose share of the records'
        bytes weighs a byte step: measured on the first record of each layout of the dictionary's
        file, once, and only where a byte step cuts files that are opened."""
        weigh = functools.cache(lambda: weight(self.file.chain, selection))
        options = self.options
        if self.specs is None:
            return self._chain_parts(self.file.chain, None, weigh, options.entry_start,
                                     options.entry_stop, self.file)
        if all(self._counted(spec) for spec in self.specs):
            return [self._part(_absolute(spec.path), start, stop)
                    for spec in self.specs for start, stop in self._given_steps(spec)]
        if not options.errors:
            chain = open_chain([spec.path for spec in self.specs], options.storage_options)
            return self._chain_parts(chain, self.specs, weigh, options.entry_start,
                                     options.entry_stop, HipoFile(chain))
        out = []
        for spec in self.specs:
            try:
                chain = open_chain([spec.path], options.storage_options)
            except Exception:  # noqa: BLE001 - its task fails again, and reports why
                out.append(self._part(_absolute(spec.path), 0, 0))
                continue
            out += self._chain_parts(chain, [spec] if len(chain.files) == 1 else None, weigh,
                                     None, None, HipoFile(chain))
        return out

    def _given_steps(self, spec):
        if spec.steps is not None:
            return spec.steps
        _, step = parse_step(self.options.step_size)
        return steps_of(spec.num_entries, step, self.options.steps_per_file)

    def _chain_parts(self, chain, specs, weigh, entry_start, entry_stop, file):
        """The parts of an opened chain; `specs`, one per file where they match its files, give
        steps that are used as given."""
        if specs is not None and len(specs) != len(chain.files):
            if any(spec.steps or spec.num_entries is not None for spec in specs):
                raise ValueError("a fileset that gives steps or counts names files, not "
                                 "directories or patterns")
            specs = None
        first, last = global_range(file, entry_start, entry_stop)
        ranges = file_ranges(chain)
        cut = _cut(chain, first, last, self.options, weigh)
        out = []
        for f, path in enumerate(chain.files):
            path, spec = _absolute(path), specs[f] if specs else None
            lo, hi = ranges.get(f, (0, 0))
            if spec is not None and spec.num_entries is not None and \
                    spec.num_entries != hi - lo:
                raise ValueError(f"{path} holds {hi - lo} events, not the {spec.num_entries} its "
                                 f"fileset says")
            if spec is not None and spec.steps is not None:
                for start, stop in spec.steps:
                    if stop > hi - lo:
                        raise step_outside(path, start, stop, hi - lo)
                    out.append(self._part(path, start, stop))
            else:
                out += [self._part(path, start - lo, stop - lo) for start, stop in cut.get(f, ())]
        return out

    def _part(self, path, start, stop):
        return Part(path, start, stop, self.options.storage_options, self.dataset)

    def stamps(self, parts):
        """What identifies the files' contents for the graph's name: a rewritten file gives a
        new graph, not the results cached under the old one. Files the client did not open are
        known by their steps and counts, as the fileset gives them."""
        if self.specs is not None and all(self._counted(spec) for spec in self.specs):
            return [(spec.path, spec.steps, spec.num_entries, spec.uuid) for spec in self.specs]
        paths = sorted({part.path for part in parts if part})
        return _stamps(paths, self.file.chain if self.specs is None else None)


def _absolute(path):
    return path if is_url(path) else os.path.abspath(path)


@dataclasses.dataclass(frozen=True)
class Part:
    """One partition: an absolute path or a URL, a range of that file's own entries, the
    storage options a URL is opened with, and the dataset the file belongs to."""
    path: str
    start: int
    stop: int
    storage_options: dict = None
    dataset: str = None


def _cut(chain, first, last, options, weigh):
    """{file index: [(start, stop)]} global ranges of each file's partitions within the global
    range [first, last): `steps_per_file` parts of each file, steps of a number of events, or
    runs of about a byte step, each event weighed by `weigh()` (see `weight`)."""
    by_bytes, step = parse_step(options.step_size)
    out = {}
    if by_bytes and options.steps_per_file is None:
        for f, start, stop in sized_runs(chain, step, first, last, weigh(), record_layouts(chain)):
            out.setdefault(f, []).append((start, stop))
        return out
    for f, (lo, hi) in file_ranges(chain).items():
        begin, end = max(lo, first), min(hi, last)
        if begin < end:
            out[f] = [(begin + a, begin + b)
                      for a, b in steps_of(end - begin, step, options.steps_per_file)]
    return out


def _stamps(paths, chain):
    """(path, size, mtime) of each local file, (URL, size) of each URL whose size `chain` knows
    from opening it, else the path alone: a file that cannot be looked at fails in its task."""
    sizes = {} if chain is None else {path: chain.file_size(f)
                                      for f, path in enumerate(chain.files) if is_url(path)}
    out = []
    for path in paths:
        if is_url(path):
            out.append((path, sizes.get(path)))
            continue
        try:
            stat = os.stat(path)
        except OSError:
            out.append((path,))
            continue
        out.append((path, stat.st_size, stat.st_mtime_ns))
    return out


def weight(chain, selection):
    """{record layout: (share, bytes)} that estimate an event's arrays before any is read:
    `share` of its record's decompressed bytes, and `bytes` more. A layout's share is measured
    on its first record that holds events, whose selected columns are read for it; for a layout
    whose record cannot be read, it is the selected columns' share of the bytes per row, as if
    every bank had as many rows, and `bytes` the offsets of each bank read."""
    banks = [(bank, columns) for bank, columns in selection if bank != TAG]
    tags = 4 if len(banks) < len(selection) else 0
    widths = {key: np.dtype(name.split("[")[0]).itemsize * int(name.partition("[")[2][:-1] or 1)
              for key, name in chain.typenames().items()}
    total = sum(widths.values())
    read = sum(widths[f"{bank}/{column}"] for bank, columns in banks for column in columns)
    guess = (min(1.0, read / total) if total else 1.0), 8 * len(banks) + tags
    out = {}
    for layout, (_, _, start, count), size in zip(record_layouts(chain), chain.record_spans(),
                                                  chain.record_decompressed_sizes()):
        if layout in out or not count or not size:
            continue
        try:
            result = chain.read_columns(banks, start, start + count, threads=1)
        except Exception:  # noqa: BLE001 - estimated instead; the read itself will tell
            out[layout] = guess
            continue
        events = len(result[0][1]) - 1 if result else count
        out[layout] = (int(event_sizes(result, events).sum()) + tags * events) / size, 0
    return collections.defaultdict(lambda: guess, out)


def record_layouts(chain):
    """Each record's layout ("perchunk", "percolumn", ...), whose decompressed bytes hold its
    events' columns in their own proportion."""
    return [name.partition("+")[2] for name in chain.record_compressions()]

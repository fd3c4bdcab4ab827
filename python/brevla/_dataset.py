"""Whole-dataset functions, as uproot's: `concatenate` reads all the files' events at once,
`iterate` in batches. Files are given as `open` takes them, in uproot's "files:bank" spelling,
which picks one bank (`expressions` then name its columns), or as a fileset (see `_fileset`)."""
from __future__ import annotations

import dataclasses
import os
import re
from collections.abc import Iterator, Mapping
from typing import Any

from ._batches import join_results
from ._build import check_library, banks_to_library
from ._fileset import FileSpec, bank_of, step_outside
from ._plan import Fileset, one_fileset, per_dataset
from ._remote import is_url
from .reading import (Arrays, Expressions, Failure, Filter, HipoFile, Source, _columns,
                      _selection, checked_source, global_range, missing_key, narrowed, open_chain)

# A lone ":" (bank names hold "::") between a file spelling and a bank name.
_LONE_COLON = re.compile(r"(?<!:):(?!:)")


def split_source(source):
    """(files, bank or None): "runs/*.hipo:REC::Particle" names the bank REC::Particle of the
    files runs/*.hipo. A path that exists as given is a path, colons and all."""
    if not isinstance(source, (str, os.PathLike)) or os.path.exists(source):
        return source, None
    text = os.fspath(source)
    if is_url(text):
        # After the scheme, the last lone colon, unless a path follows it (a port's).
        scheme = text.index("://") + 3
        colons = [m.start() for m in _LONE_COLON.finditer(text, scheme)][-1:]
        if colons and "/" in text[colons[0]:]:
            return source, None
    else:
        colons = [m.start() for m in _LONE_COLON.finditer(text)]
    if len(colons) != 1:
        return source, None
    files, bank = text[:colons[0]], text[colons[0] + 1:]
    return (files, bank) if files and bank else (source, None)


def concatenate(files: Source | Mapping[str, Any], expressions: Expressions = None, *,
                entry_start: int | None = None, entry_stop: int | None = None,
                library: str = "ak", threads: int = 0, filter_name: Filter = None,
                filter_typename: Filter = None, allow_read_errors_with_report: bool = False,
                storage_options: dict[str, Any] | None = None) -> Any:
    """Every event of `files` at once, as `open(files).arrays(...)`; with "files:bank", as
    `open(files)[bank].arrays(...)`. `storage_options` are `open`'s, for URLs; `filter_name`
    and `filter_typename` are `arrays`'.

    `files` may also be a fileset, `{path: bank}` or `{path: {"object_path": bank, "steps":
    [[start, stop], ...]}}`, whose steps choose each file's entries; coffea's mapping of
    datasets gives a dict of results by dataset. With `allow_read_errors_with_report=True`, a
    file that fails to open or read is left out and the result is (array, failures), a list of
    `Failure` (file, entry range, exception type and message)."""
    check_library(library)
    return per_dataset(files, "brevla.concatenate", lambda source: _concatenate(
        _Read(source, "brevla.concatenate", expressions, filter_name, filter_typename,
              entry_start, entry_stop, allow_read_errors_with_report, storage_options),
        library, threads))


def iterate(files: Source | Mapping[str, Any], expressions: Expressions = None, *,
            step_size: int | str = "100 MB", entry_start: int | None = None,
            entry_stop: int | None = None, library: str = "ak", threads: int = 0,
            filter_name: Filter = None, filter_typename: Filter = None, report: bool = False,
            allow_read_errors_with_report: bool = False,
            storage_options: dict[str, Any] | None = None
            ) -> Iterator[Arrays | tuple[Arrays, Report]]:
    """The events of `files` in batches of `step_size`, as `open(files).iterate(...)`; with
    "files:bank", as `open(files)[bank].iterate(...)`. `files` may be a fileset as
    `concatenate` takes it (but not a mapping of datasets).

    With `report=True` or `allow_read_errors_with_report=True` each batch comes as (batch,
    report), a `Report` of the files and the entry ranges within each that the batch holds,
    and the `Failure`s met since the previous batch: with `allow_read_errors_with_report`, a
    file that fails to open, or a run of its records that fails to read, is left out (the
    rest of that file with it) and reported there."""
    check_library(library)
    read = _Read(one_fileset(files, "brevla.iterate"), "brevla.iterate", expressions,
                 filter_name, filter_typename, entry_start, entry_stop,
                 allow_read_errors_with_report, storage_options)
    return _iterate(read, step_size, library, threads, report or allow_read_errors_with_report)


@dataclasses.dataclass(frozen=True)
class Report:
    """Where a batch of `brevla.iterate` came from: its entries' numbers over the whole
    iteration (`entry_start`, `entry_stop`), `files` as (path, entry_start, entry_stop) of each
    file's own entries from the batch's first in it to its last, and the `failures` met while
    the batch was gathered."""
    entry_start: int
    entry_stop: int
    files: list[tuple[str, int, int]]
    failures: list[Failure]


def opened(source, caller, storage_options):
    """(HipoFile of the files of `source` that open, [Failure] of those that do not): each
    item opened alone, so that one fails alone."""
    read = _Read(source, caller, None, None, None, None, None, True, storage_options)
    return read.file, read.failures


class _Read:
    """What an eager read of many files reads: the opened `file`, the `bank` it names or None,
    the `selection`, the global `ranges` [(file index, start, stop)] and, where errors are
    allowed, the `failures` met so far (None where they are not)."""

    def __init__(self, source, caller, expressions, filter_name, filter_typename, entry_start,
                 entry_stop, errors, storage_options):
        self.failures = [] if errors else None
        self.entry_start, self.entry_stop = entry_start, entry_stop
        specs, self.bank, whole = self._specs(source, caller)
        paths = [spec.path for spec in specs]
        owners = range(len(specs))  # which of `specs` each file of the chain comes from
        if errors:
            paths, owners = self._openable(paths, storage_options)
        self.file = HipoFile(open_chain(whole if whole is not None and not errors else paths,
                                        storage_options))
        chain = self.file.chain
        steps = [spec.steps for spec in specs]
        given = any(step is not None for step in steps)
        if given and (entry_start is not None or entry_stop is not None):
            raise TypeError("a fileset's steps choose its entries: give steps or "
                            "entry_start/entry_stop, not both")
        self.ranges = self.file._ranges_by_file(*global_range(self.file, entry_start,
                                                              entry_stop))
        self.plain = not given and not errors
        if given:
            if len(owners) != len(chain.files) or len(set(owners)) != len(owners):
                raise ValueError("a fileset that gives steps names files, not directories or "
                                 "patterns")
            self.ranges = self._stepped([steps[owner] for owner in owners])
        if self.bank is None:
            selection = _selection(chain, expressions)
        elif self.bank not in chain:
            raise missing_key("bank", self.bank, chain.keys(), chain.files)
        else:
            selection = [(self.bank, _columns(chain.columns(self.bank), expressions, self.bank,
                                              chain.files))]
        self.selection = narrowed(chain, selection, filter_name, filter_typename)

    @staticmethod
    def _specs(source, caller):
        """([FileSpec], bank, what `open` would take) of a source or a `Fileset` (which `open`
        does not take)."""
        if isinstance(source, Fileset):
            return list(source.specs), bank_of(source.specs), None
        source, bank = split_source(checked_source(source, caller))
        items = list(source) if isinstance(source, (list, tuple)) else [source]
        return [FileSpec(item) for item in items], bank, source

    def _openable(self, paths, storage_options):
        """(files, owners): the files of `paths` that open, each path tried alone, and the index
        in `paths` of each; the others are failures."""
        out, owners = [], []
        for i, path in enumerate(paths):
            try:
                opened = open_chain([path], storage_options).files
            except Exception as error:  # noqa: BLE001 - reported, as it was asked
                self.failures.append(Failure(os.fspath(path), None, None,
                                             type(error).__name__, str(error)))
                continue
            out += opened
            owners += [i] * len(opened)
        if not out:
            raise OSError(f"none of the {len(paths)} files could be opened; the first: "
                          f"{self.failures[0].message}" if self.failures else "no file given")
        return out, owners

    def _stepped(self, steps):
        """The global ranges of each file's steps (`steps[f]` of the chain's file f), or of the
        whole file where none are given."""
        by_file = {f: (start, stop) for f, start, stop in self.ranges}
        out = []
        for f, path in enumerate(self.file.chain.files):
            lo, hi = by_file.get(f, (0, 0))
            for start, stop in [(0, hi - lo)] if steps[f] is None else steps[f]:
                if stop > hi - lo:
                    error = step_outside(path, start, stop, hi - lo)
                    if self.failures is None:
                        raise error
                    self.failures.append(Failure(path, start, stop, type(error).__name__,
                                                 str(error)))
                elif start < stop:
                    out.append((f, lo + start, lo + stop))
        return out

    def shaped(self, result, library, events, entries=None):
        out = banks_to_library(result, library, events, entries, self.file._ids())
        return out if self.bank is None else out[self.bank]


def _concatenate(read, library, threads):
    file = read.file
    if read.plain:
        out = file._read(read.selection, read.entry_start, read.entry_stop, None, library,
                         threads)
        return out if read.bank is None else out[read.bank]
    results, events = [], 0
    for f, start, stop in read.ranges:
        try:
            result, count = file._read_range(read.selection, start, stop, threads)
        except Exception as error:  # noqa: BLE001 - reported, as it was asked
            if read.failures is None:
                raise
            read.failures.append(file._failure(f, start, stop, error))
            continue
        results.append(result)
        events += count
    if not results:
        results = [file._read_range(read.selection, 0, 0, threads)[0]]
    out = read.shaped(join_results(results), library, events)
    return out if read.failures is None else (out, read.failures)


def _iterate(read, step_size, library, threads, reported):
    file = read.file
    first = file._first_entry(read.entry_start, read.entry_stop) if read.plain else 0
    failures = read.failures
    for result, events, numbers in file._batches(read.selection, step_size, read.ranges,
                                                 threads, numbered=reported,
                                                 failures=failures):
        batch = read.shaped(result, library, events, range(first, first + events))
        if reported:
            met = list(failures or [])
            if failures:
                failures.clear()
            batch = batch, Report(first, first + events, file.origins(numbers), met)
        first += events
        yield batch
    if failures:
        # Failures after the last batch still reach the caller, with an empty batch.
        empty = file._read_range(read.selection, 0, 0, threads)[0]
        yield read.shaped(empty, library, 0, range(first, first)), \
            Report(first, first, [], list(failures))

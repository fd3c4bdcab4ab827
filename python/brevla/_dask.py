"""HIPO files as a lazy `dask_awkward` array, for computations spread over many processes or
machines. The file list and the partitions are settled once, on the client; each task opens only
the one file its partition lies in and reads only the columns the computation needs."""
from __future__ import annotations

import copy
import os
from collections.abc import Mapping
from typing import Any
import socket

import awkward as ak
import numpy as np
from dask.base import tokenize
from dask_awkward.lib.io.columnar import ColumnProjectionMixin
from dask_awkward.lib.io.io import from_map
from dask_awkward.lib.unproject_layout import unproject_layout

import _brevla

from ._build import BANK_IDS, TAG, bank_layout, banks_to_library
from ._plan import Options, Planner, per_dataset
from .reading import (Expressions, Filter, HipoFile, Source, _selection, chain_of, narrowed,
                      read_range)


def dask(source: Source | HipoFile | Mapping[str, Any], expressions: Expressions = None, *,
         step_size: int | str = "100 MB", steps_per_file: int | None = None,
         entry_start: int | None = None, entry_stop: int | None = None, threads: int = 1,
         filter_name: Filter = None, filter_typename: Filter = None, report: bool = False,
         allow_read_errors_with_report: bool = False,
         storage_options: dict[str, Any] | None = None) -> Any:
    """A lazy `dask_awkward.Array` of the events of `source`, laid out as
    `brevla.open(source).arrays(expressions)`: a record per event, one field per bank, each a
    jagged array of records `var * {column: type, ...}`.

    `source` is what `brevla.open` takes (a file, a directory, a glob pattern, a URL or a list of
    them, with `storage_options` for URLs), a `HipoFile`, filtered or not, or a fileset as uproot
    and coffea write them: `{path: bank}` reads that bank alone (its `var * {column: ...}`
    array), and `{path: {"object_path": bank, "steps": [[start, stop], ...], "num_entries": n}}`
    gives each file's partitions and event count too. Given coffea's mapping of datasets,
    `{name: {"files": {...}, "metadata": {...}}}`, the result is a dict by dataset name.
    `brevla.preprocess` fills in the steps and counts.

    Directories and patterns are expanded here, once; tasks get absolute paths, so the workers
    must see the files under the same paths, or URLs, which the workers fetch from themselves. On
    a filtered view each task applies the filter as it reads its part of the files, so
    partitions hold the events that pass and their counts (`divisions`) are unknown;
    `entry_start` and `entry_stop` count the view's own entries.

    Partitions are `iterate`'s batches of `step_size`, also cut at every file's end: a partition
    never spans two files, so a task opens one file. A number of events is exact; a size such
    as "100 MB" is met by estimating each event's arrays from its record's bytes and the share
    of them that the selected columns hold in the first record of each layout (read here),
    since partitions are settled before the rest is read: a partition may end within a record.
    `steps_per_file` cuts each file into that many partitions of about equal counts instead.
    Where every file's steps are given, or its count with a step in events or `steps_per_file`,
    no file is opened here but the first, for the dictionary (whose banks the others are read
    as); otherwise every file is opened, to count its events.

    A partition's array carries `attrs["metadata"]`: its dataset (and the dataset's metadata),
    "filename", "entrystart" and "entrystop", as coffea's NanoEvents do.

    Only the columns a computation needs are read: dask-awkward's column optimisation finds
    them (`dask_awkward.report_necessary_columns` shows which) before the tasks run.

    `filter_name` and `filter_typename` narrow the columns read, as in `HipoFile.arrays`.

    `threads` is what each task reads with (1: the task's own thread, as Dask already runs one
    task per worker thread; 0: the process-wide pool). With `report=True` the result is a pair
    (array, report), the report a lazy array with one record per partition: its file, dataset,
    entry range, the "bank/column" keys read, the bytes of the column buffers built, the bytes the
    task's thread read from files (Linux, `threads=1`; else None), the "exception" and "message"
    of a failed partition (else None) and the process ("host:pid") that ran it. With
    `allow_read_errors_with_report=True`, a partition that fails to read holds no events and the
    run goes on: the result is (array, report), the report of the failed partitions alone (of
    every partition with `report=True`), and `divisions` are unknown."""
    options = Options(step_size, steps_per_file, entry_start, entry_stop, threads, report,
                       allow_read_errors_with_report, storage_options)
    return per_dataset(source, "brevla.dask", lambda files: _read_graph(
        files, expressions, (filter_name, filter_typename), options))


def _read_graph(source, expressions, filters, options):
    planner = Planner(source, "brevla.dask", options)
    chain = planner.file.chain
    bank = planner.bank
    if bank is not None:
        if expressions is not None:
            expressions = [e if e == TAG or "/" in e or e == bank else f"{bank}/{e}"
                           for e in ([expressions] if isinstance(expressions, str)
                                     else expressions)]
        else:
            expressions = bank
    selection = [(b, columns or ([] if b == TAG else chain.columns(b)))
                 for b, columns in narrowed(chain, _selection(chain, expressions), *filters)]
    # An empty range reads no record, yet builds its form the way `arrays` builds its result.
    empty, events = read_range(planner.file, selection, 0, 0, options.threads)
    form = banks_to_library(empty, "ak", events).layout.form
    ids = planner.file.bank_ids
    reader = _ReadPartition(form, threads=options.threads, report=options.report,
                            conditions=planner.file.conditions, errors=options.errors,
                            metadata=planner.described(),
                            bank_ids={b: ids[b] for b, _ in selection if b in ids})
    result = _graph(planner, reader, "brevla-read", form, selection)
    if bank is None:
        return result
    return (result[0][bank], result[1]) if reader.return_report else result[bank]


def _graph(planner, reader, label, form, selection):
    """The `from_map` graph of `reader` over the partitions `planner` cuts: `form` identifies
    what the reader builds, `selection` what a byte step weighs (see `Planner.parts`)."""
    chain = planner.file.chain
    if getattr(chain, "file_objects", lambda: False)():
        raise TypeError("a Dask graph names the files its tasks open: give paths or URLs, not "
                        "Python file objects")
    inputs = planner.parts(selection) or [None]
    if planner.file.conditions or reader.errors:
        divisions = (None,) * (len(inputs) + 1)
    else:
        divisions = tuple(np.cumsum([0] + [part.stop - part.start if part else 0
                                           for part in inputs]).tolist())
    # Tokenized as one text: dask's tokenize of 20,000 parts one by one takes seconds.
    identity = repr((planner.stamps(inputs), planner.options.storage_options,
                     [(p.path, p.start, p.stop, p.dataset) if p else None for p in inputs]))
    return from_map(reader, inputs, label=label,
                    token=tokenize(identity, form, reader.threads, reader.report, reader.errors,
                                   reader.metadata, planner.file.conditions),
                    divisions=divisions)


class _Partition(ColumnProjectionMixin):
    """The task of a partition, and the form dask-awkward projects. `form` is what this reader
    builds; `original_form`, once projected, the form it must still present. Subclasses read
    with `_read`; a failure is the task's error, or, with `errors`, an empty partition and a
    line of the report."""
    behavior = None
    idle: dict[str, int] = {}  # what a subclass's report says of a partition that read nothing

    def __init__(self, form, original_form=None, threads=1, report=False, conditions=None,
                 errors=False, metadata=None, bank_ids=None):
        self.form = form
        self.original_form = original_form
        self.threads = threads
        self.report = report
        self.conditions = conditions
        self.errors = errors
        self.metadata = metadata or {}
        self.bank_ids = bank_ids

    @property
    def attrs(self):
        """The array's attributes: the metadata of its dataset (in a partition's array, its
        file and range of entries too, as coffea's NanoEvents give them), and the banks'
        (group, item) where the array's fields are banks, as `arrays` gives them."""
        return {"metadata": self.metadata, **({BANK_IDS: self.bank_ids} if self.bank_ids else {})}

    def _like(self, form, original_form):
        """This reader, building `form` in place of `original_form`."""
        clone = copy.copy(self)
        clone.form, clone.original_form = form, original_form
        return clone

    @property
    def use_optimization(self):
        return True

    @property
    def return_report(self):
        return self.report or self.errors

    def __call__(self, part):
        failure, read = None, ([], 0, None, self.idle)
        if part is None:
            array = self._empty()
        else:
            try:
                array, *read = self._read(part)
            except Exception as error:  # noqa: BLE001 - reported, as it was asked
                if not self.errors:
                    raise
                array, failure = self._empty(), error
            array = ak.Array(array, attrs={**self.attrs, "metadata": {
                **self.metadata, "filename": part.path, "entrystart": part.start,
                "entrystop": part.stop}})
        if not self.return_report:
            return array
        report = self._report(part, *read, failure)
        return array, report if self.report or failure else report[:0]

    def _empty(self):
        return self._presented(self.form.length_zero_array(highlevel=False))

    @staticmethod
    def _open(part, conditions):
        """The chain of a partition's file, filtered by `conditions`; None where they require a
        bank this file does not know, which none of its events then holds."""
        chain = chain_of([part.path], part.storage_options)
        if chain.num_entries < part.stop:
            raise _brevla.BrevlaError(
                f"{part.path} holds {chain.num_entries} events, fewer than the {part.stop} its "
                "partition reads: it changed since the Dask graph was built, or its fileset's "
                "steps or counts are wrong")
        if not conditions:
            return chain
        if not all(bank in chain for bank in conditions.require):
            return None
        return chain.filtered(**conditions.native())

    def _presented(self, layout):
        # Downstream tasks were built against the full form: fields left unread are kept as
        # data-less placeholders so that a field lookup still finds them.
        if self.original_form is not None:
            layout = unproject_layout(self.original_form, ak.to_layout(layout))
        return ak.Array(layout, behavior=self.behavior)

    @staticmethod
    def _report(part, keys, nbytes, read_bytes, more, failure):
        return ak.Array([{
            "path": part.path if part else None,
            "dataset": part.dataset if part else None,
            "entry_start": part.start if part else 0,
            "entry_stop": part.stop if part else 0,
            "columns": keys,
            "bytes": nbytes,
            "read_bytes": read_bytes,
            **more,
            "exception": None if failure is None else type(failure).__name__,
            "message": None if failure is None else str(failure),
            "process": f"{socket.gethostname()}:{os.getpid()}",
        }])


class _ReadPartition(_Partition):
    """Banks and their columns, as `arrays` gives them."""

    def project_columns(self, columns):
        """A reader of `columns` alone: "bank.column" (dask-awkward's names) or "bank/column",
        or a bare bank name for all its columns."""
        full = self.original_form or self.form
        wanted = {}
        for name in columns:
            bank, column = _split_column(full, name)
            if bank == TAG:
                wanted[TAG] = None
            elif column is None:
                wanted[bank] = set(full.content(bank).content.fields)
            else:
                wanted.setdefault(bank, set()).add(column)
        banks, contents = [], []
        for bank in full.fields:
            if bank == TAG and bank in wanted:
                contents.append(full.content(TAG))
                banks.append(TAG)
            elif bank in wanted:
                records = full.content(bank).content
                fields = [f for f in records.fields if f in wanted[bank]]
                contents.append(ak.forms.ListOffsetForm(
                    "i64", ak.forms.RecordForm([records.content(f) for f in fields], fields)))
                banks.append(bank)
        return self._like(ak.forms.RecordForm(contents, banks), full)

    project_manually = project_columns

    def _read(self, part):
        before = _thread_read_bytes() if self.threads == 1 else None
        chain = self._open(part, self.conditions)
        if chain is None:
            result, events = [], 0
        else:
            # A file's own dictionary may lack a bank of the chain; its events simply have none.
            present = [(TAG, []) if bank == TAG
                       else (bank, list(self.form.content(bank).content.fields))
                       for bank in self.form.fields if bank == TAG or bank in chain]
            result, events = read_range(HipoFile(chain, self.conditions), present, part.start,
                                        part.stop, self.threads)
        after = _thread_read_bytes() if before is not None else None
        read = {bank: (offsets, columns) for bank, offsets, columns in result}
        contents = []
        for bank in self.form.fields:
            if bank == TAG:
                contents.append(ak.contents.NumpyArray(
                    read[TAG][1][0][1] if TAG in read else np.zeros(0, np.uint32)))
            elif bank in read:
                contents.append(bank_layout(*read[bank]))
            else:
                contents.append(ak.contents.ListOffsetArray(
                    ak.index.Index64(np.zeros(events + 1, dtype=np.int64)),
                    self.form.content(bank).content.length_zero_array(highlevel=False)))
        array = self._presented(ak.contents.RecordArray(contents, self.form.fields, length=events))
        keys = [TAG if bank == TAG else f"{bank}/{name}"
                for bank, _, columns in result for name, _, _ in columns]
        nbytes = sum(offsets.nbytes + sum(values.nbytes for _, values, _ in columns)
                     for _, offsets, columns in result)
        return (array, keys, nbytes, None if before is None or after is None else after - before,
                {})

    def __repr__(self):
        banks = ", ".join(f"{bank}: {len(self.form.content(bank).content.fields)} columns"
                          for bank in self.form.fields)
        return f"<brevla dask reader {{{banks}}}>"


def _split_column(form, name):
    """(bank, column or None) of a projected name; bank names may hold dots, so the known
    names decide where a name splits."""
    if name in form.fields:
        return name, None
    for separator in ("/", "."):
        bank, _, column = name.rpartition(separator)
        if bank in form.fields and column in form.content(bank).content.fields:
            return bank, column
    raise KeyError(f"no bank or column named {name!r}")


def _thread_read_bytes():
    """Bytes this thread has read with read/pread so far, or None where Linux does not say."""
    try:
        with open("/proc/thread-self/io") as io:
            for line in io:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None

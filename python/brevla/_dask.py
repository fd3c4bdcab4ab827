"""HIPO files as a lazy `dask_awkward` array, for computations spread over many processes or
machines. The file list and the partitions are settled once, on the client; each task opens only
the one file its partition lies in and reads only the columns the computation needs."""
import dataclasses
import os
import socket

import awkward as ak
import numpy as np
from dask.base import tokenize
from dask_awkward.lib.io.columnar import ColumnProjectionMixin
from dask_awkward.lib.io.io import from_map
from dask_awkward.lib.unproject_layout import unproject_layout

import _brevla

from ._batches import event_batches, file_ranges, record_runs
from ._build import TAG, bank_layout, banks_to_library
from ._sizes import parse_step
from ._remote import is_url
from .reading import (HipoFile, _selection, chain_of, checked_source, global_range, open_chain,
                      read_range)


def dask(source, expressions=None, step_size="100 MB", *, entry_start=None, entry_stop=None,
         threads=1, report=False, storage_options=None):
    """A lazy `dask_awkward.Array` of the events of `source`, laid out as
    `brevla.open(source).arrays(expressions)`: a record per event, one field per bank, each a
    jagged array of records `var * {column: type, ...}`.

    `source` is what `brevla.open` takes (a file, a directory, a glob pattern, a URL or a list of
    them, with `storage_options` for URLs) or a `HipoFile`, filtered or not. Directories and
    patterns are expanded here, once; tasks get absolute paths, so the workers must see the files
    under the same paths, or URLs, which the workers fetch from themselves. On a filtered view
    each task applies the filter as it reads its part of the files, so partitions hold the
    events that pass and their counts (`divisions`) are unknown; `entry_start` and `entry_stop`
    count the view's own entries.

    Partitions are `iterate`'s batches of `step_size`, also cut at every file's end: a partition
    never spans two files, so a task opens one file. A number of events is exact; a size such
    as "100 MB" gathers whole records, each estimated at its share of the selected columns'
    bytes, since partitions are settled before any column is read. Their event counts are known
    (`divisions`).

    Only the columns a computation needs are read: dask-awkward's column optimisation finds
    them (`dask_awkward.report_necessary_columns` shows which) before the tasks run.

    `threads` is what each task reads with (1: the task's own thread, as Dask already runs one
    task per worker thread; 0: the process-wide pool). With `report=True` the result is a pair
    (array, report), the report a lazy array with one record per partition: its file, entry
    range, the "bank/column" keys read, the bytes of the column buffers built, the bytes the
    task's thread read from files (Linux, `threads=1`; else None) and the process
    ("host:pid") that ran it."""
    file = source if isinstance(source, HipoFile) else \
        HipoFile(open_chain(checked_source(source, "brevla.dask"), storage_options))
    chain = file.chain
    selection = [(bank, columns or ([] if bank == TAG else chain.columns(bank)))
                 for bank, columns in _selection(chain, expressions)]
    # An empty range reads no record, yet builds its form the way `arrays` builds its result.
    empty, events = read_range(file, selection, 0, 0, threads)
    form = banks_to_library(empty, "ak", events).layout.form
    reader = _ReadPartition(form, threads=threads, report=report, conditions=file.conditions)
    return _graph(file, reader, "brevla-read", form, entry_start, entry_stop, step_size,
                  _share(chain, selection))


def _graph(file, reader, label, form, entry_start, entry_stop, step_size, share):
    """The `from_map` graph of `reader` over the partitions of `file` (a file or a filtered
    view): `form` identifies what the reader builds, `share` weighs a byte step."""
    chain = file.chain
    if getattr(chain, "file_objects", lambda: False)():
        raise TypeError("a Dask graph names the files its tasks open: give paths or URLs, not "
                        "Python file objects")
    first, last = global_range(file, entry_start, entry_stop)
    options = getattr(chain, "storage_options", None)
    files = [path if is_url(path) else os.path.abspath(path) for path in chain.files]
    inputs = [_Part(files[f], start, stop, options)
              for f, start, stop in _partitions(chain, step_size, first, last, share)] or [None]
    if file.conditions:
        divisions = (None,) * (len(inputs) + 1)
    else:
        divisions = tuple(np.cumsum([0] + [part.stop - part.start if part else 0
                                           for part in inputs]).tolist())
    return from_map(reader, inputs, label=label,
                    token=tokenize(_stamps(chain, files), inputs, form, reader.threads, reader.report,
                                   file.conditions),
                    divisions=divisions)


@dataclasses.dataclass(frozen=True)
class _Part:
    """One partition: an absolute path or a URL, a range of that file's own entries, and the
    storage options a URL is opened with."""
    path: str
    start: int
    stop: int
    storage_options: dict = None


class _Partition(ColumnProjectionMixin):
    """The task of a partition, and the form dask-awkward projects. `form` is what this reader
    builds; `original_form`, once projected, the form it must still present."""
    behavior = None
    attrs = None

    def __init__(self, form, original_form=None, threads=1, report=False, conditions=None):
        self.form = form
        self.original_form = original_form
        self.threads = threads
        self.report = report
        self.conditions = conditions

    @property
    def use_optimization(self):
        return True

    @property
    def return_report(self):
        return self.report

    @staticmethod
    def _open(part, conditions):
        """The chain of a partition's file, filtered by `conditions`; None where they require a
        bank this file does not know, which none of its events then holds."""
        chain = chain_of([part.path], part.storage_options)
        if chain.num_entries < part.stop:
            raise _brevla.BrevlaError(
                f"{part.path} holds {chain.num_entries} events, not the {part.stop} or more it "
                "held when the Dask graph was built")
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
    def _report(part, keys, nbytes, read_bytes, **more):
        return ak.Array([{
            "path": part.path if part else None,
            "entry_start": part.start if part else 0,
            "entry_stop": part.stop if part else 0,
            "columns": keys,
            "bytes": nbytes,
            "read_bytes": read_bytes,
            **more,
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
        return _ReadPartition(ak.forms.RecordForm(contents, banks), original_form=full,
                              threads=self.threads, report=self.report,
                              conditions=self.conditions)

    project_manually = project_columns

    def __call__(self, part):
        if part is None:
            layout = self.form.length_zero_array(highlevel=False)
            array = self._presented(layout)
            return (array, self._report(part, [], 0, None)) if self.report else array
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
        if not self.report:
            return array
        keys = [TAG if bank == TAG else f"{bank}/{name}"
                for bank, _, columns in result for name, _, _ in columns]
        nbytes = sum(offsets.nbytes + sum(values.nbytes for _, values, _ in columns)
                     for _, offsets, columns in result)
        return array, self._report(part, keys, nbytes,
                                   None if before is None or after is None else after - before)

    def __repr__(self):
        banks = ", ".join(f"{bank}: {len(self.form.content(bank).content.fields)} columns"
                          for bank in self.form.fields)
        return f"<brevla dask reader {{{banks}}}>"


def _share(chain, selection):
    """The part of a record's bytes the selection is estimated to read: its columns' share of
    the bytes per row of every bank, as if every bank had as many rows."""
    widths = {key: np.dtype(name.split("[")[0]).itemsize * int(name.partition("[")[2][:-1] or 1)
              for key, name in chain.typenames().items()}
    total = sum(widths.values())
    read = sum(widths[f"{bank}/{column}"] for bank, columns in selection if bank != TAG
               for column in columns)
    return min(1.0, read / total) if total else 1.0


def _partitions(chain, step_size, first, last, share):
    """(file index, local start, local stop) within the global range [first, last): `iterate`'s
    batches of the whole files, also cut at every file's end. A byte step, known before any
    column is read, is met by runs of whole records whose bytes count for `share`."""
    ranges = file_ranges(chain)
    by_bytes, step = parse_step(step_size)
    batches = (record_runs(chain, step_size, first, last, split_files=True, share=share)
               if by_bytes else
               event_batches(chain, step, first, last, split_files=True))
    for file, start, stop in batches:
        yield file, start - ranges[file][0], stop - ranges[file][0]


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


def _stamps(chain, files):
    """What identifies the files' contents for the graph's name: a rewritten file gives a new
    graph, not the results cached under the old one. A URL is known by its size alone, as its
    server gave it on opening."""
    out = []
    for f, path in enumerate(files):
        if is_url(path):
            out.append((path, chain.file_size(f)))
            continue
        stat = os.stat(path)
        out.append((path, stat.st_size, stat.st_mtime_ns))
    return out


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

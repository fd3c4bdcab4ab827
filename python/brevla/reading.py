"""Reading HIPO files the way uproot reads ROOT files: an opened file (or chain of files) with
its banks as keys, bank views, and `arrays` returning Awkward Arrays of jagged records."""
from __future__ import annotations

import collections
import collections.abc
import dataclasses
import difflib
import errno
import fnmatch
import os
import re
import sys
import threading
import warnings
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any, TextIO, TypeAlias

import awkward as ak
import numpy as np
from numpy.typing import ArrayLike

import _brevla

from . import _remote
from ._batches import Pending, file_ranges, record_runs
from ._build import TAG, banks_to_library, check_library, composite_to_library
from ._conditions import Conditions
from ._sizes import parse_step
from ._stack import user_stacklevel
from .writing import DEFAULT_COMPRESSION

FileHeader = collections.namedtuple(
    "FileHeader", ["version", "file_number", "record_count", "byte_order", "has_dictionary",
                   "has_trailer", "user_register", "user_int_1", "user_int_2", "bit_info"])
FileHeader.__doc__ = "The HIPO file header of a chain's first file."

_WILDCARDS = "*?["
# What `open` takes: paths (directories and glob patterns too), URLs, binary file objects.
Source: TypeAlias = (str | os.PathLike[str] | IO[bytes]
                     | Iterable[str | os.PathLike[str] | IO[bytes]])
# Names of banks or "bank/column" keys, patterns and "@tag": one or a list.
Expressions: TypeAlias = str | Iterable[str] | None
# uproot's filters: a glob, a "/regex/", a callable of the name, or a list of them.
Filter: TypeAlias = str | Callable[[str], bool] | Iterable[str | Callable[[str], bool]] | None
# What `arrays` returns in each library: an Awkward Array, or a dict by bank.
Arrays: TypeAlias = ak.Array | dict[str, Any]

_SHOW = ("bank", "column", "type")
_REGEX_FLAGS = {"i": re.IGNORECASE, "m": re.MULTILINE, "s": re.DOTALL, "x": re.VERBOSE}


# The name users expect, as uproot.open.
def open(source: Source, *,  # noqa: A001
         storage_options: dict[str, Any] | None = None) -> HipoFile:
    """Opens a HIPO file, a directory of them, a glob pattern (`**` included) or a list of
    paths, read as one sequence of events. Usable as a context manager. A directory or pattern
    that holds no file raises FileNotFoundError; an empty list opens no file.

    A file may also be a URL, read by byte ranges without a download: `root://` (XRootD, the
    "xrootd" extra), `http(s)://` ("http"), `s3://` ("s3"), any other protocol fsspec knows, and
    `file://`; or a Python binary file object. Remote glob patterns are expanded where the server
    lists directories. `storage_options` go to the fsspec file system (credentials, headers,
    `client_kwargs`...), but for brevla's own `timeout` (seconds a request may take, default 30)
    and `retries` (of a failed request, default 3)."""
    return HipoFile(open_chain(checked_source(source, "brevla.open"), storage_options))


class IncompleteFileWarning(UserWarning):
    """A file was not finished by its writer, is cut short, has a damaged trailer, or ends in
    bytes after its trailer: the whole records it holds are read, and the warning says how many.
    `warnings.simplefilter("error", brevla.IncompleteFileWarning)` refuses such files."""


def open_chain(source, storage_options=None):
    """The chain of `source` (see `chain_of`), refusing a directory or pattern that names no
    file, and warning of files whose records could not all be found through a finished
    trailer."""
    chain = chain_of(source, storage_options)
    if chain.file_count == 0 and isinstance(source, (str, bytes, os.PathLike)):
        raise FileNotFoundError(errno.ENOENT, "no HIPO file matches", os.fsdecode(source))
    for incomplete in chain.incomplete_files():
        warnings.warn(incomplete_message(*incomplete), IncompleteFileWarning,
                      stacklevel=user_stacklevel())
    return chain


def chain_of(source, storage_options=None):
    """A native chain of local files, or one that fetches the files given as URLs or file
    objects by ranges."""
    if isinstance(source, (str, bytes, os.PathLike)) or _remote.is_file_object(source):
        items = [source]
    else:
        try:
            items = source = list(source)
        except TypeError:
            items = []
    if any(_remote.is_remote(item) for item in items):
        return _remote.open_chain(items, storage_options)
    source = [_remote.local(item) for item in source] if isinstance(source, list) else \
        _remote.local(source)
    return _brevla.Chain(source)


def incomplete_message(name, how, fault, records, events, unread):
    """What `IncompleteFileWarning` says of one of `Chain.incomplete_files()`."""
    found = f"{records:,} whole records ({events:,} events)"
    rest = f"; its last {unread:,} bytes, which no whole record holds, are not read" if unread \
        else ""
    if how == "unfinished":
        return (f"{name} was not finished by its writer (it has no trailer): {found} were "
                f"recovered by scanning{rest}")
    if how == "cut short":
        return (f"{name} is cut short (it ends before its trailer), so records are lost: {found} "
                f"were recovered by scanning{rest}")
    if how == "damaged trailer":
        return f"{name} has a damaged trailer ({fault}): {found} were found by scanning{rest}"
    if how == "appended file":
        return (f"{name} ends in {unread:,} bytes after its trailer that begin with another HIPO "
                f"file, as `cat` joins files: they are not read (open the files as a list)")
    return f"{name} ends in {unread:,} bytes after its trailer, which are not read"


class HipoFile:
    """An opened file or chain of files, or a filtered view of one (see `filter`).

    Entries are numbered from 0 over the events this object holds: on a filtered view, entry k
    is the k-th event that passes the filter."""

    def __init__(self, chain, conditions=None):
        self._chain = chain
        self._conditions = conditions  # a filtered view's Conditions; None for whole files
        self._entries = None  # global numbers of the kept events of a filtered view, made once
        self._bank_ids = None
        self._lock = threading.Lock()

    # --- lifecycle ---------------------------------------------------------------------------
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        """Lets go of the files; the object cannot read afterwards."""
        self._chain = None

    @property
    def chain(self) -> Any:
        """The native `_brevla.Chain` behind this object."""
        if self._chain is None:
            raise ValueError("I/O operation on a closed HIPO file")
        return self._chain

    @property
    def conditions(self):
        """A filtered view's conditions (`require`, `event_tag`, `record_tag`, `any_masks`), or
        None for whole files."""
        return self._conditions

    def __repr__(self):
        if self._chain is None:
            return "<brevla.HipoFile (closed)>"
        files = self._chain.files
        where = files[0] if len(files) == 1 else f"{len(files)} files"
        kind = "filtered view of " if self._conditions else ""
        return f"<brevla.HipoFile {kind}{where}: {len(self._chain.keys())} banks>"

    # --- metadata ----------------------------------------------------------------------------
    @property
    def files(self) -> list[str]:
        return self.chain.files

    @property
    def num_entries(self) -> int:
        """Events in this object: all events of the files, or those that pass the filter
        (counted from event headers and record directories the first time it is asked)."""
        if not self._conditions:
            return self.chain.num_entries
        return len(self._kept_entries())

    def __len__(self):
        return self.num_entries

    def keys(self, recursive: bool = False, *, filter_name: Filter = None,
             filter_typename: Filter = None) -> list[str]:
        """Bank names, or "bank/column" keys with `recursive=True`; with `filter_name` or
        `filter_typename` (see `arrays`), those that pass (a bank where any of its columns
        does)."""
        if filter_name is None and filter_typename is None:
            return self.chain.keys(recursive=recursive)
        passed = narrowed(self.chain, [(bank, []) for bank in self.chain.keys()], filter_name,
                          filter_typename, empty_ok=True)
        if not recursive:
            return [bank for bank, _ in passed]
        return [f"{bank}/{column}" for bank, columns in passed for column in columns]

    def typenames(self) -> dict[str, str]:
        """Every "bank/column" key with its dtype name (array columns as "float32[3]")."""
        return self.chain.typenames()

    def __contains__(self, key):
        """Whether `f[key]` finds a bank ("bank") or a column ("bank/column")."""
        return self._split_key(key) is not None

    def __getitem__(self, key):
        """A `Bank` by name, or a `Column` by "bank/column"."""
        found = self._split_key(key)
        if found is None:
            bank, _, column = key.rpartition("/")
            if bank in self.chain:
                raise missing_key("column", column, self.chain.columns(bank), self.files,
                                  owner=bank)
            if bank:
                raise missing_key("bank or column", key, self.keys() + self.keys(recursive=True),
                                  self.files)
            raise missing_key("bank", key, self.keys(), self.files)
        bank, column = found
        return Bank(self, bank) if column is None else Bank(self, bank)[column]

    def _split_key(self, key):
        """(bank, None) or (bank, column) of a key this file holds, else None."""
        if not isinstance(key, str):
            raise TypeError(f"bank names are str, not {type(key).__name__}")
        if key in self.chain:
            return key, None
        bank, _, column = key.rpartition("/")
        if bank in self.chain and column in self.chain.columns(bank):
            return bank, column
        return None

    def show(self, stream: TextIO | None = None) -> None:
        """Prints a table of the banks, their columns and types, as uproot's `show`."""
        stream = sys.stdout if stream is None else stream
        types = self.typenames()
        rows = [(bank, column, types[f"{bank}/{column}"]) for bank in self.keys()
                for column in self.chain.columns(bank)]
        widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(_SHOW)]
        line = "  ".join("{:%d}" % w for w in widths)
        print(line.format(*_SHOW).rstrip(), file=stream)
        print("  ".join("-" * w for w in widths), file=stream)
        for row in rows:
            print(line.format(*row).rstrip(), file=stream)

    def __iter__(self):
        return iter(self.keys())

    @property
    def tag_names(self) -> dict[str, int]:
        """The files' tag names and their bit positions."""
        return dict(self.chain.tag_names())

    @property
    def config(self) -> dict[str, str]:
        """The user configuration stored with the files, key to value, in stored order."""
        return dict(self.chain.user_config())

    @property
    def header(self) -> FileHeader | None:
        """The `FileHeader` of the first file, None for an empty chain."""
        raw = self.chain.file_header()
        return None if raw is None else FileHeader(*raw)

    @property
    def bank_ids(self) -> dict[str, tuple[int, int]]:
        """Every bank's wire identifier, name to (group, item)."""
        return dict(self.chain.bank_ids())

    # --- reading -----------------------------------------------------------------------------
    def arrays(self, expressions: Expressions = None, *, entry_start: int | None = None,
               entry_stop: int | None = None, entries: ArrayLike | None = None,
               library: str = "ak", threads: int = 0, filter_name: Filter = None,
               filter_typename: Filter = None) -> Arrays:
        """Bank columns of a range of entries, or of the listed `entries`.

        `expressions` is None (every bank), or a name or list of names: "bank" for a whole bank,
        "bank/column" for one column, a pattern with * ? [ ] matched against both, or "@tag"
        for each event's tag word (a uint32 field beside the banks). With
        `library="ak"` the result is an Awkward Array with one field per bank, each a jagged
        array of records (`var * {px: float32, ...}`), built over the read buffers without a
        copy; with `library="np"` it is a dict bank -> (offsets, {column: values}); with
        `library="pd"` a dict bank -> pandas DataFrame indexed by (entry, subentry), an array
        column as columns "name[0]", "name[1]", ... (pandas is the "pandas" extra).

        `filter_name` and `filter_typename`, as uproot takes them, keep of those the columns
        whose "bank/column" key or bank name, and whose type name ("float32", "int8[3]"),
        passes: each a glob, a "/regex/" found anywhere in the name (flags after the last
        slash: "/px|py/i"), a callable of the name, or a list of these, any of which may pass.

        `entry_start` and `entry_stop` count from the end when negative, as in a slice;
        `entries` are indices as NumPy takes them (negative from the end), or a boolean mask of
        every entry, and one out of range raises IndexError."""
        check_library(library)
        selection = narrowed(self.chain, _selection(self.chain, expressions), filter_name,
                             filter_typename)
        return self._read(selection, entry_start, entry_stop, entries, library, threads)

    def iterate(self, expressions: Expressions = None, *, step_size: int | str = "100 MB",
                entry_start: int | None = None, entry_stop: int | None = None,
                library: str = "ak", threads: int = 0, filter_name: Filter = None,
                filter_typename: Filter = None) -> Iterator[Arrays]:
        """Yields `arrays(expressions, ...)` in batches of `step_size`: a number of events, each
        batch but the last holding exactly that many, or a size such as "100 MB", each batch as
        many events as fit in it counting the bytes of the arrays it holds (one event alone
        where it is larger). A record is read once even when it feeds two batches."""
        check_library(library)
        selection = narrowed(self.chain, _selection(self.chain, expressions), filter_name,
                             filter_typename)
        return self._iterate(selection, step_size, entry_start, entry_stop, library, threads)

    def filter(self, require: str | Iterable[str] | None = None,
               event_tag: int | str | Iterable[int | str] | None = None,
               record_tag: int | Iterable[int] | None = None,
               any_tag: Iterable[int | str] | None = None) -> HipoFile:
        """A view of the events carrying every bank in `require`, whose tag is one of
        `event_tag`, whose record's tag is one of `record_tag`, and whose tag has any of the
        bits `any_tag`.

        `event_tag` holds tag values, or names, each standing for the tag with that bit alone;
        `any_tag` holds bit positions (0..31) or names, in a list: a bare number is refused, as
        it reads both as one bit and as a mask. A view's entries are numbered over the events
        that pass. Filtering a view keeps the events that pass both filters."""
        names = self.tag_names
        for bank in _names(require, "require") or ():
            if bank not in self.chain:
                raise missing_key("bank", bank, self.keys(), self.files)
        event_tags = _numbers(event_tag, "event_tag", allow_names=True)
        record_tags = _numbers(record_tag, "record_tag")
        mask = _mask(any_tag, names)
        given = Conditions(
            require=tuple(_names(require, "require") or ()),
            event_tag=None if event_tags is None else frozenset(
                1 << _bit(t, names) if isinstance(t, str) else t for t in event_tags),
            record_tag=None if record_tags is None else frozenset(record_tags),
            any_masks=(mask,) if mask else ())
        conditions = self._conditions.narrowed(given) if self._conditions else given
        return HipoFile(self.chain.filtered(**conditions.native()), conditions)

    def event_tags(self, entry_start: int | None = None,
                   entry_stop: int | None = None) -> np.ndarray:
        """The tag word of every entry in the range, as uint32."""
        start, stop = self._global_range(entry_start, entry_stop)
        return self.chain.event_tags(entry_start=start, entry_stop=stop)

    def composite(self, bank: str | tuple[int, int], entry_start: int | None = None,
                  entry_stop: int | None = None, library: str = "ak") -> Arrays:
        """A composite bank (its rows carry their own format): fields f0, f1, ... per event.
        `bank` is a name the dictionary holds (KeyError otherwise), or a (group, item) pair for
        a composite without a dictionary entry, as files written by the Java library carry: a
        KeyError if no event of this file or view holds one; events of the range without one
        have no rows."""
        check_library(library, ("ak", "np"))
        if isinstance(bank, str) and bank not in self.chain:
            raise missing_key("bank", bank, self.keys(), self.files,
                              note="a composite the dictionary does not name is read by its "
                                   "(group, item)")
        key = bank if isinstance(bank, str) else tuple(bank)
        # Composite positions already count the events a filter keeps, as this object's do.
        offsets, fields = self.chain.composite_columns(key, entry_start, entry_stop)
        if not fields and isinstance(key, tuple):
            # No composite of that identity in the events read: the fields and their types are
            # unknown. They come from the whole of the files if it holds one; if not, the
            # identity is not the files' at all, which is the error to give.
            if entry_start is not None or entry_stop is not None:
                _, fields = self.chain.composite_columns(key)
            if not fields:
                view = "the events of a filtered view of " if self._conditions else ""
                raise KeyInFileError(f"no composite bank {key} in {view}"
                                     f"{_where(self.files)}", key, self.files)
            fields = [(dtype, values[:0]) for dtype, values in fields]
        return composite_to_library(offsets, fields, library)

    def skim(self, dst: str | os.PathLike[str], compression: str = DEFAULT_COMPRESSION,
             tags: ArrayLike | None = None,
             tag_names: dict[str, int] | Iterable[tuple[str, int]] | None = None,
             progress: Callable[[int], Any] | None = None, banks: Iterable[str] | None = None,
             config: dict[str, str] | None = None) -> dict[str, int]:
        """Copies this file's events (on a filtered view, those that pass) into a new file `dst`,
        re-compressed with `compression` (by default "lz4", which every HIPO reader reads; see
        `brevla.recreate`), and returns {"events", "records", "bytes"}. `tags`,
        one unsigned 32-bit word per entry, replaces the events' tags; `tag_names` (a dict
        name -> bit or a list of pairs) names the output's tag bits, with `tags` or for the tags
        as they are. `progress`, a callable, is called with the events written so far while the
        copy runs. `banks`, a list of bank names, keeps only those banks (every event is still
        copied). Each event stays in a record of its source record's tag; the user configuration is
        kept, or replaced by `config` (`{}` for none)."""
        from .writing import skim
        return skim(self, dst, compression, tags, tag_names, progress, banks, config)

    # --- internals ---------------------------------------------------------------------------
    def _ids(self):
        """Bank -> (group, item), read once."""
        if self._bank_ids is None:
            self._bank_ids = self.bank_ids
        return self._bank_ids

    def _kept_entries(self):
        with self._lock:
            if self._entries is None:
                self._entries = self.chain.event_entries()
            return self._entries

    def _global_range(self, entry_start, entry_stop):
        """A range of this object's entries as a range of the chain's global event numbers;
        negative bounds count from the end, as in a slice."""
        if entry_start is None and entry_stop is None:
            return None, None
        if not self._conditions:
            start, stop, _ = slice(entry_start, entry_stop).indices(self.chain.num_entries)
            return start, max(start, stop)
        kept = self._kept_entries()
        start, stop, _ = slice(entry_start, entry_stop).indices(len(kept))
        if start >= stop:
            return 0, 0
        return int(kept[start]), int(kept[stop - 1]) + 1

    def _read(self, selection, entry_start, entry_stop, entries, library, threads):
        if entries is not None:
            if entry_start is not None or entry_stop is not None:
                raise TypeError("give either entries or entry_start/entry_stop, not both")
            own = self._own_entries(entries)
            numbers = self._kept_entries()[own] if self._conditions else own
            banks = [s for s in selection if s[0] != TAG]
            result = self.chain.read_columns_at(banks, numbers.tolist(), threads=threads)
            if len(banks) != len(selection):
                first = int(own.min()) if len(own) else 0
                tags = self.event_tags(first, int(own.max()) + 1 if len(own) else 0)
                result = _with_tags(selection, result, tags[own - first])
            return banks_to_library(result, library, len(own), own, self._ids())
        start, stop = self._global_range(entry_start, entry_stop)
        result, events = self._read_range(selection, start, stop, threads)
        first = self._first_entry(entry_start, entry_stop) if library == "pd" else 0
        return banks_to_library(result, library, events, np.arange(first, first + events),
                                self._ids())

    def _first_entry(self, entry_start, entry_stop):
        """This object's number of the first entry of a range."""
        return slice(entry_start, entry_stop).indices(len(self))[0]

    def _own_entries(self, entries):
        """Entries of this object, checked and wrapped as NumPy indexes are; a boolean mask
        picks the entries where it is true."""
        entries = np.asarray(entries)
        if entries.dtype == bool:
            if entries.shape != (len(self),):
                raise IndexError(f"a boolean mask of entries has one per entry ({len(self)}), "
                                 f"not the shape {entries.shape}")
            return np.flatnonzero(entries)
        if entries.dtype.kind not in "iu" and len(entries.ravel()):
            raise TypeError(f"entries are integers, not {entries.dtype}")
        entries = entries.astype(np.int64, copy=False).ravel()
        count = len(self)
        if len(entries) and (entries.min() < -count or entries.max() >= count):
            bad = entries[(entries < -count) | (entries >= count)][0]
            raise IndexError(f"entry {bad} is out of range for {count} entries")
        return np.where(entries < 0, entries + count, entries)

    def _read_range(self, selection, start, stop, threads):
        """(result, events) of a global range; the tags too when the selection names them."""
        banks = [s for s in selection if s[0] != TAG]
        result = self.chain.read_columns(banks, start, stop, threads=threads)
        if len(banks) != len(selection):
            tags = self.chain.event_tags(entry_start=start, entry_stop=stop, threads=threads)
            return _with_tags(selection, result, tags), len(tags)
        events = len(result[0][1]) - 1 if result else self._count(start, stop)
        return result, events

    def _count(self, start, stop):
        """Events in a global range, for a selection without banks."""
        if self._conditions:
            return len(self.chain.event_entries(entry_start=start, entry_stop=stop))
        start, stop, _ = slice(start, stop).indices(self.chain.num_entries)
        return max(stop - start, 0)

    def _iterate(self, selection, step_size, entry_start, entry_stop, library, threads):
        first = self._first_entry(entry_start, entry_stop) if library == "pd" else 0
        ranges = self._ranges_by_file(*global_range(self, entry_start, entry_stop))
        for result, events, _ in self._batches(selection, step_size, ranges, threads):
            yield banks_to_library(result, library, events, np.arange(first, first + events),
                                   self._ids())
            first += events

    def _ranges_by_file(self, first, last):
        """[(file index, start, stop)] of the global range [first, last), cut at files' ends."""
        return [(f, max(lo, first), min(hi, last))
                for f, (lo, hi) in sorted(file_ranges(self.chain).items())
                if max(lo, first) < min(hi, last)]

    def _batches(self, selection, step_size, ranges, threads, numbered=False, failures=None):
        """(result, events, numbers) batches of `ranges`, [(file index, start, stop)] global
        ranges in order: `numbers` are the global numbers of the batch's events where
        `numbered`, else None. Records are read in runs that hold at least a step, each run
        once; batches are then cut from what was read. Given a list of `failures`, a run that
        fails to read ends its file's range there, and is added to it as a `Failure` of the
        entries left unread."""
        by_bytes, step = parse_step(step_size)
        pending = Pending()
        waiting = []  # global numbers of the pending events, where `numbered`

        def batch():
            result, events = pending.take_bytes(step) if by_bytes else pending.take(step)
            if not numbered:
                return result, events, None
            numbers = np.concatenate(waiting) if waiting else np.zeros(0, np.int64)
            waiting[:] = [numbers[events:]]
            return result, events, numbers[:events]

        for file, first, last in ranges:
            for _, begin, end in record_runs(self.chain, step_size, first, last):
                try:
                    pending.add(*self._read_range(selection, begin, end, threads))
                except Exception as error:  # noqa: BLE001 - reported, as it was asked
                    if failures is None:
                        raise
                    failures.append(self._failure(file, begin, last, error))
                    break
                if numbered:
                    waiting.append(self._numbers(begin, end))
                while pending.bytes > step if by_bytes else pending.events >= step:
                    yield batch()
        while pending.events:
            yield batch()

    def _numbers(self, start, stop):
        """Global numbers of this object's events within the global range [start, stop)."""
        if self._conditions:
            return self.chain.event_entries(entry_start=start, entry_stop=stop)
        return np.arange(start, stop, dtype=np.int64)

    def _failure(self, file, start, stop, error):
        """The Failure of the global range [start, stop) of file `file`."""
        lo, _ = file_ranges(self.chain)[file]
        return Failure(self.chain.files[file], start - lo, stop - lo, type(error).__name__,
                       str(error))

    def origins(self, numbers):
        """[(path, start, stop)]: for each file that global `numbers` (ascending) fall in, the
        range of its own entries from the first to the last of them."""
        ranges = sorted(file_ranges(self.chain).items(), key=lambda item: item[1])
        starts = np.array([lo for _, (lo, _) in ranges], dtype=np.int64)
        where = np.searchsorted(starts, numbers, side="right") - 1
        out = []
        for i in np.unique(where):
            mine = numbers[where == i]
            f, (lo, _) = ranges[i]
            out.append((self.chain.files[f], int(mine[0]) - lo, int(mine[-1]) + 1 - lo))
        return out


@dataclasses.dataclass(frozen=True)
class Failure:
    """A file, or a range of its entries, that could not be read, and why: the exception's type
    name and message. `entry_start` and `entry_stop` are None for a file that did not open."""
    path: str
    entry_start: int
    entry_stop: int
    exception: str
    message: str


def global_range(file, entry_start, entry_stop):
    """[first, last) of the chain's global event numbers that hold the entries of `file` (a
    file or a filtered view) from `entry_start` to `entry_stop`, counted as a slice counts."""
    start, stop = file._global_range(entry_start, entry_stop)
    return (0 if start is None else start), (file.chain.num_entries if stop is None else stop)


def read_range(file, selection, start, stop, threads):
    """(result, events) of `file` over the global range [start, stop): what Dask tasks read."""
    return file._read_range(selection, start, stop, threads)


def _with_tags(selection, result, tags):
    """The read result with the tags as one more entry where the selection names them: a bank
    of one row per event, which `_build` presents as a plain column."""
    out = iter(result)
    offsets = np.arange(len(tags) + 1, dtype=np.int64)
    return [(TAG, offsets, [(TAG, tags, 1)]) if bank == TAG else next(out)
            for bank, _ in selection]


def checked_source(source, caller):
    """`source`, refused where it would be read otherwise than meant: a mapping (uproot's
    {path: options}) iterates as its keys alone, and its values would be dropped unread."""
    if isinstance(source, collections.abc.Mapping):
        raise TypeError(f"{caller} takes a file, a directory, a glob pattern or a list of them, "
                        f"not a {type(source).__name__}: a mapping of files to options (uproot's "
                        f"{{path: {{\"steps\": ...}}}}) is not read, and its options would be "
                        f"dropped")
    return source


class KeyInFileError(KeyError):
    """A bank, column or composite the files do not hold. The message names what was asked, the
    files, and the nearest names they hold, as uproot's error of the same name does."""

    def __init__(self, message, key, files):
        super().__init__(message)
        self.key = key
        self.files = list(files)

    def __str__(self):
        # KeyError's own str is the repr of its argument, quotes and escapes included.
        return self.args[0]


def missing_key(what, key, names, files, owner=None, note=None):
    """The KeyInFileError for `key`, a `what` ("bank", "column", ...) that `names` do not hold:
    it names the files (and the bank `owner` for a column) and the names nearest `key`, then
    `note`."""
    where = _where(files)
    asked = f"no {what} {key!r} in {where}" if owner is None else \
        f"bank {owner} of {where} has no {what} {key!r}"
    names = list(names)
    nearest = difflib.get_close_matches(key, names, n=3, cutoff=0.6)
    if nearest:
        hint = f"nearest: {', '.join(map(repr, nearest))}"
    elif names:
        shown = ", ".join(names[:8])
        hint = f"{'it holds' if owner or len(files) == 1 else 'they hold'} {shown}" + \
            (f" and {len(names) - 8} more" if len(names) > 8 else "")
    else:
        hint = "it holds none" if owner or len(files) == 1 else "they hold none"
    return KeyInFileError(f"{asked}; {hint}" + (f"; {note}" if note else ""), key, files)


def _where(files):
    if len(files) == 1:
        return files[0]
    if not files:
        return "no file"
    return f"{len(files)} files ({files[0]}, ...)"


class Bank:
    """One bank of an opened file: its columns as keys, and `arrays` of its records."""

    def __init__(self, file, name):
        self._file = file
        self.name = name

    def __repr__(self):
        return f"<brevla.Bank {self.name}: {len(self.keys())} columns>"

    def keys(self) -> list[str]:
        return self._file.chain.columns(self.name)

    def __getitem__(self, column):
        if column not in self.keys():
            raise missing_key("column", column, self.keys(), self._file.files, owner=self.name)
        return Column(self._file, self.name, column)

    def __contains__(self, column):
        return column in self.keys()

    def __iter__(self):
        return iter(self.keys())

    @property
    def num_entries(self):
        """Entries of the file or view this bank belongs to."""
        return self._file.num_entries

    def __len__(self):
        return self.num_entries

    def typenames(self):
        prefix = self.name + "/"
        return {key[len(prefix):]: value for key, value in self._file.typenames().items()
                if key.startswith(prefix)}

    def arrays(self, expressions: Expressions = None, *, entry_start: int | None = None,
               entry_stop: int | None = None, entries: ArrayLike | None = None,
               library: str = "ak", threads: int = 0, filter_name: Filter = None,
               filter_typename: Filter = None) -> Any:
        """The bank's records per entry: a jagged Awkward Array `var * {column: type, ...}`, or
        with `library="np"` the pair (offsets, {column: values}). `expressions` is None (every
        column), a column name, a pattern, or a list of them; `filter_name` and
        `filter_typename` narrow them as in `HipoFile.arrays`."""
        check_library(library)
        result = self._file._read(self._selection(expressions, filter_name, filter_typename),
                                  entry_start, entry_stop, entries, library, threads)
        return result[self.name]

    def iterate(self, expressions: Expressions = None, *, step_size: int | str = "100 MB",
                entry_start: int | None = None, entry_stop: int | None = None,
                library: str = "ak", threads: int = 0, filter_name: Filter = None,
                filter_typename: Filter = None) -> Iterator[Any]:
        """`arrays` in batches, as `HipoFile.iterate`."""
        check_library(library)
        selection = self._selection(expressions, filter_name, filter_typename)
        for batch in self._file._iterate(selection, step_size, entry_start, entry_stop, library,
                                         threads):
            yield batch[self.name]

    def _selection(self, expressions, filter_name, filter_typename):
        columns = _columns(self.keys(), expressions, self.name, self._file.files)
        return narrowed(self._file.chain, [(self.name, columns)], filter_name, filter_typename)


class Column:
    """One column of a bank, as uproot's branch: `array` reads it, one list of values per
    entry."""

    def __init__(self, file, bank, name):
        self._file = file
        self.bank = bank
        self.name = name

    def __repr__(self):
        return f"<brevla.Column {self.bank}/{self.name}: {self.typename}>"

    @property
    def typename(self) -> str:
        """The dtype name of the column's values, "float32[3]" for an array column."""
        return self._file.typenames()[f"{self.bank}/{self.name}"]

    @property
    def num_entries(self):
        return self._file.num_entries

    def __len__(self):
        return self.num_entries

    def array(self, entry_start: int | None = None, entry_stop: int | None = None,
              entries: ArrayLike | None = None, library: str = "ak", threads: int = 0) -> Any:
        """The column's values per entry: `var * float32` (`var * 3 * float32` for an array
        column) with `library="ak"`, the pair (offsets, values) with "np", a Series indexed by
        (entry, subentry) with "pd"."""
        check_library(library)
        selection = [(self.bank, [self.name])]
        result = self._file._read(selection, entry_start, entry_stop, entries, library,
                                  threads)[self.bank]
        if library == "ak":
            return result[self.name]
        if library == "np":
            offsets, columns = result
            return offsets, columns[self.name]
        return result[self.name] if self.name in result else result


def _as_list(value, what):
    if value is None:
        return []
    if isinstance(value, (str, bytes)):
        return [value]
    try:
        return list(value)
    except TypeError:
        raise TypeError(f"{what} must be a name or a list of names, "
                        f"not {type(value).__name__}") from None


def _selection(chain, expressions):
    """(bank, [columns]) pairs in order of first mention; [] means the whole bank."""
    if expressions is None:
        return [(bank, []) for bank in chain.keys()]
    banks = chain.keys()
    keys = chain.keys(recursive=True)
    picked = {}

    def add(bank, column):
        columns = picked.setdefault(bank, [])
        if columns is None or column is None:
            picked[bank] = None
        elif column not in columns:
            columns.append(column)

    for expression in _as_list(expressions, "expressions"):
        if not isinstance(expression, str):
            raise TypeError(f"expressions are str, not {type(expression).__name__}")
        if expression == TAG:
            add(TAG, None)
        elif any(c in expression for c in _WILDCARDS):
            matched = False
            for bank in fnmatch.filter(banks, expression):
                add(bank, None)
                matched = True
            for key in fnmatch.filter(keys, expression):
                add(*key.rsplit("/", 1))
                matched = True
            if not matched:
                raise missing_key("bank or column matching", expression, banks + keys,
                                  chain.files)
        elif expression in chain:
            add(expression, None)
        elif "/" in expression and expression.rsplit("/", 1)[0] in chain:
            bank, column = expression.rsplit("/", 1)
            if column not in chain.columns(bank):
                raise missing_key("column", column, chain.columns(bank), chain.files, owner=bank)
            add(bank, column)
        else:
            raise missing_key("bank or column named", expression, banks + keys, chain.files)
    return [(bank, columns or []) for bank, columns in picked.items()]


def _columns(columns, expressions, bank, files):
    """The columns of one bank named by `expressions` (names or patterns); [] for all."""
    if expressions is None:
        return []
    out = []
    for expression in _as_list(expressions, "expressions"):
        if not isinstance(expression, str):
            raise TypeError(f"expressions are str, not {type(expression).__name__}")
        if any(c in expression for c in _WILDCARDS):
            matched = fnmatch.filter(columns, expression)
            if not matched:
                raise missing_key("column matching", expression, columns, files, owner=bank)
        elif expression in columns:
            matched = [expression]
        else:
            raise missing_key("column", expression, columns, files, owner=bank)
        out += [c for c in matched if c not in out]
    return out


def _names(value, what):
    names = _as_list(value, what)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{what} must hold bank names (str), not {type(name).__name__}")
    return names or None


def _numbers(value, what, allow_names=False):
    items = _as_list(value, what) if not isinstance(value, int) else [value]
    for item in items:
        if isinstance(item, str) and allow_names:
            continue
        if not isinstance(item, (int, np.integer)) or isinstance(item, bool):
            raise TypeError(f"{what} must hold integers{' or tag names' if allow_names else ''}, "
                            f"not {type(item).__name__}")
    return [item if isinstance(item, str) else int(item) for item in items] or None


def _bit(name, names):
    try:
        return names[name]
    except KeyError:
        known = ", ".join(names) or "none"
        raise KeyError(f"unknown tag name {name!r} (the files name: {known})") from None


def _mask(any_tag, names):
    """Names or bit positions, as one bit mask; 0 when nothing is given."""
    if any_tag is None:
        return 0
    if isinstance(any_tag, (int, np.integer)):
        raise TypeError(f"any_tag takes bit positions or tag names in a list, not a bare number: "
                        f"any_tag=[{any_tag}] for bit {any_tag}, or the list of the bits of a "
                        f"mask")
    mask = 0
    for item in _as_list(any_tag, "any_tag"):
        bit = _bit(item, names) if isinstance(item, str) else item
        if not isinstance(bit, (int, np.integer)) or isinstance(bit, bool) or not 0 <= bit < 32:
            raise ValueError(f"any_tag bits are 0..31 or tag names, not {item!r}")
        mask |= 1 << int(bit)
    return mask


def narrowed(chain, selection, filter_name, filter_typename, empty_ok=False):
    """`selection` narrowed to the columns that pass `filter_name` (by "bank/column" key or
    bank name) and `filter_typename` (by type name); the tag word passes as "@tag", "uint32".
    A selection that loses every column is refused, unless `empty_ok`."""
    if filter_name is None and filter_typename is None:
        return selection
    name_passes = _filter(filter_name, "filter_name")
    type_passes = _filter(filter_typename, "filter_typename")
    types = chain.typenames()
    out = []
    for bank, columns in selection:
        if bank == TAG:
            if name_passes(TAG) and type_passes("uint32"):
                out.append((TAG, []))
            continue
        kept = [column for column in columns or chain.columns(bank)
                if (name_passes(f"{bank}/{column}") or name_passes(bank))
                and type_passes(types[f"{bank}/{column}"])]
        if kept:
            out.append((bank, kept))
    if not out and not empty_ok:
        raise KeyInFileError(f"no column of {_where(chain.files)} that was asked for passes "
                             f"filter_name={filter_name!r}, filter_typename={filter_typename!r}",
                             (filter_name, filter_typename), chain.files)
    return out


def _filter(spec, what):
    """A test of a name: None passes all; a glob, a "/regex/flags", a callable, or a list of
    these, any of which may pass."""
    if spec is None:
        return lambda name: True
    if callable(spec):
        return lambda name: bool(spec(name))
    if isinstance(spec, str):
        if len(spec) > 1 and spec.startswith("/") and spec.rfind("/") > 0:
            end = spec.rfind("/")
            flags = 0
            for flag in spec[end + 1:]:
                if flag not in _REGEX_FLAGS:
                    raise ValueError(f"{what} {spec!r} has an unknown regex flag {flag!r}")
                flags |= _REGEX_FLAGS[flag]
            regex = re.compile(spec[1:end], flags)
            return lambda name: regex.search(name) is not None
        return lambda name: fnmatch.fnmatchcase(name, spec)
    if isinstance(spec, (list, tuple, set, frozenset)):
        tests = [_filter(item, what) for item in spec]
        return lambda name: any(test(name) for test in tests)
    raise TypeError(f"{what} takes a glob, a \"/regex/\", a callable or a list of them, not "
                    f"{type(spec).__name__}")

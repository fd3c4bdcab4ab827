"""Writing HIPO files the way uproot writes ROOT files: `recreate` a file, declare its banks from
column types or an Awkward type, `extend` it with Awkward jagged records or NumPy columns; or
`decorate` an existing file with new banks; and `skim` an opened (filtered) file into a new one."""
from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterable, Mapping
from types import TracebackType
from typing import TYPE_CHECKING, Any, TypeAlias, cast

import awkward as ak
import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

import _brevla

from ._build import BANK_IDS

if TYPE_CHECKING:
    from .reading import HipoFile

# A path as `open` takes it.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
# Tag bits by name: a dict name -> bit (0..31) or a list of (name, bit) pairs.
_TagNames: TypeAlias = Mapping[str, int] | Iterable[tuple[str, int]]
# One column's type as `HipoWriter.new_bank` takes it: a dtype or its name ("float32[3]" and HIPO
# letters such as "F#3" too), (dtype, N) for N values per row, or an Awkward type.
_ColumnType: TypeAlias = DTypeLike | tuple[DTypeLike, int] | ak.types.Type
# A bank's columns as `HipoWriter.new_bank` takes them: column -> type, or the bank's Awkward type.
_BankColumns: TypeAlias = Mapping[str, _ColumnType] | ak.Array | ak.types.Type | str
# One bank's values for a batch: Awkward jagged records, or (offsets, {column: values}).
_BankValues: TypeAlias = ak.Array | tuple[ArrayLike, Mapping[str, ArrayLike]]
# (dtype, values per row) of each declared column of a bank.
_Columns: TypeAlias = dict[str, tuple[np.dtype[Any], int]]
# (column, flat values) pairs as the native writer takes them.
_Batch: TypeAlias = list[tuple[str, NDArray[Any]]]

# The standard layout with fast LZ4: what every HIPO reader reads, so that a file handed to someone
# using other tools is never read as empty there. The columnar layouts, read by brevla alone, are
# asked for by name.
DEFAULT_COMPRESSION = "lz4"
# Seconds between two looks at the native copy's count: a progress bar redraws at about this rate.
PROGRESS_INTERVAL = 0.05

# The element types a HIPO bank column can hold, by NumPy dtype, with the writer's type letter.
_LETTERS: dict[np.dtype[Any], str] = {
    np.dtype(np.int8): "B", np.dtype(np.int16): "S", np.dtype(np.int32): "I",
    np.dtype(np.int64): "L", np.dtype(np.float32): "F", np.dtype(np.float64): "D"}
_DTYPES: dict[str, np.dtype[Any]] = {letter: dtype for dtype, letter in _LETTERS.items()}


# Banks declared without a group take the next free (group, item) from this group on.
USER_GROUP = 40000


def recreate(path: _Path, compression: str = DEFAULT_COMPRESSION,
             max_record_bytes: int | None = None, config: Mapping[str, str] | None = None,
             tag_names: _TagNames | None = None) -> HipoWriter:
    """A new HIPO file at `path` (replaced if it exists), written as banks are declared and
    events appended: `with brevla.recreate("out.hipo") as f: f.new_bank(...); f.extend(...)`.

    `compression` names the codec and record layout ("none", "lz4", "lz4best", "gzip", "zstd3",
    "lz4perbank", "lz4percolumn", "zstd1+percolumn", ...). The default, "lz4", is the standard
    layout that every HIPO reader reads; "lz4+percolumn" makes a fast analysis copy that only
    brevla reads, as it reads every "perbank" and "percolumn" layout and zstd.
    `max_record_bytes` caps a record's uncompressed size; `config` is the user configuration,
    key to value (both str), stored with the file; `tag_names` names tag bits, name -> bit (a
    dict or a list of pairs). Nothing is created before the first `extend` or `close`."""
    path = _path(path, "path")
    return HipoWriter(_brevla.Writer(path, compression, None, max_record_bytes), path,
                      config=config, tag_names=tag_names)


def decorate(source: _Path | HipoFile, dst: _Path, compression: str = DEFAULT_COMPRESSION,
             max_record_bytes: int | None = None, config: Mapping[str, str] | None = None,
             tag_names: _TagNames | None = None) -> HipoWriter:
    """A copy of every event of `source` (a file, a directory or a glob pattern) written to `dst`
    with new banks added: declare them with `new_bank`, then `extend` with their values for the
    source's events in order, every event covered before `close`. The source's banks, schemas,
    tags, record tags, tag names and user configuration are kept (`extend(..., tags=)` replaces the tags;
    `config` and `tag_names` given replace the source's, `{}` for none). A writer given up short
    of the source's events (an error, or dropped before `close`) removes `dst`: a partial copy
    is never left to be taken for the result."""
    if hasattr(source, "chain") and hasattr(source, "files"):
        view = cast("HipoFile", source)
        files = view.files
        if view.conditions or len(files) != 1:
            raise TypeError("decorate copies every event of one source: give a path, directory "
                            "or pattern, not a filtered view or a list of files")
        source = files[0]
    source, dst = _path(source, "source"), _path(dst, "dst")
    writer = _brevla.Writer(dst, compression, source, max_record_bytes)
    chain = _brevla.Chain(source)
    return HipoWriter(writer, dst, source=chain,
                      config=dict(chain.user_config()) if config is None else config,
                      tag_names=chain.tag_names() if tag_names is None else tag_names)


class HipoWriter:
    """A HIPO file being written, from `recreate` or `decorate`. Usable as a context manager,
    which closes the file on leaving."""

    def __init__(self, writer: _brevla.Writer, path: str, config: Mapping[str, str] | None = None,
                 source: _brevla.Chain | None = None, tag_names: _TagNames | None = None) -> None:
        self._writer: _brevla.Writer | None = writer  # None once given up after an error
        self._path = path
        self._banks: dict[str, _Columns] = {}
        self._bank_ids: dict[str, tuple[int, int]] = {}  # name -> (group, item) as declared
        # Every (group, item) in use: the source's banks' and the declared ones'.
        self._ids: set[tuple[int, int]] = (set(dict(source.bank_ids()).values())
                                           if source is not None else set())
        self._source_events = source.num_entries if source is not None else None
        self._events = 0
        self._started = False  # the native writer has created the file and written events
        self._summary: dict[str, int] | None = None
        for key, value in (config or {}).items():
            self.add_config(key, value)
        for name, bit in _tag_name_pairs(tag_names):
            writer.add_tag_name(name, bit)

    # --- lifecycle ---------------------------------------------------------------------------
    def __enter__(self) -> HipoWriter:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc is None:
            self.close()
            return
        # A create writer leaves its file unfinished, without the trailer index, so that every
        # reader warns that it holds only part of what was meant (a batch cut by Ctrl-C, say); a
        # decorate writer short of the source's events is no copy of it, and the native writer
        # removes its output. Before the first events were written no file was made, and none
        # is made or removed: a file already at the path is not ours.
        if self._summary is not None or self._writer is None:
            return
        if self._source_events is not None and self._events == self._source_events:
            try:
                self.close()
            except Exception as error:  # noqa: BLE001 - the first error is the one to report
                _add_note(exc, f"brevla: closing the file also failed: {error}")
            return
        writer, self._writer = self._writer, None
        try:
            held = writer.leave_unfinished()
        except Exception as error:  # noqa: BLE001 - the first error is the one to report
            _add_note(exc, f"brevla: {self.path} was left unfinished, and writing its last "
                           f"records also failed: {error}")
            return
        if self._source_events is not None:
            if not self._started:
                return
            _add_note(exc, f"brevla: the decorated file {self.path} was removed, as it covered "
                           f"{self._events} of the source's {self._source_events} events")
            return
        if not held["bytes"]:
            return  # no file was made
        self._events = held["events"]
        records = held["records"]
        _add_note(exc, f"brevla: {self.path} was left unfinished (no trailer index), holding "
                       f"{held['events']} events in {records} record{'s' * (records != 1)}; "
                       f"readers warn that it is incomplete")

    def close(self) -> dict[str, int]:
        """Finishes the file and returns the native writer's counts: {"events", "records",
        "bytes"}. Idempotent: later calls return the first call's counts."""
        if self._summary is None:
            if self._writer is None:
                raise ValueError("the writer was abandoned after an error and cannot be closed")
            self._summary = self._writer.close()
            self._events = self._summary["events"]
        return dict(self._summary)

    def _native(self) -> _brevla.Writer:
        if self._writer is None:
            raise ValueError("the writer was abandoned after an error")
        return self._writer

    @property
    def closed(self) -> bool:
        return self._summary is not None

    @property
    def path(self) -> str:
        return self._path

    @property
    def num_entries(self) -> int:
        """The events of the file: those of the batches appended so far, and once the file is
        closed or left unfinished by an error, those it holds."""
        return self._events

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._events} events"
        return f"<brevla.HipoWriter {self._path}: {len(self._banks)} new banks, {state}>"

    # --- declarations ------------------------------------------------------------------------
    def new_bank(self, name: str, columns: _BankColumns,
                 group: int | None = None, item: int | None = None) -> tuple[int, int]:
        """Declares a bank, before the first `extend`, and returns its (group, item).

        `columns` is a dict column -> type, a type being a NumPy dtype or its name ("int32",
        "float32"), an array column of N values per row written "float32[3]" or ("float32", 3),
        or a HIPO type letter (B, S, I, L, F, D, optionally "F#3"); or the Awkward type of the
        bank, as an Awkward Array, its `.type`, or a string such as
        "var * {pid: int32, px: float32, xyz: 3 * float32}". `group` (0..65535) and `item`
        (0..255, assigned in order when omitted) identify the bank in the file; two banks may not
        share both. Without `group`, a bank read by `arrays()` keeps the (group, item) of the
        file it came from, and any other takes the next free one from group 40000 on. A bank is
        declared once: declaring it again is a ValueError unless it is the same declaration."""
        if not isinstance(name, str):
            raise TypeError(f"bank names are str, not {type(name).__name__}")
        parsed = _parse_columns(name, columns)
        if name in self._banks:
            first = self._bank_ids[name]
            if list(parsed.items()) == list(self._banks[name].items()) and \
                    group in (None, first[0]) and \
                    item in (None, first[1]):
                return first
            raise ValueError(f"bank {name!r} is declared already, as {first} with columns "
                             f"{self.banks[name]}; a bank is declared once")
        if group is None:
            group, item = _carried_id(name, columns) or self._free_id()
        declared = self._native().add_schema(
            name, [(column, _type_text(dtype, inner)) for column, (dtype, inner) in parsed.items()],
            group=group, item=item)
        self._ids.add(declared)
        self._banks[name] = parsed
        self._bank_ids[name] = declared
        return declared

    def __setitem__(self, name: str, array: ak.Array) -> None:
        """`f[name] = array`: declares the bank from the array's type if it is new, then extends
        the file with it alone."""
        if name not in self._banks:
            self.new_bank(name, array)
        self.extend({name: array})

    def _free_id(self) -> tuple[int, int]:
        for group in range(USER_GROUP, 65536):
            for item in range(1, 256):
                if (group, item) not in self._ids:
                    return group, item
        raise ValueError("no free (group, item) is left for a new bank")

    def add_config(self, key: str, value: str) -> None:
        """Adds one user configuration pair (both str), before the first `extend`."""
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError(f"configuration keys and values are str, not "
                            f"{type(key).__name__} and {type(value).__name__}")
        self._native().add_config(key, value)

    @property
    def banks(self) -> dict[str, dict[str, str]]:
        """The banks declared here, name -> {column: type name}."""
        return {name: {column: _type_name(dtype, inner) for column, (dtype, inner) in cols.items()}
                for name, cols in self._banks.items()}

    # --- events ------------------------------------------------------------------------------
    def extend(self, data: Mapping[str, _BankValues] | ak.Array, tags: ArrayLike | None = None, *,
               fill_missing: float | None = None) -> None:
        """Appends a batch of events.

        `data` maps declared bank names to their values for the batch's events, each either an
        Awkward Array of jagged records (`var * {column: type, ...}`, one list of rows per event;
        a missing event, None, has no rows) or the NumPy pair (offsets, {column: values}) that
        `arrays(library="np")` returns; an Awkward Array with one field per bank, as `arrays()`
        returns, is taken field by field. Every bank given covers the same events. As in files
        written by the other HIPO libraries, an event holds a bank only when it has rows of it
        (so `filter(require=...)` keeps the events with rows); a bank left out of the call has
        none in its events. `tags`, if given, is one unsigned 32-bit tag per event.

        A bank given with rows but without some of its declared columns is refused (ValueError
        naming them), as a value never given would otherwise be written as if it had been
        measured; with `fill_missing`, a number, those columns are written with that value in
        every row (`fill_missing=0` for zeros, -1 for an index that names no row)."""
        if self._summary is not None:
            raise ValueError("the file is closed")
        if isinstance(data, ak.Array) and data.fields and _is_record_of_banks(data):
            data = {field: data[field] for field in data.fields}
        if not isinstance(data, Mapping):
            raise TypeError(f"extend takes a dict bank -> values, not {type(data).__name__}")
        batch = []
        events = None
        first = None
        for name, value in data.items():
            offsets, columns = self._bank_batch(name, value)
            columns = self._completed(name, offsets, columns, fill_missing)
            if events is None:
                events, first = len(offsets) - 1, name
            elif len(offsets) - 1 != events:
                raise ValueError(f"every bank of one extend covers the same events: {first!r} "
                                 f"has {events}, {name!r} has {len(offsets) - 1}")
            batch.append((name, offsets, columns))
        words = None
        if tags is not None:
            tags = _tag_words(tags, "tags")
            if len(tags) != (events or 0):
                raise ValueError(f"tags must have one entry per event ({len(tags)} tags for "
                                 f"{events or 0} events)")
            words = tags.tolist()
        self._native().extend(batch, tags=words, skip_empty=True)
        self._started = True
        self._events += events or 0

    def _completed(self, name: str, offsets: NDArray[np.int64], columns: _Batch,
                   fill: float | None) -> _Batch:
        """`columns` and, for each declared column they lack, `fill` in every row; a ValueError
        naming the columns they lack when no fill is asked for."""
        declared = self._banks[name]
        given = {column for column, _ in columns}
        missing = [column for column in declared if column not in given]
        rows = int(offsets[-1] - offsets[0])
        if not missing or not rows:
            return columns
        if fill is None:
            listed = ", ".join(repr(column) for column in missing)
            raise ValueError(f"bank {name!r}: the batch has no values for its declared "
                             f"column{'s' if len(missing) > 1 else ''} {listed}; give them, or "
                             f"ask for a value in every row: extend(..., fill_missing=0)")
        values = {column: _fill_value(name, column, fill, declared[column][0])
                  for column in missing}
        if all(value == 0 and not np.signbit(value) for value in values.values()):
            # The native writer writes zeros for a column left out, without an array of them.
            return columns
        return columns + [(column, np.full(rows * declared[column][1], values[column],
                                           dtype=declared[column][0])) for column in missing]

    def _bank_batch(self, name: str, value: _BankValues) -> tuple[NDArray[np.int64], _Batch]:
        """(offsets int64 from 0, [(column, flat values)]) for the native writer, over the given
        buffers wherever they are already contiguous."""
        columns = self._banks.get(name)
        if columns is None:
            declared = ", ".join(self._banks) or "none yet"
            raise ValueError(f"unknown bank {name!r}: declare it with new_bank() first "
                             f"(declared: {declared})")
        if isinstance(value, tuple):
            return _numpy_bank(name, value, columns)
        if isinstance(value, (ak.Array, ak.contents.Content)):
            return _awkward_bank(name, value, columns)
        raise TypeError(f"bank {name!r}: expected an Awkward Array of jagged records or "
                        f"(offsets, {{column: values}}), not {type(value).__name__}")


# --- skimming ------------------------------------------------------------------------------------
def skim(file: HipoFile, dst: _Path, compression: str = DEFAULT_COMPRESSION,
         tags: ArrayLike | None = None, tag_names: _TagNames | None = None,
         progress: Callable[[int], object] | _brevla.Progress | None = None,
         banks: str | Iterable[str] | None = None,
         config: Mapping[str, str] | Iterable[tuple[str, str]] | None = None) -> dict[str, int]:
    """Copies the events of `file` (an opened `HipoFile` or a filtered view of one) into a new
    file `dst`, re-compressed with `compression`; see `HipoFile.skim`."""
    chain = file.chain
    names = None
    config = list(file.config.items() if config is None else dict(config).items())
    if tag_names is not None:
        names = _tag_name_pairs(tag_names)
        if tags is None:
            # Naming the bits of the tags as they are: the native copy takes names with tags only.
            tags = file.event_tags()
    if tags is not None:
        tags = np.ascontiguousarray(_tag_words(tags, "tags"))
        # Checked before anything is created: a file already at `dst` stays as it is.
        if len(tags) != len(file):
            raise ValueError(f"tags must have one entry per event ({len(tags)} tags for "
                             f"{len(file)} events)")
    dst = _path(dst, "dst")
    if isinstance(banks, str):
        banks = [banks]
    banks = None if banks is None else list(banks)
    if progress is None or isinstance(progress, _brevla.Progress):
        return chain.skim(dst, compression, tags, names, progress=progress, banks=banks,
                          config=config)
    if not callable(progress):
        raise TypeError("progress is a callable taking the events written so far, or a "
                        "_brevla.Progress")
    return _with_progress(lambda counter: chain.skim(dst, compression, tags, names,
                                                     progress=counter, banks=banks,
                                                     config=config), progress)


def _with_progress(run: Callable[[_brevla.Progress], dict[str, int]],
                   callback: Callable[[int], object]) -> dict[str, int]:
    """Runs `run(counter)` on a worker thread (the native copy releases the interpreter lock)
    and calls `callback(events)` from this thread as the count moves, and once at the end. An
    exception here (Ctrl-C) cancels the copy and waits for the worker before it is raised."""
    counter = _brevla.Progress()
    outcome: dict[str, Any] = {}
    done = threading.Event()
    # The worker starts copying once told to. Thread.start waits for the thread, and Ctrl-C may
    # end that wait with the thread launched or not: told then to leave, a worker that does run
    # never begins a copy that nothing would wait for.
    go = threading.Event()

    def work() -> None:
        go.wait()
        if outcome.get("left"):
            return
        try:
            outcome["result"] = run(counter)
        except BaseException as error:  # noqa: BLE001 - handed back to the calling thread
            outcome["error"] = error
        finally:
            done.set()

    worker = threading.Thread(target=work, name="brevla-skim", daemon=True)
    last = None
    try:
        worker.start()
        go.set()
        # An event, not Thread.join: a join that Ctrl-C interrupts may not wait again.
        while not done.wait(PROGRESS_INTERVAL):
            if counter.events != last:
                last = counter.events
                callback(last)
    except BaseException:
        # Ctrl-C here, or an error of the callback: the copy stops at its next record and
        # removes its output before this raises, so that nothing writes `dst` afterwards.
        copying = go.is_set()
        if copying:
            counter.cancel()
        else:
            outcome["left"] = True
        go.set()  # again: a set cut short by Ctrl-C may not have woken the worker
        if copying:
            _wait_through_interrupts(done)
            worker.join()
        raise
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    if counter.events != last:
        callback(counter.events)
    return outcome["result"]


def _wait_through_interrupts(done: threading.Event) -> None:
    while True:
        try:
            done.wait()
            return
        except KeyboardInterrupt:
            continue


# --- column types --------------------------------------------------------------------------------
def _parse_columns(bank: str, columns: _BankColumns) -> _Columns:
    """{column: (dtype, inner)} from a dict of types or an Awkward type."""
    if isinstance(columns, Mapping):
        return {_column_name(bank, column): _parse_type(bank, column, declared)
                for column, declared in columns.items()}
    kind = _awkward_type(columns)
    if kind is None:
        raise TypeError(f"bank {bank!r}: columns are a dict column -> type or an Awkward type, "
                        f"not {type(columns).__name__}")
    while isinstance(kind, (ak.types.ArrayType, ak.types.ListType, ak.types.RegularType,
                            ak.types.OptionType)):
        kind = kind.content
    if not isinstance(kind, ak.types.RecordType) or kind.is_tuple:
        raise TypeError(f"bank {bank!r}: the Awkward type must be a list of records with named "
                        f"fields (var * {{px: float32, ...}}), not {columns}")
    return {field: _parse_type(bank, field, content)
            for field, content in zip(kind.fields, kind.contents)}


def _awkward_type(value: object) -> ak.types.Type | None:
    if isinstance(value, ak.Array):
        return value.type
    if isinstance(value, ak.types.Type):
        return value
    if isinstance(value, ak.types.ArrayType):
        return value
    if isinstance(value, str):
        try:
            return ak.types.from_datashape(value, highlevel=False)
        except Exception as error:  # noqa: BLE001 - Awkward's parser raises several kinds
            raise ValueError(f"cannot read the Awkward type {value!r}: {error}") from None
    return None


def _column_name(bank: str, column: object) -> str:
    if not isinstance(column, str):
        raise TypeError(f"bank {bank!r}: column names are str, not {type(column).__name__}")
    return column


def _parse_type(bank: str, column: str, declared: _ColumnType) -> tuple[np.dtype[Any], int]:
    """(dtype, inner length) of one column type."""
    where = f"bank {bank!r} column {column!r}"
    if isinstance(declared, ak.types.RegularType):
        dtype, inner = _parse_type(bank, column, declared.content)
        if inner != 1:
            raise TypeError(f"{where}: nested array types cannot be stored")
        return dtype, declared.size
    if isinstance(declared, ak.types.NumpyType):
        return _element(where, declared.primitive), 1
    if isinstance(declared, ak.types.Type):
        raise TypeError(f"{where}: {declared} cannot be stored; a column holds numbers or a fixed "
                        f"number of them per row (3 * float32)")
    if isinstance(declared, tuple) and len(declared) == 2:
        dtype, inner = _parse_type(bank, column, declared[0])
        count = declared[1]
        if inner != 1 or isinstance(count, bool) or not isinstance(count, (int, np.integer)) \
                or count < 1:
            raise ValueError(f"{where}: (dtype, N) needs one dtype and a positive N, not {declared!r}")
        return dtype, int(count)
    if isinstance(declared, str):
        text = declared.strip()
        letter, _, count = text.partition("#")
        if letter.strip() in _DTYPES:
            return _DTYPES[letter.strip()], _count(where, count.strip() or "1", declared)
        if text.endswith("]") and "[" in text:
            element, _, count = text[:-1].partition("[")
            return _element(where, element.strip()), _count(where, count.strip(), declared)
        if "*" in text:
            return _parse_type(bank, column, _awkward_type(text))
        return _element(where, text), 1
    try:
        dtype = np.dtype(declared)
    except TypeError:
        raise TypeError(f"{where}: {declared!r} is not a column type") from None
    if dtype.subdtype is not None:
        base, shape = dtype.subdtype
        if len(shape) != 1:
            raise TypeError(f"{where}: only one array dimension can be stored, not {shape}")
        return _element(where, base), shape[0]
    return _element(where, dtype), 1


def _element(where: str, name: DTypeLike) -> np.dtype[Any]:
    try:
        dtype = np.dtype(name)
    except TypeError:
        raise TypeError(f"{where}: {name!r} is not a column type") from None
    if dtype not in _LETTERS:
        raise TypeError(f"{where}: HIPO columns hold int8, int16, int32, int64, float32 or "
                        f"float64, not {dtype}")
    return dtype


def _count(where: str, text: str, declared: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise ValueError(f"{where}: array length in {declared!r} must be a positive integer")
    return int(text)


def _type_text(dtype: np.dtype[Any], inner: int) -> str:
    letter = _LETTERS[dtype]
    return letter if inner == 1 else f"{letter}#{inner}"


def _type_name(dtype: np.dtype[Any], inner: int) -> str:
    return dtype.name if inner == 1 else f"{dtype.name}[{inner}]"


# --- batches -------------------------------------------------------------------------------------
def _numpy_bank(name: str, value: tuple[ArrayLike, Mapping[str, ArrayLike]],
                columns: _Columns) -> tuple[NDArray[np.int64], _Batch]:
    if len(value) != 2 or not isinstance(value[1], Mapping):
        raise TypeError(f"bank {name!r}: expected (offsets, {{column: values}})")
    offsets, given = value
    offsets = _offsets(name, np.asarray(offsets))
    start, stop = int(offsets[0]), int(offsets[-1])
    out = []
    for column, values in given.items():
        dtype, inner = _declared(name, columns, column)
        values = np.asarray(values)
        if values.ndim == 2 and values.shape[1] == inner and inner != 1:
            values = values.reshape(-1)
        if values.ndim != 1:
            raise ValueError(f"bank {name!r} column {column!r}: expected values shaped (rows,)"
                             f"{'' if inner == 1 else f' or (rows, {inner})'}, not "
                             f"{values.shape}")
        out.append((column, _values(name, column, values, dtype, inner, start, stop)))
    return offsets - start if start else offsets, out


def _awkward_bank(name: str, array: ak.Array, columns: _Columns
                  ) -> tuple[NDArray[np.int64], _Batch]:
    layout = ak.to_layout(array)
    parts = _list_parts(layout)
    if parts is None:
        # Awkward's own packing puts lazily selected rows or events in place; done once.
        layout = ak.to_layout(ak.to_packed(ak.fill_none(array, [], axis=0)
                                           if layout.is_option else array))
        parts = _list_parts(layout)
    if parts is None:
        raise TypeError(f"bank {name!r}: expected a jagged array of records "
                        f"(var * {{column: type, ...}}), not {ak.Array(layout).type}")
    offsets, records = parts
    unknown = [field for field in records.fields if field not in columns]
    if unknown:
        raise ValueError(f"bank {name!r} has no column {unknown[0]!r} (columns: "
                         f"{', '.join(columns)})")
    start, stop = int(offsets[0]), int(offsets[-1])
    out = []
    for field, content in zip(records.fields, records.contents):
        dtype, inner = columns[field]
        values = _field_values(name, field, content, inner, stop)
        out.append((field, _values(name, field, values, dtype, inner, start, stop)))
    return offsets - start if start else offsets, out


def _list_parts(layout: ak.contents.Content
                ) -> tuple[NDArray[np.int64], ak.contents.RecordArray] | None:
    """(int64 offsets, RecordArray) of a list-of-records layout whose rows lie in place, or None
    when Awkward must pack it first."""
    if isinstance(layout, ak.contents.ListOffsetArray):
        offsets = np.asarray(layout.offsets.data)
    elif isinstance(layout, ak.contents.ListArray):
        starts, stops = np.asarray(layout.starts.data), np.asarray(layout.stops.data)
        if len(starts) and not np.array_equal(starts[1:], stops[:-1]):
            return None
        offsets = np.concatenate([starts[:1] if len(starts) else [0], stops])
    elif isinstance(layout, ak.contents.RegularArray):
        offsets = np.arange(layout.length + 1, dtype=np.int64) * layout.size
    else:
        return None
    content = layout.content
    if not isinstance(content, ak.contents.RecordArray) or content.is_tuple:
        return None
    if any(not _field_in_place(c) for c in content.contents):
        return None
    return offsets.astype(np.int64, copy=False), content


def _field_in_place(content: ak.contents.Content) -> bool:
    if isinstance(content, ak.contents.RegularArray):
        content = content.content
    return isinstance(content, ak.contents.NumpyArray)


def _field_values(bank: str, column: str, content: ak.contents.Content, inner: int,
                  rows: int) -> NDArray[Any]:
    """The flat values of one field, inner values per row, for rows 0..rows."""
    size = 1
    if isinstance(content, ak.contents.RegularArray):
        size = content.size
        content = content.content
    data = np.asarray(content.data)
    if data.ndim > 1:
        size *= int(np.prod(data.shape[1:]))
        data = np.ascontiguousarray(data).reshape(-1)
    if size != inner:
        given = "one value" if size == 1 else f"{size} values"
        raise ValueError(f"bank {bank!r} column {column!r}: {given} per row for a column of "
                         f"{inner}")
    return data[:rows * inner]


def _fill_value(bank: str, column: str, fill: object, dtype: np.dtype[Any]) -> np.generic:
    """`fill` as a value of `dtype`: an integer column takes the integers it holds, a float
    column any number (rounded to float32 in a float32 column)."""
    if isinstance(fill, (bool, np.bool_)) or not isinstance(fill, (int, float, np.number)):
        raise TypeError(f"fill_missing is a number, not {type(fill).__name__}")
    if dtype.kind == "f":
        return dtype.type(fill)
    whole = isinstance(fill, (int, np.integer)) or float(fill).is_integer()
    if not (whole and np.iinfo(dtype).min <= fill <= np.iinfo(dtype).max):
        raise ValueError(f"bank {bank!r} column {column!r} is {dtype}, which cannot hold "
                         f"fill_missing={fill!r}")
    return dtype.type(int(fill))


def _declared(bank: str, columns: _Columns, column: str) -> tuple[np.dtype[Any], int]:
    if column not in columns:
        raise ValueError(f"bank {bank!r} has no column {column!r} (columns: "
                         f"{', '.join(columns)})")
    return columns[column]


def _values(bank: str, column: str, values: NDArray[Any], dtype: np.dtype[Any], inner: int,
            start: int, stop: int) -> NDArray[Any]:
    """Values of rows start..stop, contiguous, of the declared dtype."""
    if values.dtype != dtype:
        raise TypeError(f"bank {bank!r} column {column!r} is {_type_name(dtype, inner)}, given "
                        f"{values.dtype}; convert first (ak.values_astype(array, "
                        f"np.{dtype.name}) or values.astype(np.{dtype.name}))")
    if len(values) < stop * inner:
        raise ValueError(f"bank {bank!r} column {column!r}: {len(values) // inner} rows of values "
                         f"but the offsets reach row {stop}")
    # A view; copied only when strided, as the native writer reads contiguous buffers.
    return np.ascontiguousarray(values[start * inner:stop * inner])


def _offsets(bank: str, offsets: NDArray[Any]) -> NDArray[np.int64]:
    if offsets.ndim != 1 or offsets.dtype.kind not in "iu":
        raise TypeError(f"bank {bank!r}: offsets are a 1-D integer array")
    if len(offsets) == 0:
        raise ValueError(f"bank {bank!r}: offsets must be non-empty (one more than the events)")
    offsets = offsets.astype(np.int64, copy=False)
    if offsets[0] < 0 or np.any(offsets[1:] < offsets[:-1]):
        raise ValueError(f"bank {bank!r}: offsets must be non-negative and non-decreasing")
    return offsets


def _is_record_of_banks(array: ak.Array) -> bool:
    """An array shaped as `arrays()` returns: one field per bank, each a list per event."""
    layout = ak.to_layout(array)
    return isinstance(layout, ak.contents.RecordArray) and not layout.is_tuple


def _tag_name_pairs(tag_names: _TagNames | None) -> list[tuple[str, int]]:
    """[(name, bit)] of a dict name -> bit or a list of (name, bit) pairs; bits are 0..31."""
    if tag_names is None:
        return []
    items = tag_names.items() if isinstance(tag_names, Mapping) else tag_names
    pairs = []
    for entry in items:
        if not isinstance(entry, (tuple, list)) or len(entry) != 2:
            raise TypeError("tag_names is a dict name -> bit or a list of (name, bit) pairs")
        name, bit = entry
        if isinstance(bit, bool) or not isinstance(bit, (int, np.integer)) or not 0 <= bit < 32:
            raise ValueError(f"tag bit of {name!r} must be 0..31, not {bit!r}")
        pairs.append((name, int(bit)))
    return pairs


def _carried_id(bank: str, columns: object) -> tuple[int, int] | None:
    """The (group, item) an Awkward array read by `arrays()` carries for `bank`, or None."""
    if not isinstance(columns, ak.Array):
        return None
    found = columns.attrs.get(BANK_IDS, {}).get(bank)
    return None if found is None else tuple(found)


def _tag_words(tags: ArrayLike, what: str) -> NDArray[np.uint32]:
    tags = np.asarray(tags)
    if tags.ndim != 1 or (len(tags) and tags.dtype.kind not in "iu"):
        raise TypeError(f"{what} is a 1-D array of integers, one per event")
    if len(tags) and (tags.min() < 0 or tags.max() > 0xFFFFFFFF):
        raise ValueError(f"{what} are unsigned 32-bit words (0..4294967295)")
    return tags.astype(np.uint32, copy=False)


def _path(value: object, what: str) -> str:
    if isinstance(value, (str, bytes, os.PathLike)):
        return os.fsdecode(value)
    raise TypeError(f"{what} is a path (str or os.PathLike), not {type(value).__name__}")


def _add_note(exc: BaseException, note: str) -> None:
    if hasattr(exc, "add_note"):
        exc.add_note(note)
    else:
        # Python 3.10 has no add_note: do what it does on 3.11 (PEP 678), so that whatever reads
        # `__notes__` (the exceptiongroup backport's tracebacks, a caller) finds the note.
        exc.__notes__ = [*getattr(exc, "__notes__", []), note]  # type: ignore[attr-defined]

"""Events as one Awkward record array: a field per bank (REC::Particle as `REC_Particle`), each a
list per event of the bank's rows, and under the rows of a link's target the rows that point at
them (`events.REC_Particle.Calorimeter`, `var * var * {...}`), under the pointing rows the row
they point at, or None (`events.REC_Calorimeter.particle`, `var * ?{...}`).

One `Layout` describes the array as an Awkward form whose buffers are named after what fills
them: a bank's row offsets, a column's values, a link's index arrays. The eager, lazy and Dask
paths all build the array with `ak.from_buffers` from that form and a `Columns` cache, which
reads columns natively (several at once when it can) and links rows with the native
`link_rows`; a lazy array hands `ak.from_buffers` a function per buffer, so that a column is
read when a computation first touches it. A linked bank's rows are its own column buffers seen
through an index array (an IndexedOptionArray's, -1 for None, in the reverse direction):
linking copies no column."""
from __future__ import annotations

import dataclasses
import re
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import awkward as ak
import numpy as np

from . import _extras, _physics
from ._links import Link, linked_rows, resolve, target_index

if TYPE_CHECKING:
    from .reading import HipoFile, Source

EVENT = "brevla.Event"


def field_name(bank):
    """The field of a bank: its name with each run of other characters than letters, digits and
    _ made one _ ("REC::Particle" -> "REC_Particle")."""
    return re.sub(r"\W+", "_", bank)


class _Banks:
    """Bank names as fields: events["REC::Particle"] is events.REC_Particle."""

    def __getitem__(self, where):
        if isinstance(where, str) and where not in self.fields and \
                field_name(where) in self.fields:
            where = field_name(where)
        return super().__getitem__(where)


class EventArray(_Banks, ak.Array):
    """Events, one record each."""

    @property
    def metadata(self):
        """Where the events come from, as coffea's NanoEvents say it: "dataset" (of a
        fileset's datasets), "filename" (None for events of several files), "entrystart" and
        "entrystop" (the range of the file's or chain's entries), and the dataset's metadata."""
        return (self.attrs or {}).get("metadata")


class EventRecord(_Banks, ak.Record):
    """One event."""


class _Behavior(dict):
    """The behaviours of brevla's events, pickled as a reference to this module's own: `vector`'s
    behaviours hold functions that pickle cannot name, and every array of events carries them,
    a float column too. An array pickled in one process unpickles in another with them."""

    def __reduce__(self):
        return _behavior, ()


def _behavior():
    return BEHAVIOR


BEHAVIOR = _Behavior(_physics.behavior)
BEHAVIOR[EVENT] = EventRecord
BEHAVIOR["*", EVENT] = EventArray


@dataclasses.dataclass(frozen=True)
class Layout:
    """The banks of an events array, each with its columns as (name, dtype, inner length), and
    the links that join them."""
    banks: tuple
    links: tuple

    @classmethod
    def of(cls, typenames, banks, links):
        """The layout of `banks` (names, in order) with the `links` that join two of them, from
        a chain's typenames ("bank/column" -> "float32" or "float32[3]")."""
        columns = {bank: {} for bank in banks}
        for key, type_name in typenames.items():
            bank, _, column = key.rpartition("/")
            if bank in columns:
                dtype, _, inner = type_name.partition("[")
                columns[bank][column] = (dtype, int(inner.rstrip("]") or 1))
        fields = {}
        for bank in banks:
            fields.setdefault(field_name(bank), []).append(bank)
        clashes = [names for names in fields.values() if len(names) > 1]
        if clashes:
            raise ValueError(f"banks {' and '.join(clashes[0])} would share the field "
                             f"{field_name(clashes[0][0])!r}; ask for one of them")
        kept = resolve(links, {bank: {column: dtype for column, (dtype, _) in cols.items()}
                               for bank, cols in columns.items()})
        return cls(tuple((bank, tuple((column, dtype, inner)
                                      for column, (dtype, inner) in columns[bank].items()))
                         for bank in banks), tuple(kept))

    def columns(self, bank):
        return dict(self.banks)[bank]

    def narrowest(self, bank):
        """The column whose values take the fewest bytes: read for a bank's rows alone."""
        return min(self.columns(bank), key=lambda c: np.dtype(c[1]).itemsize * c[2])[0]

    def dtype(self, bank, column):
        return next(np.dtype(dtype) for name, dtype, _ in self.columns(bank) if name == column)

    # --- the form ----------------------------------------------------------------------------
    def form(self):
        """The events' form: every bank, its columns and its links."""
        return ak.forms.RecordForm([self._bank_form(bank) for bank, _ in self.banks],
                                   [field_name(bank) for bank, _ in self.banks],
                                   parameters={"__record__": EVENT})

    def _rows_form(self, bank, extra=(), names=()):
        columns = self.columns(bank)
        contents = [_column_form(bank, column, dtype, inner) for column, dtype, inner in columns]
        parameters = {"__record__": _physics.PARTICLE} if _physics.is_particle_bank(
            {column: dtype for column, dtype, _ in columns}) else None
        return ak.forms.RecordForm(contents + list(extra),
                                   [column for column, _, _ in columns] + list(names),
                                   parameters=parameters)

    def _bank_form(self, bank):
        extra, names = [], []
        for i, link in enumerate(self.links):
            # Rows of a link's bank under its target's rows, and under each row of the link's
            # bank the target row it names, or None.
            if link.target == bank:
                extra.append(ak.forms.ListOffsetForm("i64", ak.forms.IndexedForm(
                    "i64", self._rows_form(link.bank), form_key=f"linked:{i}"),
                    form_key=f"links:{i}"))
                names.append(link.name)
            if link.bank == bank:
                extra.append(ak.forms.IndexedOptionForm(
                    "i64", self._rows_form(link.target), form_key=f"target:{i}"))
                names.append(link.reverse)
        return ak.forms.ListOffsetForm("i64", self._rows_form(bank, extra, names),
                                       form_key=f"rows:{bank}")

    # --- what a form needs -------------------------------------------------------------------
    def needs(self, form):
        """{bank: [columns]}: the columns to read to fill `form` (the whole form or a projection
        of it), in the layout's order. A bank whose rows are needed without any of its columns
        is read through its narrowest column."""
        keys = _form_keys(form)
        wanted = {}
        rows = set()
        for key in keys:
            kind, _, what = key.partition(":")
            if kind == "col":
                bank, _, column = what.rpartition("/")
                wanted.setdefault(bank, set()).add(column)
            elif kind == "rows":
                rows.add(what)
            elif kind in ("links", "target"):
                link = self.links[int(what)]
                wanted.setdefault(link.bank, set()).add(link.index)
                rows.add(link.target)
        out = {}
        for bank, columns in self.banks:
            if bank in wanted:
                out[bank] = [column for column, _, _ in columns if column in wanted[bank]]
            elif bank in rows:
                out[bank] = [self.narrowest(bank)]
        return out


def _column_form(bank, column, dtype, inner):
    values = ak.forms.NumpyForm(ak.types.numpytype.dtype_to_primitive(np.dtype(dtype)),
                                form_key=f"col:{bank}/{column}")
    return values if inner == 1 else ak.forms.RegularForm(values, inner)


def _form_keys(form):
    """Every form key of `form`."""
    keys = set()
    stack = [form]
    while stack:
        node = stack.pop()
        if node.form_key is not None:
            keys.add(node.form_key)
        if isinstance(node, ak.forms.RecordForm):
            stack.extend(node.contents)
        elif hasattr(node, "content"):
            stack.append(node.content)
    return keys


class Columns:
    """The buffers of one range of events, read and linked on first use and kept.

    `read({bank: [columns]})` returns {bank: (offsets, {column: values})}, values flat; it reads
    a bank the files lack as having no rows. Index arrays are built with `threads` (0: the
    process-wide pool). With `warn`, rows that link to nothing are warned of (`LinkWarning`);
    they are counted in `unlinked` either way."""

    def __init__(self, layout, read, threads=0, warn=True):
        self._layout = layout
        self._read = read
        self._threads = threads
        self._warn = warn
        self._offsets = {}
        self._values = {}
        # (link number, "forward") -> (offsets, rows); (link number, "reverse") -> (index,)
        self._linked = {}
        self.unlinked = 0  # rows, over the links built, that link to nothing

    def prefetch(self, needs):
        """Reads every column of `needs` not read yet, in one native read."""
        missing = {bank: [c for c in columns if (bank, c) not in self._values]
                   for bank, columns in needs.items()}
        missing = {bank: columns for bank, columns in missing.items()
                   if columns or bank not in self._offsets}
        if not missing:
            return
        for bank, (offsets, values) in self._read(missing).items():
            self._offsets.setdefault(bank, offsets)
            for column, array in values.items():
                self._values[bank, column] = array

    @property
    def read_keys(self):
        """The "bank/column" keys read so far."""
        return [f"{bank}/{column}" for bank, column in self._values]

    @property
    def nbytes(self):
        """Bytes of the buffers read and built so far."""
        arrays = [*self._offsets.values(), *self._values.values()]
        arrays += [array for pair in self._linked.values() for array in pair]
        return sum(array.nbytes for array in arrays)

    def offsets(self, bank):
        if bank not in self._offsets:
            self.prefetch({bank: [self._layout.narrowest(bank)]})
        return self._offsets[bank]

    def values(self, bank, column):
        if (bank, column) not in self._values:
            self.prefetch({bank: [column]})
        return self._values[bank, column]

    def linked(self, number, direction):
        """The index arrays of link `number` in one direction, built once: forward (offsets,
        rows), the rows naming each target row; reverse (index,), each row's target row or -1.
        The first direction built counts and warns of the rows that link to nothing."""
        if (number, direction) not in self._linked:
            link = self._layout.links[number]
            first = not any(key[0] == number for key in self._linked)
            out = linked_rows(link, self.offsets(link.bank), self.values(link.bank, link.index),
                              self.offsets(link.target), forward=direction == "forward",
                              reverse=direction == "reverse", threads=self._threads,
                              warn=first and self._warn)
            if first:
                self.unlinked += out[4]
            self._linked[number, direction] = out[:2] if direction == "forward" else \
                (target_index(*out[2:4]),)
        return self._linked[number, direction]

    def buffer(self, key):
        """The buffer `ak.from_buffers` asks for by its key, "<form key>-<attribute>"."""
        node, _, attribute = key.rpartition("-")
        kind, _, what = node.partition(":")
        if kind == "col":
            bank, _, column = what.rpartition("/")
            return self.values(bank, column)
        if kind == "rows":
            return self.offsets(what)
        if kind == "target":
            return self.linked(int(what), "reverse")[0]
        offsets, rows = self.linked(int(what), "forward")
        return offsets if attribute == "offsets" else rows


class _Buffers:
    """The container `ak.from_buffers` reads: buffers at once, or functions that make them."""

    def __init__(self, columns, lazy):
        self._columns = columns
        self._lazy = lazy

    def __getitem__(self, key):
        if self._lazy:
            return lambda: self._columns.buffer(key)
        return self._columns.buffer(key)


def build(layout, form, events, columns, lazy=False):
    """The events array of `form` (the layout's form, or a projection of it) over `events`
    events, its buffers from `columns`: read now, or when first touched with `lazy`."""
    if not lazy:
        columns.prefetch(layout.needs(form))
    return ak.from_buffers(form, events, _Buffers(columns, lazy), behavior=BEHAVIOR)


# --- the public entry -----------------------------------------------------------------------
def events(source: Source | HipoFile | Mapping[str, Any],
           banks: str | Iterable[str] | None = None, *, links: Iterable[Link] | None = None,
           entry_start: int | None = None, entry_stop: int | None = None, lazy: bool = True,
           dask: bool = False,
           step_size: int | str = "100 MB", steps_per_file: int | None = None,
           threads: int | None = None, report: bool = False,
           allow_read_errors_with_report: bool = False,
           storage_options: dict[str, Any] | None = None) -> Any:
    """The events of `source` as one Awkward record array, a record per event with a field per
    bank: `events.REC_Particle` (or `events["REC::Particle"]`) is `var * {pid, px, ...}`, a list
    of the bank's rows per event.

    Linked rows are nested: with the CLAS12 table, `events.REC_Particle.Calorimeter` is
    `var * var * {energy, layer, ...}`, the calorimeter rows of each particle, and
    `events.REC_Calorimeter.particle` the particle of each calorimeter row, `var * ?{pid, ...}`:
    None for a row whose pindex is negative or past its event's particles (`ak.is_none` finds
    them; they are counted in a `LinkWarning`). `links` is the table to use, by default
    `brevla.links()`; to add links, give `[*brevla.links(), brevla.Link(...)]`. A link whose two
    banks are not both read is left out. Rows of a bank with pid, px, py and pz are particles:
    `p4` (a `vector` Momentum4D with the mass of the pid), `p`, `theta`, `phi`, `pt`,
    `pdg_mass`.

    `source` is what `brevla.open` takes (with its `storage_options` for URLs), or a `HipoFile`
    (a filtered view too); `banks` the bank names to show (default: all); `entry_start` and
    `entry_stop` count as a slice counts.

    With `lazy` (the default) nothing is read until a computation touches it, and then only the
    columns it touches (an Awkward virtual array; a bank's row counts needed before any of its
    columns come with its narrowest column); `lazy=False` reads every column of the banks at
    once, the fastest when most of them are used, above all in the standard layout, where each
    read decompresses whole records. The array's `metadata` says where its events come from
    ("dataset", "filename", "entrystart", "entrystop", as coffea's NanoEvents).

    With `dask=True` the result is a `dask_awkward.Array` of the same form, partitioned as
    `brevla.dask` partitions (`step_size`, `steps_per_file`, never across two files), whose
    tasks read only the columns a graph needs; `source` may then be a fileset as `brevla.dask`
    takes it (a dict of datasets gives a dict of arrays). `report=True` also gives the per-task
    report of `brevla.dask`, with the count of rows that linked to nothing ("unlinked"), which
    the tasks do not warn of (a warning per partition, on the workers);
    `allow_read_errors_with_report=True` gives its report of failed partitions. Eagerly, that
    option opens each file alone and gives (events, failures): the files that do not open are
    left out, each a `Failure`. `threads` reads and links (0: the process-wide pool, the default
    for one process; 1: the calling thread, the default of Dask tasks)."""
    from ._links import links as shipped_links
    from .reading import HipoFile, checked_source, missing_key, open_chain

    def layout_of(chain, bank=None):
        chosen = bank if banks is None else banks
        names = chain.keys() if chosen is None else [chosen] if isinstance(chosen, str) else \
            list(chosen)
        for name in names:
            if name not in chain:
                raise missing_key("bank", name, chain.keys(), chain.files)
        return Layout.of(chain.typenames(), names,
                         shipped_links() if links is None else tuple(links))

    if dask:
        _extras.require("dask", "brevla.events(..., dask=True)")
        from ._events_dask import dask_events
        from ._plan import Options, Planner, per_dataset
        options = Options(step_size, steps_per_file, entry_start, entry_stop,
                          1 if threads is None else threads, report,
                          allow_read_errors_with_report, storage_options)

        def graph(files):
            planner = Planner(files, "brevla.events", options)
            return dask_events(planner, layout_of(planner.file.chain, planner.bank))

        return per_dataset(source, "brevla.events", graph)
    if report:
        raise TypeError("report=True goes with dask=True")
    if allow_read_errors_with_report:
        from ._dataset import opened
        good, failures = opened(source, "brevla.events", storage_options)
        return events(good, banks, links=links, entry_start=entry_start, entry_stop=entry_stop,
                      lazy=lazy, threads=threads), failures
    file = source if isinstance(source, HipoFile) else \
        HipoFile(open_chain(checked_source(source, "brevla.events"), storage_options))
    layout = layout_of(file.chain)
    threads = 0 if threads is None else threads
    start, stop, _ = slice(entry_start, entry_stop).indices(len(file))

    def read(selection):
        expressions = [f"{bank}/{column}" for bank, columns in selection.items()
                       for column in columns]
        read_banks = file.arrays(expressions, entry_start=start, entry_stop=stop, library="np",
                                 threads=threads)
        return {bank: (offsets, {column: values.reshape(-1) for column, values in cols.items()})
                for bank, (offsets, cols) in read_banks.items()}

    built = build(layout, layout.form(), max(stop - start, 0), Columns(layout, read, threads),
                  lazy=lazy)
    files = file.files
    return ak.Array(built, attrs={"metadata": {
        "dataset": None, "filename": files[0] if len(files) == 1 else None,
        "entrystart": start, "entrystop": max(start, stop)}})


def iterate_events(source: Source | HipoFile | Mapping[str, Any],
                   banks: str | Iterable[str] | None = None, *,
                   links: Iterable[Link] | None = None, step_size: int | str = "100 MB",
                   steps_per_file: int | None = None, entry_start: int | None = None,
                   entry_stop: int | None = None, lazy: bool = True, threads: int | None = None,
                   storage_options: dict[str, Any] | None = None) -> Iterator[EventArray]:
    """`events` in chunks, each within one file, cut as `brevla.dask` cuts its partitions
    (`step_size`, `steps_per_file`, a fileset's steps): the eager loop over linked events.
    Each chunk's `metadata` names its dataset (of a fileset's datasets, given one at a time),
    its file and its range of that file's entries."""
    from ._plan import Options, Planner, one_fileset
    from .reading import HipoFile, open_chain

    options = Options(step_size, steps_per_file, entry_start, entry_stop, 0, False, False,
                      storage_options)
    planner = Planner(one_fileset(source, "brevla.iterate_events"), "brevla.iterate_events",
                      options)
    chain = planner.file.chain
    selection = [(bank, chain.columns(bank)) for bank in
                 (chain.keys() if banks is None else [banks] if isinstance(banks, str) else banks)
                 if bank in chain]
    path, file = None, None  # the file of the last chunk, open for the next ones
    for part in planner.parts(selection):
        if file is None or path != part.path:
            path, file = part.path, HipoFile(open_chain([part.path], storage_options))
        chunk = events(file, banks if banks is not None else planner.bank, links=links,
                       entry_start=part.start, entry_stop=part.stop, lazy=lazy,
                       threads=threads)
        yield ak.Array(chunk, attrs={"metadata": {
            **planner.described(), "filename": part.path, "entrystart": part.start,
            "entrystop": part.stop}})

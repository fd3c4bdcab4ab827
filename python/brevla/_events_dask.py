"""`brevla.events(..., dask=True)`: the events array as a `dask_awkward.Array`, partitioned as
`brevla.dask` partitions. Each task opens its partition's file alone and builds its part of the
array as the eager path does, from the columns that dask-awkward's projection finds the graph
needs: a link is built in a task only when the graph touches it, from its index column and the
two banks' row offsets."""
import os
import socket

import awkward as ak
import numpy as np
from dask.base import tokenize
from dask_awkward.lib.io.columnar import ColumnProjectionMixin
from dask_awkward.lib.io.io import from_map
from dask_awkward.lib.unproject_layout import unproject_layout
from dask_awkward.lib.utils import (METADATA_ATTRIBUTES, buffer_keys_required_to_compute_shapes,
                                    parse_buffer_key)

import _brevla

from ._events import BEHAVIOR, Columns, build, field_name
from ._dask import _Part, _partitions, _share, _stamps, _thread_read_bytes
from .reading import global_range


def _primitive(form):
    """The element type of a column's form (values, or a regular array of them), else None."""
    if isinstance(form, ak.forms.RegularForm):
        form = form.content
    return form.primitive if isinstance(form, ak.forms.NumpyForm) else None


def _split_path(form, name):
    """The fields of a dotted path; a column name may hold a dot, so the form's fields decide
    where the path splits."""
    fields = []
    while name:
        while not form.is_record:
            form = form.content
        field = max((f for f in form.fields if name == f or name.startswith(f + ".")), key=len)
        fields.append(field)
        form, name = form.content(field), name[len(field) + 1:]
    return tuple(fields)


def dask_events(file, layout, entry_start, entry_stop, step_size, threads, report):
    """The lazy events of `file` (a `HipoFile`, filtered or not) laid out as `layout`; see
    `brevla.events`."""
    chain = file.chain
    first, last = global_range(file, entry_start, entry_stop)
    files = [os.path.abspath(path) for path in chain.files]
    # Columns a graph leaves unread are not known yet: a byte step counts every column's share.
    share = _share(chain, [(bank, [column for column, _, _ in columns])
                           for bank, columns in layout.banks])
    inputs = [_Part(files[f], start, stop)
              for f, start, stop in _partitions(chain, step_size, first, last, share)] or [None]
    conditions = file.conditions
    if conditions:
        divisions = (None,) * (len(inputs) + 1)
    else:
        divisions = tuple(np.cumsum([0] + [part.stop - part.start if part else 0
                                           for part in inputs]).tolist())
    reader = _EventsPartition(layout, layout.form(), threads=threads, report=report,
                              conditions=conditions)
    return from_map(reader, inputs, label="brevla-events",
                    token=tokenize(_stamps(files), inputs, layout, threads, report, conditions),
                    divisions=divisions)


class _EventsPartition(ColumnProjectionMixin):
    """The task of a partition, and the form dask-awkward projects. `form` is what this reader
    builds; `original_form`, once projected, the form it must still present."""

    def __init__(self, layout, form, original_form=None, threads=1, report=False,
                 conditions=None):
        self.layout = layout
        self.form = form
        self.original_form = original_form
        self.threads = threads
        self.report = report
        self.conditions = conditions
        self.behavior = BEHAVIOR
        self.attrs = None

    @property
    def use_optimization(self):
        return True

    @property
    def return_report(self):
        return self.report

    def necessary_columns(self, report, state):
        """The fields whose buffers the graph touched, as dask-awkward finds them, except where
        only a list's offsets were touched: dask-awkward would then read a column of the deepest
        record below the list, here a linked bank's; this reader gives a bank's offsets with any
        of its own columns, and a link's lists from the link's index column, so the nearest
        record's narrowest column serves, or none when one of its columns is read anyway."""
        forms, paths = state["form_key_to_form"], state["form_key_to_path"]
        touched = {*report.data_touched, *buffer_keys_required_to_compute_shapes(
            parse_buffer_key, report.shape_touched, state["form_key_to_parent_form_key"],
            state["form_key_to_buffer_keys"])}
        needed, lists = set(), set()
        for buffer_key in touched:
            form_key, attribute = parse_buffer_key(buffer_key)
            if attribute in METADATA_ATTRIBUTES:
                lists.add(form_key)
            else:
                needed.add(paths[form_key])
        # A link is built from its index column: the graph needs it wherever it uses the link.
        index_paths = {}
        for link in self.layout.links:
            index = (field_name(link.bank), link.index)
            index_paths[field_name(link.target), link.name] = index
            index_paths[field_name(link.bank), link.reverse] = index
        for path in [*needed, *(paths[key] for key in lists)]:
            if path[:2] in index_paths:
                needed.add(index_paths[path[:2]])
        for form_key in lists:
            record = forms[form_key]
            while not record.is_record:
                record = record.content
            leaves = [(np.dtype(_primitive(record.content(f))).itemsize, paths[form_key] + (f,))
                      for f in record.fields if _primitive(record.content(f))]
            if not any(path in needed for _, path in leaves):
                needed.add(min(leaves)[1])
        return frozenset(".".join(path) for path in needed if path)

    def project_columns(self, columns):
        """A reader of `columns` alone: dask-awkward's dotted paths of fields ("REC_Particle.px",
        "REC_Particle.Calorimeter.energy")."""
        full = self.original_form or self.form
        projected = full.select_columns([_split_path(full, name) for name in columns])
        return _EventsPartition(self.layout, projected, original_form=full,
                                threads=self.threads, report=self.report,
                                conditions=self.conditions)

    project_manually = project_columns

    def __call__(self, part):
        if part is None:
            array = self._presented(self.form.length_zero_array(highlevel=False))
            return (array, self._report(None, [], 0, None, 0)) if self.report else array
        before = _thread_read_bytes() if self.threads == 1 else None
        chain = _brevla.Chain([part.path])
        if chain.num_entries < part.stop:
            raise _brevla.BrevlaError(
                f"{part.path} holds {chain.num_entries} events, not the {part.stop} or more it "
                "held when the Dask graph was built")
        if self.conditions and not all(bank in chain for bank in self.conditions.require):
            # A required bank this file does not know is in none of its events.
            events, part_range = 0, (0, 0)
        elif self.conditions:
            chain = chain.filtered(**self.conditions.native())
            events = len(chain.event_entries(entry_start=part.start, entry_stop=part.stop,
                                             threads=self.threads))
            part_range = (part.start, part.stop)
        else:
            events, part_range = part.stop - part.start, (part.start, part.stop)

        def read(selection):
            # A file's own dictionary may lack a bank of the chain; its events have none.
            present = [(bank, columns) for bank, columns in selection.items() if bank in chain]
            result = chain.read_columns(present, *part_range, threads=self.threads) \
                if present and events else []
            out = {bank: (offsets, {name: values for name, values, _ in columns})
                   for bank, offsets, columns in result}
            for bank, columns in selection.items():
                if bank not in out:
                    out[bank] = (np.zeros(events + 1, dtype=np.int64),
                                 {c: np.zeros(0, self.layout.dtype(bank, c)) for c in columns})
            return out

        columns = Columns(self.layout, read, self.threads)
        array = self._presented(build(self.layout, self.form, events, columns, lazy=False))
        if not self.report:
            return array
        after = _thread_read_bytes() if before is not None else None
        return array, self._report(part, columns.read_keys, columns.nbytes,
                                   None if before is None or after is None else after - before,
                                   columns.unlinked)

    def _presented(self, layout):
        # Downstream tasks were built against the full form: fields left unread are kept as
        # data-less placeholders so that a field lookup still finds them.
        if self.original_form is not None:
            layout = unproject_layout(self.original_form, ak.to_layout(layout))
        return ak.Array(layout, behavior=BEHAVIOR)

    @staticmethod
    def _report(part, keys, nbytes, read_bytes, unlinked):
        return ak.Array([{
            "path": part.path if part else None,
            "entry_start": part.start if part else 0,
            "entry_stop": part.stop if part else 0,
            "columns": keys,
            "bytes": nbytes,
            "read_bytes": read_bytes,
            "unlinked": unlinked,
            "process": f"{socket.gethostname()}:{os.getpid()}",
        }])

    def __repr__(self):
        return f"<brevla dask events reader of {len(self.layout.banks)} banks>"

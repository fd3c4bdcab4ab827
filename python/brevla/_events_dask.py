"""`brevla.events(..., dask=True)`: the events array as a `dask_awkward.Array`, partitioned as
`brevla.dask` partitions. Each task opens its partition's file alone and builds its part of the
array as the eager path does, from the columns that dask-awkward's projection finds the graph
needs: a link is built in a task only when the graph touches it, from its index column and the
two banks' row offsets."""
import awkward as ak
import numpy as np
from dask_awkward.lib.utils import (METADATA_ATTRIBUTES, buffer_keys_required_to_compute_shapes,
                                    parse_buffer_key)

from ._dask import _graph, _Partition, _thread_read_bytes
from ._events import BEHAVIOR, Columns, build, field_name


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


def dask_events(planner, layout):
    """The lazy events that `planner` partitions, laid out as `layout`; see `brevla.events`."""
    # Columns a graph leaves unread are not known yet: a byte step counts every column's share.
    selection = [(bank, [column for column, _, _ in columns]) for bank, columns in layout.banks]
    options = planner.options
    reader = _EventsPartition(layout, layout.form(), threads=options.threads,
                              report=options.report, conditions=planner.file.conditions,
                              errors=options.errors, metadata=planner.described())
    return _graph(planner, reader, "brevla-events", layout, selection)


class _EventsPartition(_Partition):
    """Events laid out as `layout`, links and particles included."""
    behavior = BEHAVIOR

    idle = {"unlinked": 0}

    def __init__(self, layout, form, original_form=None, threads=1, report=False,
                 conditions=None, errors=False, metadata=None):
        super().__init__(form, original_form, threads, report, conditions, errors, metadata)
        self.layout = layout

    def necessary_columns(self, report, state):
        """The fields whose buffers the graph touched, as dask-awkward finds them, except where
        only a list's offsets (or an optional target row's index, as `ak.is_none` touches it)
        were touched: dask-awkward would then read a column of the deepest record below, here a
        linked bank's; this reader gives a bank's offsets with any of its own columns, and a
        link's index arrays from the link's index column, so the nearest record's narrowest
        column serves, or none when one of its columns is read anyway."""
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
        return self._like(projected, full)

    project_manually = project_columns

    def _read(self, part):
        before = _thread_read_bytes() if self.threads == 1 else None
        chain = self._open(part, self.conditions)
        if chain is None:
            events = 0
        elif self.conditions:
            events = len(chain.event_entries(entry_start=part.start, entry_stop=part.stop,
                                             threads=self.threads))
        else:
            events = part.stop - part.start

        def read(selection):
            # A file's own dictionary may lack a bank of the chain; its events have none.
            present = [(bank, columns) for bank, columns in selection.items()
                       if bank in chain] if events else []
            result = chain.read_columns(present, part.start, part.stop, threads=self.threads) \
                if present else []
            out = {bank: (offsets, {name: values for name, values, _ in columns})
                   for bank, offsets, columns in result}
            for bank, columns in selection.items():
                if bank not in out:
                    out[bank] = (np.zeros(events + 1, dtype=np.int64),
                                 {c: np.zeros(0, self.layout.dtype(bank, c)) for c in columns})
            return out

        # A task does not warn: one warning per partition would repeat itself as many times,
        # on workers whose output the user may never see. The report counts the rows.
        columns = Columns(self.layout, read, self.threads, warn=False)
        array = self._presented(build(self.layout, self.form, events, columns, lazy=False))
        after = _thread_read_bytes() if before is not None else None
        return (array, columns.read_keys, columns.nbytes,
                None if before is None or after is None else after - before,
                {"unlinked": columns.unlinked})

    def __repr__(self):
        return f"<brevla dask events reader of {len(self.layout.banks)} banks>"

"""`brevla.preprocess`: a fileset's event counts and steps, found on the cluster, one task per
file, as coffea's `preprocess` finds them, so that the client never opens the files again."""
from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterable, Mapping
from typing import Any

import dask

from ._batches import sized_runs
from ._fileset import as_mapping, datasets, files, is_fileset, steps_of
from ._plan import record_layouts, weight
from ._remote import is_url
from ._sizes import parse_step
from .reading import Failure, _selection, chain_of


def preprocess(fileset: Mapping[str, Any] | str | os.PathLike[str] | Iterable[str], *,
               step_size: int | str = "100 MB", steps_per_file: int | None = None,
               allow_read_errors_with_report: bool = False,
               storage_options: dict[str, Any] | None = None, scheduler: Any = None) -> Any:
    """`fileset` with every file's "num_entries" and "steps" filled in, each file opened by a
    task of the current Dask scheduler (or `scheduler`), in the form it was given: `{path:
    ...}`, coffea's mapping of datasets (their metadata kept), or a list of paths (given back
    as `{path: {...}}`). Paths become absolute.

    Steps are those `brevla.dask` would cut: of `step_size` (events, or a size weighed over the
    columns of the file's "object_path" bank, or of every bank), or `steps_per_file` parts.
    Steps already given are kept. With `allow_read_errors_with_report=True`, a file that fails
    to open is left out and the result is (fileset, failures), a list of `Failure`."""
    parse_step(step_size)
    if not is_fileset(fileset):
        items = [fileset] if isinstance(fileset, (str, os.PathLike)) else list(fileset)
        fileset = {os.fspath(item): None for item in items}
    sets = datasets(fileset, "brevla.preprocess")
    groups = {None: files(fileset, "brevla.preprocess")} if sets is None else \
        {name: dataset.files for name, dataset in sets.items()}
    tasks = [dask.delayed(_count, pure=False)(spec.path, spec.bank, spec.steps, step_size,
                                             steps_per_file, storage_options)
             for specs in groups.values() for spec in specs]
    found = iter(dask.compute(*tasks, scheduler=scheduler))
    failures, filled = [], {}
    for name, specs in groups.items():
        kept = []
        for spec in specs:
            result = next(found)
            if isinstance(result, Failure):
                if not allow_read_errors_with_report:
                    raise OSError(f"{spec.path} could not be read: {result.exception}: "
                                  f"{result.message}")
                failures.append(result)
                continue
            path, count, steps = result
            kept.append(dataclasses.replace(spec, path=path, num_entries=count, steps=steps))
        filled[name] = as_mapping(kept)
    if sets is None:
        out = filled[None]
    else:
        out = {name: {"files": filled[name], "metadata": dataset.metadata}
               for name, dataset in sets.items()}
    return (out, failures) if allow_read_errors_with_report else out


def _count(path, bank, steps, step_size, steps_per_file, storage_options):
    """(path, events, steps) of one file, or the Failure to open it."""
    try:
        chain = chain_of([path], storage_options)
    except Exception as error:  # noqa: BLE001 - the client says what became of it
        return Failure(path, None, None, type(error).__name__, str(error))
    path = path if is_url(path) else os.path.abspath(path)
    count = chain.num_entries
    if steps is None:
        by_bytes, step = parse_step(step_size)
        if by_bytes and steps_per_file is None:
            selection = [(b, columns or chain.columns(b))
                         for b, columns in _selection(chain, bank)]
            steps = tuple((start, stop) for _, start, stop in
                          sized_runs(chain, step, 0, count, weight(chain, selection),
                                     record_layouts(chain)))
        else:
            steps = steps_of(count, step, steps_per_file)
    return path, count, tuple(tuple(pair) for pair in steps)

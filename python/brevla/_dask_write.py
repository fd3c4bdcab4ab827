"""A `dask_awkward` array of events written as HIPO files, one per partition, by the tasks that
compute it: a skim of many files is read, cut and written in one graph."""
import os
import pickle
import tempfile

import awkward as ak
import numpy as np
from dask.base import tokenize
from dask.blockwise import BlockIndex
from dask.highlevelgraph import HighLevelGraph
from dask_awkward.layers import AwkwardMaterializedLayer
from dask_awkward.lib.core import map_partitions, new_scalar_object

import _brevla

from ._build import BANK_IDS, TAG
from .writing import DEFAULT_COMPRESSION, _add_note, recreate

# Partition numbers in file names are at least this wide, so that names sort as numbers do.
NUMBER_WIDTH = 5


class PartitionWriteError(_brevla.BrevlaError):
    """Partitions of `dask_write` that failed: `failures` maps each one's number to its
    exception; `written` lists the files of the others, which were written."""

    def __init__(self, message, failures, written):
        super().__init__(message, failures, written)
        self.failures = failures
        self.written = written

    def __str__(self):
        return self.args[0]


def dask_write(array, directory, compression=DEFAULT_COMPRESSION, *, prefix=None, compute=True,
               bank_ids=None, max_record_bytes=None, config=None, tag_names=None):
    """Writes a lazy `dask_awkward.Array` of events, laid out as `brevla.dask` gives them (a
    record per event, one field per bank, each a jagged array of records `var * {column: type}`,
    and "@tag" for the events' tag words), as one HIPO file per partition in `directory`:
    "part-00000.hipo", "part-00001.hipo", ..., or "<prefix>-part-00000.hipo". The partitions
    are written by the tasks that compute them, so that
    `brevla.dask_write(events[cut], "skim/")` reads, cuts and writes in one graph.

    Banks are declared from the array's type: a column `float32`, or `3 * float32` for an array
    column. A bank keeps the (group, item) that `bank_ids` (bank -> (group, item), such as
    `HipoFile.bank_ids`) gives it, or else the one the array carries in its attributes (as the
    arrays `HipoFile.arrays` returns do, and `dask_awkward.from_awkward` keeps); any other takes
    the next free one from group 40000 on, as `recreate` assigns them. The
    events keep their tag words when the array holds "@tag". `compression`, `max_record_bytes`,
    `config` and `tag_names` are `recreate`'s, for every file; the default, "lz4", is the
    standard layout that every HIPO reader reads. The declarations are checked here, before any
    task runs.

    Each file is written under a temporary name in `directory` and renamed once complete, so a
    partition that fails leaves no file; the others are still written, and then a
    `PartitionWriteError` (a `BrevlaError`) names each failed partition with its exception. A
    partition whose computation fails before its writing begins fails the graph as Dask
    reports it, while the writes already running finish. The workers must see `directory` under
    the same path.

    With `compute=True` the graph runs and the paths of the files written are returned, in
    partition order; with `compute=False` it is returned as a lazy `dask_awkward.Scalar`, whose
    `compute()` does the same."""
    directory = os.path.abspath(os.fsdecode(directory))
    options = {"compression": compression, "max_record_bytes": max_record_bytes,
               "config": config, "tag_names": tag_names}
    banks, ids, tags = _declarations(array, directory, bank_ids, options)
    os.makedirs(directory, exist_ok=True)
    width = max(NUMBER_WIDTH, len(str(array.npartitions - 1)))
    names = [f"{prefix}-" * (prefix is not None) + f"part-{index:0{width}d}.hipo"
             for index in range(array.npartitions)]
    token = tokenize(array, directory, names, banks, ids, tags, options)
    writer = _WritePartition(directory, names, banks, ids, tags, options)
    written = map_partitions(writer, array, BlockIndex((array.npartitions,)),
                             label="brevla-write", token=token, meta=array._meta)
    # Column projection reads every column a written partition holds, not only those its cut
    # looked at.
    written.dask.layers[written.name].annotations = {"ak_output": True}
    final = f"brevla-write-finalize-{token}"
    layer = AwkwardMaterializedLayer({(final, 0): (_finalize, *written.__dask_keys__())},
                                     previous_layer_names=[written.name])
    graph = HighLevelGraph.from_collections(final, layer, dependencies=[written])
    result = new_scalar_object(graph, final, dtype="f8")
    return result.compute() if compute else result


def _declarations(array, directory, bank_ids, options):
    """({bank: {column: type name}}, {bank: (group, item)}, whether "@tag" is written), declared
    on a writer that is never extended, which creates no file: every task declares the same, and
    what it would refuse is refused here."""
    kind = array.form.type
    if isinstance(kind, ak.types.OptionType):
        kind = kind.content
    if not isinstance(kind, ak.types.RecordType) or kind.is_tuple:
        raise TypeError(f"dask_write takes an array of events, a record per event with a field "
                        f"per bank (as brevla.dask gives), not {array.type}")
    tags = TAG in kind.fields
    if tags:
        tag = kind.content(TAG)
        if not (isinstance(tag, ak.types.NumpyType) and np.dtype(tag.primitive).kind in "iu"):
            raise TypeError(f"{TAG} holds one integer tag word per event, not {tag}")
    given = {**array.attrs.get(BANK_IDS, {}), **(bank_ids or {})}
    fields = [field for field in kind.fields if field != TAG]
    probe = recreate(os.path.join(directory, ".brevla-dask-write-probe"), **options)
    # Banks with identities first, so that those assigned to the others pass them by.
    ids = {bank: probe.new_bank(bank, kind.content(bank), *given[bank])
           for bank in fields if bank in given}
    ids.update((bank, probe.new_bank(bank, kind.content(bank)))
               for bank in fields if bank not in given)
    declared = probe.banks
    return {bank: declared[bank] for bank in fields}, {bank: ids[bank] for bank in fields}, tags


class _WritePartition:
    """The task of a partition: its file written under a temporary name and renamed, or
    removed. It returns (partition, path, exception or None), so that one failure neither
    stops the others nor goes unreported."""

    def __init__(self, directory, names, banks, ids, tags, options):
        self.directory = directory
        self.names = names
        self.banks = banks
        self.ids = ids
        self.tags = tags
        self.options = options

    def __call__(self, events, block_index):
        (partition,) = block_index
        path = os.path.join(self.directory, self.names[partition])
        try:
            self._write(events, path)
        except Exception as error:  # noqa: BLE001 - reported with the partition's number
            return partition, path, _portable(error)
        return partition, path, None

    def _write(self, events, path):
        # A unique name: Dask may run a partition twice at once (a worker thought lost).
        handle, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.",
                                             suffix=".tmp", dir=self.directory)
        os.close(handle)
        try:
            # The native writer must be let go of on the thread that made it, though an
            # exception sent to the client keeps this frame alive: a with block lets go of it
            # on a failure, `del` once it is closed.
            with recreate(temporary, **self.options) as out:
                for bank, columns in self.banks.items():
                    out.new_bank(bank, columns, *self.ids[bank])
                out.extend({bank: events[bank] for bank in self.banks},
                           tags=ak.to_numpy(events[TAG]) if self.tags else None)
            del out
            os.replace(temporary, path)
        except BaseException:
            try:
                os.remove(temporary)
            except FileNotFoundError:
                pass
            raise


def _portable(error):
    """`error`, or a BrevlaError with its text where it cannot be pickled, since a worker
    sends it back to the client."""
    try:
        pickle.dumps(error)
    except Exception:  # noqa: BLE001 - any failure to pickle
        return _brevla.BrevlaError(f"{type(error).__name__}: {error}")
    return error


def _finalize(*results):
    """The paths written, in partition order, or a PartitionWriteError naming those that
    failed; run once every partition has finished."""
    if None in results:
        # dask-awkward's column optimisation runs the graph on typetracers with the writes
        # replaced by a touch of their data, which returns None.
        return None
    failures = {partition: error for partition, _, error in results if error is not None}
    written = [path for _, path, error in results if error is None]
    if not failures:
        return written
    lines = []
    for partition, path, error in results:
        if error is not None:
            _add_note(error, f"brevla: writing partition {partition} to {path}")
            lines.append(f"partition {partition} ({os.path.basename(path)}): "
                         f"{type(error).__name__}: {error}")
    raise PartitionWriteError(
        f"brevla.dask_write: {len(failures)} of {len(results)} partitions failed and left no "
        f"file ({len(written)} written):\n  " + "\n  ".join(lines), failures, written)

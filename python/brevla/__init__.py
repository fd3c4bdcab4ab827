"""brevla: HIPO files (the event data of CLAS12) as Awkward Arrays, read and written by the
native module `_brevla` (whose `Chain` and `Writer` are the native classes underneath)."""
from typing import Any

from _brevla import BrevlaError, CorruptFileError, __version__

from . import _extras
from ._dataset import Report, concatenate, iterate
from ._links import Link, LinkWarning, links
from .reading import (Bank, Column, Failure, FileHeader, HipoFile, IncompleteFileWarning,
                      KeyInFileError, open)
from .writing import HipoWriter, decorate, recreate

__all__ = ["Bank", "BrevlaError", "Column", "CorruptFileError", "Failure", "FileHeader",
           "HipoFile", "HipoWriter", "IncompleteFileWarning", "KeyInFileError", "Link",
           "LinkWarning", "Report", "__version__", "concatenate", "dask", "dask_write", "decorate",
           "events", "iterate", "iterate_events", "links", "open", "preprocess", "recreate"]


def __getattr__(name: str) -> Any:
    # Dask is optional and slow to import: `import brevla` must not pull it in.
    if name == "dask":
        _extras.require("dask", "brevla.dask")
        from ._dask import dask
        globals()["dask"] = dask
        return dask
    if name == "dask_write":
        _extras.require("dask", "brevla.dask_write")
        from ._dask_write import dask_write
        globals()["dask_write"] = dask_write
        return dask_write
    if name == "preprocess":
        _extras.require("dask", "brevla.preprocess")
        from ._preprocess import preprocess
        globals()["preprocess"] = preprocess
        return preprocess
    # So is vector, which events give particles their behaviours with.
    if name in ("events", "iterate_events"):
        from ._events import events, iterate_events
        globals().update(events=events, iterate_events=iterate_events)
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    # The lazily imported names are in the namespace only once first used: listed before too.
    return sorted(set(globals()) | set(__all__))

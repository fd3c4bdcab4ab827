"""brevla: HIPO files (the event data of CLAS12) as Awkward Arrays, read and written by the
native module `_brevla`."""
from _brevla import BrevlaError, Chain, CorruptFileError, Writer, __version__

from ._links import Link, LinkWarning, links
from .reading import Bank, FileHeader, HipoFile, open
from .writing import HipoWriter, decorate, recreate

__all__ = ["Bank", "BrevlaError", "Chain", "CorruptFileError", "FileHeader", "HipoFile",
           "HipoWriter", "Link", "LinkWarning", "Writer", "decorate", "recreate", "__version__",
           "dask", "events", "links", "open"]


def __getattr__(name):
    # Dask is optional and slow to import: `import brevla` must not pull it in.
    if name == "dask":
        from .dask import dask
        globals()["dask"] = dask
        return dask
    # So is vector, which events give particles their behaviours with.
    if name == "events":
        from ._events import events
        globals()["events"] = events
        return events
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

"""brevla: HIPO files (the event data of CLAS12) as Awkward Arrays, read and written by the
native module `_brevla`."""
from _brevla import BrevlaError, Chain, CorruptFileError, Writer, __version__

from .reading import Bank, FileHeader, HipoFile, open
from .writing import HipoWriter, decorate, recreate

__all__ = ["Bank", "BrevlaError", "Chain", "CorruptFileError", "FileHeader", "HipoFile",
           "HipoWriter", "Writer", "decorate", "recreate", "__version__", "open"]

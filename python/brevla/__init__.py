"""brevla: HIPO files (the event data of CLAS12) as Awkward Arrays, read and written by the
native module `_brevla`."""
from _brevla import BrevlaError, Chain, CorruptFileError, Writer, __version__

from .reading import Bank, FileHeader, HipoFile, open

__all__ = ["Bank", "BrevlaError", "Chain", "CorruptFileError", "FileHeader", "HipoFile",
           "Writer", "__version__", "open"]

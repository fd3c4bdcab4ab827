"""Whole-dataset functions, as uproot's: `concatenate` reads all the files' events at once,
`iterate` in batches. Files are given as `open` takes them, or in uproot's "files:bank"
spelling, which picks one bank (`expressions` then name its columns)."""
import os
import re

from ._remote import is_url
from .reading import checked_source
from .reading import open as open_files

# A lone ":" (bank names hold "::") between a file spelling and a bank name.
_LONE_COLON = re.compile(r"(?<!:):(?!:)")


def split_source(source):
    """(files, bank or None): "runs/*.hipo:REC::Particle" names the bank REC::Particle of the
    files runs/*.hipo. A path that exists as given is a path, colons and all."""
    if not isinstance(source, (str, os.PathLike)) or os.path.exists(source):
        return source, None
    text = os.fspath(source)
    if is_url(text):
        # After the scheme, the last lone colon, unless a path follows it (a port's).
        scheme = text.index("://") + 3
        colons = [m.start() for m in _LONE_COLON.finditer(text, scheme)][-1:]
        if colons and "/" in text[colons[0]:]:
            return source, None
    else:
        colons = [m.start() for m in _LONE_COLON.finditer(text)]
    if len(colons) != 1:
        return source, None
    files, bank = text[:colons[0]], text[colons[0] + 1:]
    return (files, bank) if files and bank else (source, None)


def _target(files, caller, storage_options):
    """The opened files, or their bank where the spelling names one."""
    source, bank = split_source(checked_source(files, caller))
    f = open_files(source, storage_options=storage_options)
    return f[bank] if bank is not None else f


def concatenate(files, expressions=None, entry_start=None, entry_stop=None, library="ak",
                threads=0, *, storage_options=None):
    """Every event of `files` at once, as `open(files).arrays(...)`; with "files:bank", as
    `open(files)[bank].arrays(...)`. `storage_options` are `open`'s, for URLs."""
    target = _target(files, "brevla.concatenate", storage_options)
    return target.arrays(expressions, entry_start=entry_start, entry_stop=entry_stop,
                         library=library, threads=threads)


def iterate(files, expressions=None, step_size="100 MB", entry_start=None, entry_stop=None,
            library="ak", threads=0, *, storage_options=None):
    """The events of `files` in batches of `step_size`, as `open(files).iterate(...)`; with
    "files:bank", as `open(files)[bank].iterate(...)`. `storage_options` are `open`'s, for
    URLs."""
    target = _target(files, "brevla.iterate", storage_options)
    yield from target.iterate(expressions, step_size=step_size, entry_start=entry_start,
                              entry_stop=entry_stop, library=library, threads=threads)

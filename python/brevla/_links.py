"""Links between banks: an index column of one bank naming, in each event, rows of another bank
of the same event, counted from 0.

The CLAS12 reconstruction's links (every detector response bank's `pindex` into REC::Particle)
ship with the package as data, `links.json`; a table of the same form, or `Link` objects, adds
others. `linked_rows` builds the index arrays of one link in one native pass and warns with the
count of rows that link to nothing; `target_index` makes its reverse direction one index per
row, -1 for a row that links to nothing (an Awkward IndexedOptionArray's index)."""
from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import warnings
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np
from numpy.typing import DTypeLike, NDArray

import _brevla

from ._stack import user_stacklevel

_TABLE = pathlib.Path(__file__).with_name("links.json")


class LinkWarning(UserWarning):
    """Rows whose index is negative or past their event's rows of the target: they link to
    nothing."""


@dataclasses.dataclass(frozen=True)
class Link:
    """Rows of `bank` name rows of `target` by their column `index`. In `brevla.events`, each
    row of `target` gets the field `name`: the list of rows of `bank` that name it; each row of
    `bank` gets the field `reverse`: the row of `target` it names, or None (an optional
    record)."""
    bank: str
    index: str
    target: str
    name: str
    reverse: str

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if not isinstance(value, str) or not value:
                raise TypeError(f"a link's {field.name} is a non-empty str, not {value!r}")
        for attribute in ("name", "reverse"):
            if not getattr(self, attribute).isidentifier():
                raise ValueError(f"a link's {attribute} is a field name, as Python names are, not "
                                 f"{getattr(self, attribute)!r}")

    def __str__(self) -> str:
        return f"{self.bank}/{self.index} -> {self.target}"


def links(path: str | os.PathLike[str] | None = None) -> tuple[Link, ...]:
    """The links of a table: the CLAS12 reconstruction's that ship with brevla, or those of the
    JSON file at `path`, of the same form: {"links": [{"bank", "index", "target", "name",
    "reverse"}, ...]}."""
    source = _TABLE if path is None else pathlib.Path(path)
    table = json.loads(source.read_text())
    entries = table.get("links") if isinstance(table, dict) else None
    if not isinstance(entries, list):
        raise ValueError(f'{source}: a link table is {{"links": [...]}}')
    names = {field.name for field in dataclasses.fields(Link)}
    out = []
    for entry in entries:
        if not isinstance(entry, dict) or set(entry) != names:
            raise ValueError(f"{source}: each link has the keys {sorted(names)}, not {entry!r}")
        out.append(Link(**entry))
    return tuple(out)


def resolve(given: Iterable[Link], columns: Mapping[str, Mapping[str, DTypeLike]]
            ) -> list[Link]:
    """The links of `given` that join two of the banks in `columns` (bank -> {column: dtype}),
    checked against them; links of other banks are left out, as a file need not hold every bank
    a table knows."""
    out = []
    fields = {bank: set(bank_columns) for bank, bank_columns in columns.items()}
    for link in given:
        if not isinstance(link, Link):
            raise TypeError(f"links are brevla.Link objects, not {type(link).__name__}")
        if link.bank not in columns or link.target not in columns:
            continue
        dtype = columns[link.bank].get(link.index)
        if dtype is None:
            raise KeyError(f"link {link}: bank {link.bank} has no column {link.index!r}")
        if np.dtype(dtype).kind != "i":
            raise TypeError(f"link {link}: the index column {link.index!r} holds {dtype}, not "
                            f"integers")
        for bank, name in ((link.target, link.name), (link.bank, link.reverse)):
            if name in fields[bank]:
                raise ValueError(f"link {link}: bank {bank} already has a field {name!r}")
            fields[bank].add(name)
        out.append(link)
    return out


def linked_rows(link: Link, offsets: NDArray[np.int64], index: NDArray[Any],
                target_offsets: NDArray[np.int64], forward: bool = True, reverse: bool = True,
                threads: int = 0, warn: bool = True
                ) -> tuple[NDArray[np.int64] | None, NDArray[np.int64] | None,
                           NDArray[np.int64] | None, NDArray[np.int64] | None, int]:
    """The index arrays of `link` over some events: `offsets` and `index` of its bank,
    `target_offsets` of its target. Returns (forward_offsets, forward_rows, reverse_offsets,
    reverse_rows, unlinked) as `_brevla.link_rows` does, and with `warn` warns (`LinkWarning`)
    when rows link to nothing."""
    out = _brevla.link_rows(offsets, index, target_offsets, bank=link.bank, column=link.index,
                            forward=forward, reverse=reverse, threads=threads)
    unlinked = out[4]
    if unlinked and warn:
        warnings.warn(f"{unlinked} rows of {link.bank} have a {link.index} that names no row of "
                      f"{link.target} in their event (negative or past its rows); they link to "
                      f"nothing", LinkWarning, stacklevel=user_stacklevel())
    return out


def target_index(reverse_offsets: NDArray[np.int64], reverse_rows: NDArray[np.int64]
                 ) -> NDArray[np.int64]:
    """The target row of each row of a link's bank, -1 for a row that links to nothing (int64):
    the reverse direction of `linked_rows` (a list of one target row or of none per row) as the
    index of an Awkward IndexedOptionArray over the target's rows."""
    index = np.full(len(reverse_offsets) - 1, -1, dtype=np.int64)
    index[reverse_offsets[1:] != reverse_offsets[:-1]] = reverse_rows
    return index

"""Filesets as uproot and coffea write them: a mapping of files to the bank to read and, where
known, their steps and event counts; or coffea's mapping of datasets, each with its files and
metadata. Anything that is not a mapping is a source as `brevla.open` takes it."""
import collections.abc
import dataclasses
import numbers

import numpy as np

FORMS = ('a file, a directory, a glob pattern, a URL or a list of them; {path: bank}; '
         '{path: {"object_path": bank, "steps": [[start, stop], ...], "num_entries": n}}; '
         'or datasets {name: {"files": {path: ...}, "metadata": {...}}}')
_FILE_KEYS = {"object_path", "steps", "num_entries", "uuid"}
_DATASET_KEYS = {"files", "metadata"}


@dataclasses.dataclass(frozen=True)
class FileSpec:
    """One file of a fileset: its path or URL (a pattern or a directory where no steps are
    given), the bank it names (None for every bank), its steps and its event count where
    known."""
    path: str
    bank: str = None
    steps: tuple = None
    num_entries: int = None
    uuid: str = None


@dataclasses.dataclass(frozen=True)
class Dataset:
    files: tuple
    metadata: dict = None


def is_fileset(source):
    return isinstance(source, collections.abc.Mapping)


def integer(value, what):
    """`value` as an int: Python's and NumPy's integers are taken, bools and floats are not."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    return int(value)


def datasets(source, caller):
    """{name: Dataset} of coffea's dataset mapping, or None where `source` maps files."""
    values = list(source.values())
    if not values or not all(isinstance(v, collections.abc.Mapping) and "files" in v
                             for v in values):
        if any(isinstance(v, collections.abc.Mapping) and "files" in v for v in values):
            raise _refused(caller, "it mixes datasets (with \"files\") and files")
        return None
    out = {}
    for name, value in source.items():
        unknown = set(value) - _DATASET_KEYS
        if unknown:
            raise _refused(caller, f"dataset {name!r} has keys {sorted(unknown)}")
        metadata = value.get("metadata")
        if metadata is not None and not isinstance(metadata, collections.abc.Mapping):
            raise _refused(caller, f"the metadata of dataset {name!r} is not a mapping")
        if not isinstance(value["files"], collections.abc.Mapping):
            raise _refused(caller, f"the files of dataset {name!r} are not a mapping")
        out[name] = Dataset(files(value["files"], caller),
                            None if metadata is None else dict(metadata))
    return out


def files(source, caller):
    """The FileSpecs of a mapping of files, checked."""
    out = []
    for path, value in source.items():
        if not isinstance(path, str):
            raise _refused(caller, f"a key is a {type(path).__name__}, not a path")
        if value is None or isinstance(value, str):
            out.append(FileSpec(path, value))
            continue
        if not isinstance(value, collections.abc.Mapping):
            raise _refused(caller, f"{path} maps to a {type(value).__name__}")
        unknown = set(value) - _FILE_KEYS
        if unknown:
            raise _refused(caller, f"{path} has keys {sorted(unknown)}")
        bank = value.get("object_path")
        if bank is not None and not isinstance(bank, str):
            raise _refused(caller, f"the object_path of {path} is not a bank name")
        count, steps = value.get("num_entries"), value.get("steps")
        try:
            count = None if count is None else integer(count, f"num_entries of {path}")
            steps = None if steps is None else _steps(steps, count, path)
        except TypeError as error:
            raise _refused(caller, str(error)) from None
        out.append(FileSpec(path, bank, steps, count, value.get("uuid")))
    banks = {spec.bank for spec in out}
    if len(banks) > 1:
        raise ValueError(f"{caller} reads one bank, or every bank, of all its files: the "
                         f"fileset names {sorted(banks, key=str)}")
    return tuple(out)


def as_mapping(specs):
    """The fileset mapping of `specs`, as `files` takes it."""
    return {spec.path: {"object_path": spec.bank, "steps": spec.steps,
                        "num_entries": spec.num_entries, "uuid": spec.uuid} for spec in specs}


def bank_of(specs):
    return specs[0].bank if specs else None


def steps_of(count, step, steps_per_file):
    """Steps over `count` events: `steps_per_file` of about equal size, or of `step` events."""
    if steps_per_file is not None:
        bounds = np.linspace(0, count, max(1, min(steps_per_file, count)) + 1).round()
        return tuple((int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:]))
    return tuple((start, min(start + step, count)) for start in range(0, count, step))


def _steps(steps, count, path):
    try:
        pairs = [tuple(pair) for pair in steps]
    except TypeError:
        raise TypeError(f"the steps of {path} are a list of [start, stop] pairs") from None
    out = []
    for pair in pairs:
        if len(pair) != 2:
            raise TypeError(f"the steps of {path} are [start, stop] pairs, not {list(pair)}")
        start, stop = (integer(v, f"a step of {path}") for v in pair)
        if not 0 <= start <= stop or (count is not None and stop > count):
            raise step_outside(path, start, stop, count)
        out.append((start, stop))
    return tuple(out)


def step_outside(path, start, stop, count=None):
    """The error of a step that does not lie within the file's `count` events."""
    return ValueError(f"step [{start}, {stop}] of {path} is not within its "
                      f"{'events' if count is None else f'{count} events'}")


def _refused(caller, why):
    return TypeError(f"{caller} takes {FORMS}: {why}")

"""Step sizes for iteration: a number of events, or a size in bytes written as text."""
import numbers
import re

_UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12,
          "KIB": 2**10, "MIB": 2**20, "GIB": 2**30, "TIB": 2**40}
_SIZE = re.compile(r"^\s*(\d+(?:\.\d*)?|\.\d+)\s*([A-Za-z]*)\s*$")


def parse_step(step_size):
    """(by_bytes, amount): a text such as "100 MB" or "1.5 GiB" is a size in bytes, an integer
    a number of events; either must be positive."""
    if isinstance(step_size, str):
        match = _SIZE.match(step_size)
        unit = match.group(2).upper() if match else None
        if unit not in _UNITS:
            raise ValueError(f'step_size must be a size such as "100 MB" or a number of events, '
                             f"not {step_size!r}")
        amount = float(match.group(1)) * _UNITS[unit]
        by_bytes = True
    elif isinstance(step_size, numbers.Integral) and not isinstance(step_size, bool):
        amount, by_bytes = int(step_size), False
    else:
        raise TypeError(f"step_size must be a str or an int, not {type(step_size).__name__}")
    if amount <= 0:
        raise ValueError(f"step_size must be positive, not {step_size!r}")
    return by_bytes, amount

"""Every entry point turns a failed allocation into MemoryError instead of aborting the
interpreter or calling it a broken invariant.

Each case runs in a subprocess that builds a big argument, then caps its address space
(RLIMIT_AS) at its current size plus a margin: enough for Python to go on, too little for the
native copy of the argument that the entry point makes."""
import subprocess
import sys
import textwrap

import pytest

MARGIN = 256 << 20

SCRIPT = """
import resource, sys
import _brevla

chain = _brevla.Chain({sample!r})
{build}

with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + {margin}, resource.RLIM_INFINITY))
try:
    {call}
except BaseException as e:
    kind = type(e)
    print(kind.__name__, issubclass(kind, Exception), hasattr(_brevla, kind.__name__))
else:
    print("returned")
"""

# A 1 GiB str is copied into a std::string; 50 million one-character paths fill a native
# path vector of well over 1 GiB. The Python objects exist before the limit is set: the list
# holds one shared str, so it costs 400 MB of pointers and the str itself nothing.
BIG_NAME = "big = 'x' * (1 << 30)"
CASES = {
    "constructor": ("paths = ['a'] * 50_000_000", "_brevla.Chain(paths)"),
    "keyword-method": (BIG_NAME, "chain.columns(bank=big)"),
    "positional-method": (BIG_NAME, "chain.columns(big)"),
    "read_columns": (BIG_NAME, "chain.read_columns([(big, [])])"),
    "read_columns-column": (BIG_NAME, "chain.read_columns([('bench::hits', [big])])"),
    "contains": (BIG_NAME, "big in chain"),
    # The read itself: its arrays do not fit, on the calling thread, an arena and the pool.
    **{f"read-threads-{threads}": ("chain = _brevla.Chain(chain.files * 4000)",
                                   f"chain.read_columns([('bench::hits', [])], threads={threads})")
       for threads in (1, 2, 0)},
}


@pytest.mark.parametrize("build, call", CASES.values(), ids=CASES.keys())
def test_running_out_of_memory_raises_memory_error(samples, build, call):
    script = SCRIPT.format(sample=str(samples / "plain_3banks.hipo"), build=build,
                           margin=MARGIN, call=call)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "True", "False"], done.stdout


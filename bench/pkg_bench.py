"""The brevla package against the native calls under it, run by hand:

1. `arrays()` beside the raw `read_columns` on the same file and selection (1,000,000 events),
   interleaved runs, medians and their ratio;
2. `iterate(step_size="50 MB")` over a file of more than 500 MB, in a fresh process: peak RSS
   beside the step size.

    python bench/pkg_bench.py [directory for the files, default a temporary one]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import _brevla
import brevla
from brevla._build import banks_to_library

PARTICLE = [("pid", "I"), ("charge", "B"), ("px", "F"), ("py", "F"), ("pz", "F"), ("vx", "F"),
            ("vy", "F"), ("vz", "F"), ("beta", "F"), ("chi2pid", "F"), ("status", "S"),
            ("time", "D")]
DTYPES = {"B": np.int8, "S": np.int16, "I": np.int32, "F": np.float32, "D": np.float64}


def write_file(path, events, compression, batch=100_000, seed=1):
    """REC::Particle with 0-19 rows per event and physical-looking values."""
    rng = np.random.default_rng(seed)
    writer = _brevla.Writer(path, compression)
    writer.add_schema("REC::Particle", PARTICLE, group=300)
    for first in range(0, events, batch):
        n = min(batch, events - first)
        rows = rng.integers(0, 20, n)
        offsets = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
        total = int(offsets[-1])
        columns = []
        for name, letter in PARTICLE:
            dtype = DTYPES[letter]
            if np.issubdtype(dtype, np.integer):
                values = rng.integers(-100, 100, total).astype(dtype)
            else:
                values = rng.normal(0, 2, total).astype(dtype)
            columns.append((name, values))
        writer.extend([("REC::Particle", offsets, columns)])
    return writer.close()


def median_ms(samples):
    return 1000 * statistics.median(samples)


def arrays_overhead(directory):
    path = os.path.join(directory, "million.hipo")
    if not os.path.exists(path):
        write_file(path, 1_000_000, "lz4")
    f = brevla.open(path)
    chain = f.chain
    print(f"arrays() beside read_columns: {len(f):,} events, {os.path.getsize(path) / 1e6:.0f} MB,"
          " medians of 9 interleaved runs, threads=0\n")
    print(f"{'selection':<28} | {'read_columns ms':>15} | {'arrays ms':>9} | {'ratio':>6}")
    print("-" * 29 + "+" + "-" * 17 + "+" + "-" * 11 + "+" + "-" * 7)
    for label, expressions, selection in [
            ("px, py", ["REC::Particle/px", "REC::Particle/py"],
             [("REC::Particle", ["px", "py"])]),
            ("whole bank (12 columns)", "REC::Particle", [("REC::Particle", [])])]:
        raw, wrapped = [], []
        for _ in range(9):
            start = time.perf_counter()
            chain.read_columns(selection)
            raw.append(time.perf_counter() - start)
            start = time.perf_counter()
            f.arrays(expressions)
            wrapped.append(time.perf_counter() - start)
        print(f"{label:<28} | {median_ms(raw):15.1f} | {median_ms(wrapped):9.1f} | "
              f"{statistics.median(wrapped) / statistics.median(raw):6.3f}")
        # What arrays() adds, free of the read's noise: building the Awkward array alone.
        result = chain.read_columns(selection)
        wrapping = []
        for _ in range(101):
            start = time.perf_counter()
            banks_to_library(result, "ak", len(f))
            wrapping.append(time.perf_counter() - start)
        print(f"{'  of which wrapping alone':<28} | {'':15} | {median_ms(wrapping):9.3f} | "
              f"{statistics.median(wrapping) / statistics.median(raw):6.4f}")


def iterate_rss(directory):
    path = os.path.join(directory, "big.hipo")
    if not os.path.exists(path):
        write_file(path, 1_200_000, "lz4", seed=2)
    size = os.path.getsize(path)
    # Peak RSS from VmHWM, reset first: the kernel carries ru_maxrss over from the parent.
    code = textwrap.dedent(f"""
        import brevla

        def high_water_kb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))

        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        f = brevla.open({path!r})
        f.arrays(entry_stop=1)   # imports and first use, before the baseline
        base = high_water_kb()
        events = batches = 0
        for batch in f.iterate(step_size="50 MB"):
            events += len(batch)
            batches += 1
        print(events, batches, base, high_water_kb())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.split()
    events, batches, base, peak = (int(v) for v in out)  # kB
    step = 50e6
    print(f"\niterate(step_size=\"50 MB\") over {size / 1e6:.0f} MB ({events:,} events, "
          f"{batches} batches, whole file, every column)\n")
    print(f"peak RSS {peak / 1e3:.0f} MB = {peak * 1e3 / step:.2f} x step; "
          f"above the process before iterating: {(peak - base) / 1e3:.0f} MB = "
          f"{(peak - base) * 1e3 / step:.2f} x step")


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="brevla-bench-")
    if "--rss-only" not in sys.argv: arrays_overhead(directory)
    iterate_rss(directory)


if __name__ == "__main__":
    main()

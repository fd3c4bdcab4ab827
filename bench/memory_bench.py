"""Peak memory of a read against its output: the samples' two banks at 1,000,000 events (about
256 MB of events), written as standard LZ4 ("lz4") and per column ("lz4+percolumn"), then read
with `Chain.read_columns` on one thread and on the process-wide pool.

Usage: python3 bench/memory_bench.py [events]   (default 1,000,000; Linux only)

Each read runs in a fresh interpreter: the peak resident set (VmHWM) is reset just before the read
(/proc/self/clear_refs), and the peak's growth over the resident set before the read is printed
beside the bytes of the arrays the read returns, as a ratio (the floor is 1.0).
"""
import pathlib
import subprocess
import sys
import tempfile

import _brevla
from extend_bench import declare, samples_batch

READ = r"""
import sys, _brevla
def kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
path, bank, columns, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
chain = _brevla.Chain(path)
selection = [(bank, columns.split(",") if columns else [])]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = kb("VmRSS:")
result = chain.read_columns(selection, threads=threads)
peak = kb("VmHWM:")
output = sum(offsets.nbytes + sum(c[1].nbytes for c in columns) for _, offsets, columns in result)
print((peak - before) * 1024, output)
"""


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for compression in ("lz4", "lz4+percolumn"):
            path = str(pathlib.Path(tmp) / f"{compression}.hipo")
            writer = _brevla.Writer(path, compression)
            declare(writer, "samples")
            for at in range(0, events, 100_000):
                writer.extend(samples_batch(at, min(100_000, events - at)), skip_empty=True)
            writer.close()
            files[compression] = path
        print(f"{'file':14} {'read':24} {'threads':>7} {'peak MB':>8} {'output MB':>9} "
              f"{'ratio':>6}")
        for compression, path in files.items():
            for read, columns in (("bench::hits, 6 cols", ""), ("bench::hits energy,time",
                                                                 "energy,time")):
                for threads in (1, 0):
                    out = subprocess.run([sys.executable, "-c", READ, path, "bench::hits", columns,
                                          str(threads)], check=True, capture_output=True,
                                         text=True).stdout.split()
                    peak, output = int(out[0]), int(out[1])
                    print(f"{compression:14} {read:24} {threads:7} {peak / 1e6:8.1f} "
                          f"{output / 1e6:9.1f} {peak / output:5.2f}x")


if __name__ == "__main__":
    main()

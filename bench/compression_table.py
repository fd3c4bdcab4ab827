"""The guide's table of compression choices: write speed, file size and read speed of each, on the
CLAS12-like events of extend_bench (about 1.4 KB per event), written from NumPy with
`Writer.extend` and read back with `Chain.read_columns`.

Usage: python3 bench/compression_table.py [events]   (default 250,000 events, about 350 MB)

Write: MB/s of event data, wall time, records built on the process-wide pool where the codec is a
slow one. Size: the file against the event data. Reads: wall time of two columns of one bank and
of every column of that bank, one thread, each against the same read of the "lz4" file. Medians of
three runs taken in turn; figures drift on a shared machine, so compare within one run.
"""
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

import _brevla
from extend_bench import BATCH, clas12_batch, declare, event_bytes

COMPRESSIONS = ["lz4", "lz4+percolumn", "lz4percolumn", "lz4+perbank", "zstd3",
                "zstd3+percolumn", "none"]


def write_seconds(path, compression, batches):
    start = time.perf_counter()
    writer = _brevla.Writer(path, compression)
    declare(writer, "clas12")
    for banks in batches:
        writer.extend(banks, skip_empty=True)
    writer.close()
    return time.perf_counter() - start


def read_seconds(path, selection):
    chain = _brevla.Chain(path)
    start = time.perf_counter()
    chain.read_columns(selection, threads=1)
    return time.perf_counter() - start


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 250_000
    rng = np.random.default_rng(12)
    batches = [clas12_batch(rng, min(BATCH, events - at)) for at in range(0, events, BATCH)]
    data = sum(event_bytes(banks) for banks in batches)
    two = [("REC::Particle", ["c1", "c2"])]
    bank = [("REC::Particle", [])]
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        for compression in COMPRESSIONS:
            path = str(pathlib.Path(tmp) / f"{compression}.hipo")
            writes, twos, banks = [], [], []
            for _ in range(3):
                writes.append(write_seconds(path, compression, batches))
                twos.append(read_seconds(path, two))
                banks.append(read_seconds(path, bank))
            rows[compression] = (data / 1e6 / statistics.median(writes),
                                 pathlib.Path(path).stat().st_size / data,
                                 statistics.median(twos), statistics.median(banks))
    base_two, base_bank = rows["lz4"][2], rows["lz4"][3]
    print(f"{events} events, {data / 1e6:.0f} MB of event data\n")
    print("| compression | write MB/s | file / data | read 2 columns | read a bank (12 columns) |")
    print("|---|---|---|---|---|")
    for compression, (rate, size, two_s, bank_s) in rows.items():
        print(f"| `{compression}` | {rate:.0f} | {size:.2f} | {two_s / base_two:.2f}x "
              f"| {bank_s / base_bank:.2f}x |")


if __name__ == "__main__":
    main()

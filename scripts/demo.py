"""A short tour of what _brevla can do so far: open HIPO files, report what they hold, and read
bank columns into NumPy."""
import pathlib
import sys

import _brevla

SAMPLES = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "samples"

print(f"_brevla {_brevla.__version__}")
files = sorted(str(p) for p in SAMPLES.resolve().glob("*.hipo")) if SAMPLES.is_dir() else []
if not files:
    print(f"no sample files under {SAMPLES}; nothing more to show")
    sys.exit(0)

for path in files:
    chain = _brevla.Chain(path)
    version, _, _, order, *_ = chain.file_header()
    print(f"\n{pathlib.Path(path).name}: {len(chain)} events in {chain.record_count()} record(s), "
          f"HIPO v{version}, {order}-endian")
    for bank, (group, item) in chain.bank_ids():
        columns = ", ".join(f"{c}:{chain.typenames()[f'{bank}/{c}']}" for c in chain.columns(bank))
        print(f"  {bank} ({group},{item}): {columns}")
    for key, value in chain.user_config():
        print(f"  config {key} = {value}")

chain = _brevla.Chain(str(SAMPLES.resolve() / "*.hipo"))
print(f"\nall samples as one chain (glob): {chain.file_count} files, {len(chain)} events")

chain = _brevla.Chain(str(SAMPLES.resolve() / "plain_3banks.hipo"))
[(bank, offsets, columns)] = chain.read_columns([("bench::hits", ["energy", "sector"])])
energy, sector = (values for _, values, _ in columns)
print(f"\n{bank} of plain_3banks.hipo into NumPy: {len(offsets) - 1} events, "
      f"{offsets[-1]} rows; energy {energy.dtype}, sum {energy.sum():.2f}; "
      f"sector {sector.dtype} in [{sector.min()}, {sector.max()}]")
[(_, offsets, [(_, py, _)])] = chain.read_columns_at([("bench::tracks", ["py"])], [7, 3, 7])
print(f"bench::tracks py of events 7, 3, 7: {[py[a:b].tolist() for a, b in zip(offsets, offsets[1:])]}")
with_tracks = chain.filtered(require=["bench::tracks"])
print(f"events carrying bench::tracks: {len(with_tracks.event_tags())} of {len(chain)}")
try:
    _brevla.Chain("root://server//data/run.hipo")
except OSError as e:
    print("remote sources are refused:")
    print("  " + str(e).replace("\n", "\n  "))

"""A short tour of what _brevla can do so far: open HIPO files and report what they hold."""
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
try:
    _brevla.Chain("root://server//data/run.hipo")
except OSError as e:
    print("remote sources are refused:")
    print("  " + str(e).replace("\n", "\n  "))

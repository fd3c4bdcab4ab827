"""What an analyst does first with a brevla installed from a wheel: a write/read round trip in every
codec and layout, `brevla info` on a sample, one Dask read, and the extras working with brevla's
arrays. Usage: python scripts/installed_smoke.py [SAMPLES_DIR]; without it the sample steps are
left out (cibuildwheel has no samples)."""
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile

import awkward as ak
import numpy as np

import _brevla
import brevla

CODECS = ["none", "lz4", "lz4hc", "gzip", "zstd"]
LAYOUTS = ["perchunk", "perbank", "percolumn"]
TYPES = ["int8", "int16", "int32", "int64", "float32", "float64"]
# Check figures of plain_3banks.hipo, from the samples' README.
PLAIN = {"events": 1000, "hits_rows": 7000, "energy_sum": 903883.75}


def installed_not_from_a_tree():
    installed = {pathlib.Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    for module in (_brevla, brevla):
        where = pathlib.Path(module.__file__).resolve()
        assert any(root in where.parents for root in installed), f"{module.__name__} from {where}"
    print(f"brevla {brevla.__version__} from {pathlib.Path(brevla.__file__).parent}")


def events(count, seed):
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, 6, count)
    total = int(rows.sum())
    columns = {t: rng.integers(-100, 100, total).astype(t) if t.startswith("int")
               else rng.normal(0, 1, total).astype(t) for t in TYPES}
    return ak.unflatten(ak.zip(columns), rows), rng.integers(0, 8, count).astype(np.uint32)


def round_trip_in_every_codec(work):
    bank, tags = events(3000, seed=1)
    for codec in CODECS:
        for layout in LAYOUTS:
            compression = f"{codec}+{layout}"
            path = str(work / f"{codec}_{layout}.hipo")
            with brevla.recreate(path, compression=compression) as f:
                f.new_bank("TEST::Bank", bank, group=100)
                f.extend({"TEST::Bank": bank}, tags=tags)
            back = brevla.open(path)
            assert set(_brevla.Chain(path).record_compressions()) == {compression}, compression
            assert ak.array_equal(back["TEST::Bank"].arrays(), bank), compression
            assert np.array_equal(back.event_tags(), tags), compression
    print(f"round trip: {len(CODECS) * len(LAYOUTS)} codec and layout pairs, identical")


def info_on_a_sample(samples):
    # The console script pip installed beside the interpreter.
    command = pathlib.Path(sys.executable).parent / "brevla"
    done = subprocess.run([str(command), "info", str(samples / "plain_3banks.hipo")],
                          capture_output=True, text=True, env={**os.environ, "COLUMNS": "200"})
    assert done.returncode == 0, done.stderr
    assert "plain_3banks.hipo" in done.stdout and f"{PLAIN['events']:,}" in done.stdout, done.stdout
    assert "lz4+perchunk" in done.stdout, done.stdout
    print(done.stdout, end="")


def dask_read(samples):
    lazy = brevla.dask(str(samples / "plain_3banks.hipo"), "bench::hits")
    energy = ak.flatten(lazy["bench::hits"].energy.compute()).to_numpy()
    rows, total = len(energy), energy.sum(dtype=np.float64)
    assert rows == PLAIN["hits_rows"] and total == PLAIN["energy_sum"], (rows, total)
    print(f"dask: {lazy.npartitions} partition(s), {rows} hits, energy sum {total}")


def extras_with_brevla_arrays(samples):
    import particle
    import vector

    tracks = brevla.open(str(samples / "plain_3banks.hipo"))["bench::tracks"].arrays()
    frame = ak.to_dataframe(tracks[["pid", "px"]])   # pandas
    assert len(frame) == ak.count(tracks.px)
    momenta = vector.zip({"px": tracks.px, "py": tracks.py, "pz": tracks.pz})
    assert ak.all(np.isclose(momenta.pt, np.hypot(tracks.px, tracks.py)))
    assert particle.Particle.from_pdgid(11).name == "e-"
    print(f"extras: pandas {len(frame)} rows, vector pt, particle e-")


def main():
    installed_not_from_a_tree()
    with tempfile.TemporaryDirectory() as work:
        round_trip_in_every_codec(pathlib.Path(work))
    if len(sys.argv) > 1:
        samples = pathlib.Path(sys.argv[1])
        assert (samples / "plain_3banks.hipo").is_file(), f"no samples in {samples}"
        info_on_a_sample(samples)
        dask_read(samples)
        extras_with_brevla_arrays(samples)


if __name__ == "__main__":
    main()

"""Particles of brevla.events as physics objects, against NumPy formulas on the plain read: momenta
and angles, PDG masses, four-momenta, invariant masses of pairs from ak.combinations and the
missing mass of e p -> e' X; the optional particle of each linking row; the mass table beside the
`particle` package; a clear message without `vector`."""
import itertools
import subprocess
import sys

import awkward as ak
import numpy as np
import pytest
import vector
from hypothesis import given, settings
from hypothesis import strategies as st

import brevla
from brevla._masses import MASSES, masses
from clas12_runs import raw, runs  # noqa: F401 - fixtures

BEAM, PROTON = 10.6, 0.93827208816


def close(array, expected, rtol=2e-6):
    return np.allclose(np.asarray(ak.flatten(array, axis=None), dtype=np.float64), expected,
                       rtol=rtol, atol=1e-6, equal_nan=True)


def test_momenta_angles_and_masses(runs, raw):
    particles = brevla.events(runs, banks="REC::Particle").REC_Particle
    _, columns = raw["REC::Particle"]
    px, py, pz = (columns[c].astype(np.float64) for c in ("px", "py", "pz"))
    mass = np.array([MASSES.get(int(pid), np.nan) for pid in columns["pid"]])
    assert np.isnan(mass).any() and not np.isnan(mass).all()  # pid 0 is not identified

    assert close(particles.p, np.sqrt(px**2 + py**2 + pz**2))
    assert close(particles.pt, np.hypot(px, py))
    # vector computes in the columns' float32: theta near the beam line to 1e-4.
    assert close(particles.theta, np.arctan2(np.hypot(px, py), pz), rtol=1e-4)
    assert close(particles.phi, np.arctan2(py, px))
    assert close(particles.pdg_mass, mass)
    assert close(particles.p4.mass, mass)
    assert close(particles.p4.E, np.sqrt(px**2 + py**2 + pz**2 + mass**2))
    one = particles[np.argmax(ak.num(particles))][0]
    assert np.isclose(one.p4.E, np.sqrt(one.p**2 + one.pdg_mass**2))


def test_pair_masses_and_the_missing_mass(runs, raw):
    particles = brevla.events(runs, banks="REC::Particle").REC_Particle
    pions = particles[abs(particles.pid) == 211]
    pairs = ak.combinations(pions, 2)
    masses = (pairs["0"].p4 + pairs["1"].p4).mass

    offsets, columns = raw["REC::Particle"]
    p3 = np.stack([columns[c].astype(np.float64) for c in ("px", "py", "pz")], axis=1)
    energy = np.sqrt((p3**2).sum(axis=1) + 0.13957039**2)
    expected = []
    for start, stop in zip(offsets[:-1], offsets[1:]):
        rows = [r for r in range(start, stop) if abs(columns["pid"][r]) == 211]
        for a, b in itertools.combinations(rows, 2):
            e, p = energy[a] + energy[b], p3[a] + p3[b]
            expected.append(np.sqrt(e**2 - p @ p))
    assert len(expected) > 100 and close(masses, np.array(expected), rtol=1e-4)

    electron = ak.firsts(particles[particles.pid == 11])
    beam = vector.obj(px=0.0, py=0.0, pz=BEAM, E=BEAM)
    target = vector.obj(px=0.0, py=0.0, pz=0.0, E=PROTON)
    w = (beam + target - electron.p4).mass
    starts = offsets[:-1][np.diff(offsets) > 0]
    first = starts[columns["pid"][starts] == 11]  # the generator puts the electron first
    scattered = p3[first]
    e_prime = np.sqrt((scattered**2).sum(axis=1) + 0.00051099895**2)
    q = np.array([0, 0, BEAM]) - scattered
    model = np.sqrt((BEAM + PROTON - e_prime) ** 2 - (q**2).sum(axis=1))
    assert ak.sum(ak.is_none(w)) == len(w) - len(first)
    assert close(ak.drop_none(w), model, rtol=1e-4)
    assert ak.min(w) > 1.0  # the generator keeps W above the pion threshold


@pytest.mark.filterwarnings("ignore::brevla.LinkWarning")
def test_the_particle_of_a_linking_row_or_none(runs, raw):
    events = brevla.events(runs, banks=["REC::Particle", "REC::Calorimeter"])
    owners = events.REC_Calorimeter.particle
    offsets, columns = raw["REC::Calorimeter"]
    particle_offsets, particles = raw["REC::Particle"]
    event = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    pindex = columns["pindex"].astype(np.int64)
    linked = (pindex >= 0) & (pindex < np.diff(particle_offsets)[event])
    row = particle_offsets[event][linked] + pindex[linked]
    px, py, pz = (particles[c][row].astype(np.float64) for c in ("px", "py", "pz"))
    mass = np.array([MASSES.get(int(pid), np.nan) for pid in particles["pid"][row]])
    assert 0 < linked.sum() < len(linked)

    # One optional particle per calorimeter row: its momenta where it links, None elsewhere.
    assert np.array_equal(ak.to_numpy(ak.flatten(ak.is_none(owners, axis=1))), ~linked)
    for value, expected in [(owners.p, np.sqrt(px**2 + py**2 + pz**2)),
                            (owners.phi, np.arctan2(py, px)), (owners.pdg_mass, mass),
                            (owners.p4.mass, mass),
                            (owners.p4.E, np.sqrt(px**2 + py**2 + pz**2 + mass**2))]:
        flat = ak.flatten(value)
        assert np.array_equal(ak.to_numpy(ak.is_none(flat)), ~linked)
        assert close(ak.drop_none(flat), expected)
    # Rows whose particle is an electron (a row without one is not), and the electron's energy
    # over its momentum.
    electron = ak.fill_none(owners.pid == 11, False)
    assert ak.sum(electron) == np.sum(particles["pid"][row] == 11)
    fraction = ak.sum(events.REC_Calorimeter.energy[electron], axis=1) / ak.firsts(
        owners.p[electron])
    assert ak.count(fraction) == np.unique(event[linked][particles["pid"][row] == 11]).size
    flat = np.flatnonzero(linked)[0], np.flatnonzero(~linked)[0]
    starts = offsets[event[list(flat)]]
    one, none = (owners[event[f]][f - s] for f, s in zip(flat, starts))
    assert none is None and np.isclose(one.p4.E, np.sqrt(px[0]**2 + py[0]**2 + pz[0]**2 +
                                                           mass[0]**2), rtol=1e-5)


@st.composite
def pid_columns(draw):
    dtype = np.dtype(draw(st.sampled_from(["int8", "int16", "int32", "int64"])))
    info = np.iinfo(dtype)
    known = [pid for pid in MASSES if info.min <= pid <= info.max]
    pids = draw(st.lists(st.one_of(st.sampled_from(known), st.integers(info.min, info.max)),
                         max_size=50))
    return np.array(pids, dtype=dtype)


@settings(max_examples=300, deadline=None)
@given(pid_columns())
def test_masses_of_any_id_column(pid):
    expected = np.array([MASSES.get(int(p), np.nan) for p in pid], dtype=np.float32)
    assert np.array_equal(masses(pid), expected, equal_nan=True)


def test_the_mass_table_agrees_with_the_particle_package():
    particle = pytest.importorskip("particle")
    checked = 0
    for pid, mass in MASSES.items():
        try:
            known = particle.Particle.from_pdgid(pid).mass
        except particle.ParticleNotFound:
            continue
        if known is not None:
            # The package gives nuclei their atoms' masses: less the electrons, the nucleus.
            electrons = (pid // 10_000) % 1000 if pid >= 10**9 else 0
            assert mass == pytest.approx(known / 1000 - electrons * 0.00051099895, rel=1e-5,
                                         abs=1e-9), pid
            checked += 1
    assert checked >= 30


def test_without_vector_momenta_say_what_to_install(runs):
    code = ("import sys\n"
            "sys.modules['vector'] = None\n"
            "import brevla\n"
            f"particles = brevla.events({runs[0]!r}, banks='REC::Particle').REC_Particle\n"
            "print(float(particles.pdg_mass[0][0]))\n"
            "for name in ('p4', 'p', 'theta'):\n"
            "    try:\n"
            "        getattr(particles, name)\n"
            "    except ImportError as error:\n"
            "        print(error)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert float(out[0]) == pytest.approx(0.000511, rel=1e-3)
    assert out[1:] == ['computing particle momenta needs the "physics" extra, which is not '
                       'installed (vector is missing): pip install "brevla[physics]"'] * 3

"""CLAS12-like reconstructed events, written through brevla.recreate: electron scattering on a
proton at 10.6 GeV, with the detector response banks pointing back at their particles by pindex.

REC::Particle holds the scattered electron (in most events, the trigger particle: negative status;
W over the resonances and a continuum, Q2 falling from 1 GeV2) and a few hadrons and photons; REC::Calorimeter the ECAL hits (PCAL, ECin, ECout: layers 1, 4,
7) with the electron's energy at its sampling fraction (about 0.25 of its momentum);
REC::Scintillator the FTOF and CTOF hits; REC::Cherenkov the HTCC photoelectrons; REC::Track the
DC and CVT tracks; REC::Traj their crossings of detector layers; REC::ForwardTagger the FT hits
of particles below 5 degrees; RUN::config one row per event. Response rows are grouped by
detector layer within an event, so pindex does not rise row by row. Some events hold no
particle; a bank with no rows is absent from its event.

`broken` is the fraction of response rows whose pindex is made negative or past the event's
particles, as a damaged file would have them.

    python tests/python/clas12_events.py OUT.hipo [events] [compression]

The events tests write their fixtures with it, and bench/events_bench.py its million events.
"""
import sys

import awkward as ak
import numpy as np

import brevla

BEAM, PROTON = 10.6, 0.93827208816
MASS = {11: 0.000511, 22: 0.0, 211: 0.13957, -211: 0.13957, 321: 0.493677, -321: 0.493677,
        2212: 0.938272, 2112: 0.939565, 45: 1.875613, 0: 0.13957}
CHARGE = {11: -1, 22: 0, 211: 1, -211: -1, 321: 1, -321: -1, 2212: 1, 2112: 0, 45: 1, 0: 0}
HADRONS = np.array([2212, 211, -211, 321, -321, 22, 22, 2112, 0, 45], np.int32)
HADRON_ODDS = np.array([0.26, 0.2, 0.16, 0.04, 0.01, 0.16, 0.0, 0.08, 0.07, 0.02])

F, S, B, I = "float32", "int16", "int8", "int32"
BANKS = {  # name: (group, item, {column: type})
    "RUN::config": (10000, 11, {"run": I, "event": I, "torus": F, "solenoid": F}),
    "REC::Particle": (300, 31, {"pid": I, "px": F, "py": F, "pz": F, "vx": F, "vy": F, "vz": F,
                                "vt": F, "charge": B, "beta": F, "chi2pid": F, "status": S}),
    "REC::Calorimeter": (300, 32, {"index": S, "pindex": S, "detector": B, "sector": B,
                                   "layer": B, "energy": F, "time": F, "path": F, "chi2": F,
                                   "x": F, "y": F, "z": F, "lu": F, "lv": F, "lw": F,
                                   "status": S}),
    "REC::Cherenkov": (300, 33, {"index": S, "pindex": S, "detector": B, "sector": B,
                                 "nphe": F, "time": F, "path": F, "chi2": F, "x": F, "y": F,
                                 "z": F, "status": S}),
    "REC::ForwardTagger": (300, 34, {"index": S, "pindex": S, "detector": B, "energy": F,
                                     "time": F, "path": F, "chi2": F, "x": F, "y": F, "z": F,
                                     "radius": F, "size": S, "status": S}),
    "REC::Scintillator": (300, 35, {"index": S, "pindex": S, "detector": B, "sector": B,
                                    "layer": B, "component": S, "energy": F, "time": F,
                                    "path": F, "chi2": F, "x": F, "y": F, "z": F, "status": S}),
    "REC::Track": (300, 36, {"index": S, "pindex": S, "detector": B, "sector": B, "status": S,
                             "q": B, "chi2": F, "NDF": S, "px_nomm": F, "py_nomm": F,
                             "pz_nomm": F, "vx_nomm": F, "vy_nomm": F, "vz_nomm": F}),
    "REC::Traj": (300, 37, {"pindex": S, "index": S, "detector": B, "layer": B, "x": F, "y": F,
                            "z": F, "cx": F, "cy": F, "cz": F, "path": F, "edge": F}),
}


def electrons(rng, count):
    """(p, theta) of `count` scattered electrons: W over the Delta(1232), N(1520) and N(1680)
    resonances and a continuum, Q2 falling as 1/Q2^2 from 1 GeV2, kept where they reach the
    forward detector (8 to 35 degrees) with W above the pion threshold."""
    p, theta = np.empty(0), np.empty(0)
    while len(p) < count:
        peak = rng.choice([1.232, 1.52, 1.68, 0], 2 * count, p=[0.3, 0.15, 0.1, 0.45])
        w = np.where(peak > 0, peak + 0.05 * np.tan(np.pi * (rng.random(peak.size) - 0.5)),
                     rng.uniform(1.1, 3.2, peak.size))
        q2 = 1 / rng.uniform(0.1, 1, peak.size)
        e_prime = BEAM - (w**2 - PROTON**2 + q2) / (2 * PROTON)
        sin2 = q2 / (4 * BEAM * e_prime)
        seen = (w > 1.08) & (e_prime > 0.5) & (sin2 > np.sin(np.radians(4)) ** 2) & \
            (sin2 < np.sin(np.radians(17.5)) ** 2)
        p = np.concatenate([p, e_prime[seen]])
        theta = np.concatenate([theta, 2 * np.arcsin(np.sqrt(sin2[seen]))])
    return p[:count], theta[:count]


def particles(rng, events):
    """Per particle: event, its row in the event, pid, momentum components, theta, phi."""
    electron = rng.random(events) < 0.8
    hadrons = np.minimum(rng.poisson(1.8, events), 8)
    empty = rng.random(events) < 0.04
    electron[empty], hadrons[empty] = False, 0
    counts = electron + hadrons
    event = np.repeat(np.arange(events), counts)
    row = np.arange(len(event)) - np.repeat(np.cumsum(counts) - counts, counts)
    is_e = (row == 0) & electron[event]
    pid = np.where(is_e, 11, rng.choice(HADRONS, len(event), p=HADRON_ODDS)).astype(np.int32)
    p = np.minimum(0.2 + rng.exponential(0.9, len(event)), 7.0)
    theta = np.radians(np.where(pid == 22, rng.uniform(2.5, 30, len(event)),
                                rng.uniform(5, 110, len(event))))
    p[is_e], theta[is_e] = electrons(rng, int(is_e.sum()))
    phi = rng.uniform(-np.pi, np.pi, len(event))
    return dict(event=event, row=row, pid=pid, p=p, theta=theta, phi=phi, counts=counts,
                trigger=is_e)


def sector_of(phi):
    return (np.floor((np.degrees(phi) + 30) % 360 / 60) + 1).astype(np.int8)


def rounded(values, step=1e-4):
    return (np.round(np.asarray(values) / step) * step).astype(np.float32)


def particle_bank(rng, part):
    pid, p, theta, phi = part["pid"], part["p"], part["theta"], part["phi"]
    mass = np.vectorize(MASS.get, otypes=[float])(pid)
    charge = np.vectorize(CHARGE.get, otypes=[int])(pid).astype(np.int8)
    region = np.where(np.degrees(theta) < 5, 1000, np.where(np.degrees(theta) < 35, 2000, 4000))
    status = np.where(part["trigger"], -(region + 100), region + 10 * np.abs(charge))
    n = len(pid)
    return {"pid": pid, "px": rounded(p * np.sin(theta) * np.cos(phi)),
            "py": rounded(p * np.sin(theta) * np.sin(phi)), "pz": rounded(p * np.cos(theta)),
            "vx": rounded(rng.normal(0, 0.02, n)), "vy": rounded(rng.normal(0, 0.02, n)),
            "vz": rounded(rng.normal(-3, 1.5, n)), "vt": rounded(rng.normal(124.25, 0.3, n)),
            "charge": charge, "beta": rounded(p / np.sqrt(p**2 + mass**2)),
            "chi2pid": rounded(np.where(charge != 0, rng.normal(0, 1.2, n), 0)),
            "status": status.astype(np.int16)}


def responses(rng, part):
    """Per bank: the particles (indices into the particle arrays) each row answers, and the
    row's own values."""
    pid, p, theta, phi = part["pid"], part["p"], part["theta"], part["phi"]
    deg = np.degrees(theta)
    charged = np.vectorize(CHARGE.get, otypes=[int])(pid) != 0
    shower = (pid == 11) | (pid == 22)
    forward = (deg >= 5) & (deg < 35)
    out = {}

    calo = []
    for layer, share, odds in ((1, 0.6, 0.7), (4, 0.3, 0.5), (7, 0.1, 0.3)):
        hit = forward & (pid != 0) & (shower | (rng.random(len(pid)) < odds))
        at = np.flatnonzero(hit)
        sf = 0.248 - 0.012 / p[at] + rng.normal(0, 0.012, len(at))
        mip = rng.normal(0.03 * share / 0.3, 0.008, len(at)).clip(0.003)
        energy = np.where(shower[at], sf * p[at] * share * rng.normal(1, 0.08, len(at)), mip)
        calo.append((at, {"detector": 7, "layer": layer, "energy": rounded(energy.clip(0.001)),
                          "path": rounded(700 + 15 * layer + rng.normal(0, 3, len(at)), 1e-2),
                          "chi2": rounded(rng.exponential(1.5, len(at))),
                          "lu": rounded(rng.uniform(0, 420, len(at)), 0.1),
                          "lv": rounded(rng.uniform(0, 420, len(at)), 0.1),
                          "lw": rounded(rng.uniform(0, 420, len(at)), 0.1)}))
    out["REC::Calorimeter"] = calo

    scint = []
    for detector, layer, where, odds in ((12, 1, forward, 0.6), (12, 2, forward, 0.95),
                                         (4, 1, deg >= 35, 0.9)):
        at = np.flatnonzero(charged & where & (rng.random(len(pid)) < odds))
        scint.append((at, {"detector": detector, "layer": layer,
                           "component": (deg[at] % 62 + 1).astype(np.int16),
                           "energy": rounded(rng.normal(9 if detector == 12 else 5, 2, len(at))
                                             .clip(0.5)),
                           "path": rounded(650 + 20 * layer + rng.normal(0, 5, len(at)), 1e-2),
                           "chi2": rounded(rng.exponential(1, len(at)))}))
    out["REC::Scintillator"] = scint

    at = np.flatnonzero(forward & ((pid == 11) | (charged & (p > 2.7) &
                                                 (rng.random(len(pid)) < 0.3))))
    out["REC::Cherenkov"] = [(at, {"detector": 15, "nphe": rounded(rng.poisson(
        np.where(pid[at] == 11, 14, 3)), 0.1), "path": rounded(rng.normal(150, 5, len(at))),
        "chi2": rounded(rng.exponential(1, len(at)))})]

    at = np.flatnonzero(deg < 5)
    out["REC::ForwardTagger"] = [(at, {"detector": 10, "energy": rounded(p[at] *
                                       rng.normal(0.95, 0.03, len(at))),
                                       "path": rounded(rng.normal(185, 1, len(at))),
                                       "chi2": rounded(rng.exponential(1, len(at))),
                                       "radius": rounded(rng.uniform(0.5, 2, len(at))),
                                       "size": rng.integers(1, 12, len(at)).astype(np.int16)})]

    at = np.flatnonzero(charged & (deg >= 5))
    fd = deg[at] < 35
    out["REC::Track"] = [(at, {"detector": np.where(fd, 6, 5).astype(np.int8),
                               "q": np.sign(np.vectorize(CHARGE.get)(pid[at])).astype(np.int8),
                               "status": np.where(fd, 101, 1).astype(np.int16),
                               "chi2": rounded(rng.chisquare(30, len(at))),
                               "NDF": rng.integers(20, 36, len(at)).astype(np.int16),
                               "px_nomm": rounded(p[at] * np.sin(theta[at]) * np.cos(phi[at])),
                               "py_nomm": rounded(p[at] * np.sin(theta[at]) * np.sin(phi[at])),
                               "pz_nomm": rounded(p[at] * np.cos(theta[at])),
                               "vx_nomm": rounded(rng.normal(0, 0.02, len(at))),
                               "vy_nomm": rounded(rng.normal(0, 0.02, len(at))),
                               "vz_nomm": rounded(rng.normal(-3, 1.5, len(at)))})]

    traj = []
    for detector, layer, path in ((6, 6, 230), (6, 18, 350), (6, 36, 500), (12, 2, 660),
                                  (7, 1, 710)):
        at = np.flatnonzero(charged & forward)
        traj.append((at, {"detector": detector, "layer": layer,
                          "path": rounded(path / np.cos(theta[at]), 1e-2),
                          "cx": rounded(np.sin(theta[at]) * np.cos(phi[at])),
                          "cy": rounded(np.sin(theta[at]) * np.sin(phi[at])),
                          "cz": rounded(np.cos(theta[at])),
                          "edge": rounded(rng.uniform(0, 20, len(at)), 1e-2)}))
    out["REC::Traj"] = traj
    return out


def response_bank(rng, name, pieces, part, events, broken):
    """The rows of one response bank grouped by event, then by detector layer."""
    columns = BANKS[name][2]
    at = np.concatenate([a for a, _ in pieces])
    order = np.lexsort((at, np.repeat(np.arange(len(pieces)), [len(a) for a, _ in pieces]),
                        part["event"][at]))
    at = at[order]
    event = part["event"][at]
    counts = np.bincount(event, minlength=events)
    pindex = part["row"][at].astype(np.int16)
    bad = rng.random(len(at)) < broken
    pindex[bad] = np.where(rng.random(bad.sum()) < 0.5, -1,
                           part["counts"][event[bad]] + rng.integers(0, 3, bad.sum()))
    theta, phi = part["theta"][at], part["phi"][at]
    values = {"index": (np.arange(len(at)) - np.repeat(np.cumsum(counts) - counts, counts))
              .astype(np.int16), "pindex": pindex, "sector": sector_of(phi)}
    path = None
    for key in columns:
        if key in values:
            continue
        given = [v[key] for _, v in pieces] if key in pieces[0][1] else None
        if given is not None:
            values[key] = np.concatenate([np.broadcast_to(np.asarray(g), (len(a),))
                                          for g, (a, _) in zip(given, pieces)])[order]
            if key == "path":
                path = values[key]
    if path is None:
        path = np.full(len(at), 500.0)
    derived = {"time": rounded(part["vt"][at] + path / 29.98, 1e-3),
               "x": rounded(path * np.sin(theta) * np.cos(phi), 0.1),
               "y": rounded(path * np.sin(theta) * np.sin(phi), 0.1),
               "z": rounded(path * np.cos(theta), 0.1), "status": np.zeros(len(at), np.int16)}
    rows = {key: np.asarray(values[key] if key in values else derived[key]).astype(dtype)
            for key, dtype in columns.items()}
    return ak.unflatten(ak.zip(rows), counts)


def write(path, events, compression="lz4", max_record_bytes=None, seed=0, broken=0.0,
          run=5038, chunk=100_000, leave_out=()):
    """Writes `events` events to `path`, without the banks named in `leave_out` (not even in its
    dictionary); returns the writer's summary."""
    rng = np.random.default_rng(seed)
    with brevla.recreate(path, compression=compression, max_record_bytes=max_record_bytes,
                         config={"generator": "clas12_events.py"}) as f:
        for name, (group, item, columns) in BANKS.items():
            if name not in leave_out:
                f.new_bank(name, columns, group=group, item=item)
        for first in range(0, events, chunk):
            n = min(chunk, events - first)
            part = particles(rng, n)
            rec = particle_bank(rng, part)
            part["vt"] = rec["vt"]
            batch = {"REC::Particle": ak.unflatten(ak.zip(rec), part["counts"]),
                     "RUN::config": ak.unflatten(ak.zip({
                         "run": np.full(n, run, np.int32),
                         "event": np.arange(first, first + n, dtype=np.int32) + 1,
                         "torus": np.full(n, -1.0, np.float32),
                         "solenoid": np.full(n, -1.0, np.float32)}), 1)}
            for name, pieces in responses(rng, part).items():
                if name not in leave_out:
                    batch[name] = response_bank(rng, name, pieces, part, n, broken)
            f.extend(batch)
    return f.close()


if __name__ == "__main__":
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    print(write(out, count, sys.argv[3] if len(sys.argv) > 3 else "lz4"))

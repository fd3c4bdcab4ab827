"""The masses of the particles the CLAS12 reconstruction identifies, by PDG id, in GeV (PDG 2024),
looked up for a whole column at once.

An id this table does not hold (0, the reconstruction's "not identified") has mass NaN, so that a
four-vector built on it, and every combination with it, is NaN rather than quietly wrong. The id
45 is the deuteron, as CLAS12 numbers it beside the PDG's 1000010020."""
import numpy as np

MASSES = {
    11: 0.00051099895, 13: 0.1056583755, 22: 0.0, 111: 0.1349768, 211: 0.13957039,
    130: 0.497611, 310: 0.497611, 311: 0.497611, 321: 0.493677, 221: 0.547862, 223: 0.78266,
    333: 1.019461, 2112: 0.93956542052, 2212: 0.93827208816, 3122: 1.115683, 3112: 1.197449,
    3212: 1.192642, 3222: 1.18937, 3312: 1.32171, 3322: 1.31486, 3334: 1.67245,
    45: 1.87561294257, 1000010020: 1.87561294257, 1000010030: 2.80892113668,
    1000020030: 2.80839160743, 1000020040: 3.7273794066,
}
# Antiparticles have the particle's mass; neutral bosons are their own.
MASSES.update({-pid: mass for pid, mass in list(MASSES.items())
               if pid not in (22, 111, 130, 310, 221, 223, 333, 45) and pid < 10**9})

# Ids within +-2^15 are looked up by their low 16 bits, read in place through a strided view of
# the id column (so no temporary array is made), in a table of 65,536 masses; larger ids
# (nuclei) are found by a search.
_HALF = 1 << 15
_LOW = np.full(1 << 16, np.nan, dtype=np.float32)
for _pid, _mass in MASSES.items():
    if -_HALF <= _pid < _HALF:
        _LOW[_pid & 0xFFFF] = _mass
_FAR = np.array(sorted(pid for pid in MASSES if not -_HALF <= pid < _HALF), dtype=np.int64)
_FAR_MASSES = np.array([MASSES[pid] for pid in _FAR], dtype=np.float32)


def masses(pid):
    """The mass of each id of the integer array `pid`, as float32 (the dtype of momenta in
    CLAS12 banks); NaN for ids the table does not hold."""
    pid = np.ascontiguousarray(pid)
    if pid.dtype.itemsize < 2:
        pid = pid.astype(np.int16)
    # Little-endian, as brevla's hosts are: each id's low 16 bits come first. They never reach
    # the table's length, so "wrap" wraps nothing; it spares the check "raise" makes (half the
    # time of the gather on a strided index).
    out = np.take(_LOW, pid.view(np.uint16)[::pid.itemsize // 2], mode="wrap")
    if len(pid) and (pid.max() >= _HALF or pid.min() < -_HALF):
        far = np.flatnonzero((pid >= _HALF) | (pid < -_HALF))
        at = np.searchsorted(_FAR, pid[far]).clip(max=len(_FAR) - 1)
        known = _FAR[at] == pid[far]
        out[far] = np.where(known, _FAR_MASSES[at], np.float32(np.nan))
    return out

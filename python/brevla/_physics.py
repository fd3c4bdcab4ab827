"""Particle banks as physics objects. The rows of a bank with the columns pid, px, py and pz (as
REC::Particle, MC::Particle) are records named "brevla.Particle": they have the `vector`
package's three-momentum behaviours (`p`, `pt`, `theta`, `phi`, `eta`, `deltaphi`, ...), the
PDG mass of their pid (`pdg_mass`, NaN for an id the table does not hold) and their four-momentum
`p4`, a `vector` Momentum4D of px, py, pz and that mass, which adds, subtracts and gives `mass`,
`E`, `M2`... Arithmetic on particles goes through `p4`.

`vector` is the optional extra "physics"; without it the momentum attributes raise an
ImportError that says how to install it, and the rest of the arrays works as before."""
import awkward as ak
import numpy as np

from . import _extras
from ._masses import masses

PARTICLE = "brevla.Particle"
_COLUMNS = ("pid", "px", "py", "pz")

try:
    import vector
    from vector.backends.awkward import MomentumArray3D, MomentumRecord3D
    from vector.backends.awkward import behavior as _vector_behavior
except ImportError:
    vector = None


def is_particle_bank(columns):
    """Whether a bank of these columns (name -> dtype) holds particles: an integer pid and
    floating-point px, py and pz."""
    if not all(name in columns for name in _COLUMNS):
        return False
    kinds = [np.dtype(columns[name]).kind for name in _COLUMNS]
    return kinds == ["i", "f", "f", "f"]


def _need_vector():
    if vector is None:
        _extras.require("physics", "computing particle momenta")
        # Installed, yet its Awkward backend failed to import when this module was.
        raise ImportError("computing particle momenta needs vector.backends.awkward, which "
                          "failed to import")


def _pdg_masses(pid):
    """The masses of a layout of pids, as a layout of the same structure."""
    if pid.backend.name == "typetracer":
        return ak.values_astype(ak.typetracer.touch_data(pid, highlevel=False), np.float32,
                                highlevel=False)

    def leaf(layout, **kwargs):
        if layout.is_numpy:
            return ak.contents.NumpyArray(masses(layout.data))
        return None

    return ak.transform(leaf, pid, highlevel=False)


class _Particles:
    """What particle arrays add to `vector`'s momenta."""

    @property
    def pdg_mass(self):
        """The mass of each particle's pid, in GeV (float32; NaN for an id not in the table)."""
        return ak.Array(_pdg_masses(ak.to_layout(self["pid"])), behavior=self.behavior)

    @property
    def p4(self):
        """Four-momenta (px, py, pz and the pid's mass) as `vector` Momentum4D records."""
        _need_vector()

        # Each particle record becomes one of px, py, pz and mass, in place: the lists and
        # selections around it stay as they are, and the momenta are not copied.
        def four_momenta(layout, **kwargs):
            if layout.is_record and layout.parameter("__record__") == PARTICLE:
                return ak.contents.RecordArray(
                    [layout.content("px"), layout.content("py"), layout.content("pz"),
                     _pdg_masses(layout.content("pid"))], ["px", "py", "pz", "mass"],
                    length=layout.length, parameters={"__record__": "Momentum4D"})
            return None

        return ak.transform(four_momenta, self, behavior=self.behavior)


class _OneParticle:
    """The same for one particle."""

    @property
    def pdg_mass(self):
        return masses(np.array([self["pid"]]))[0]

    @property
    def p4(self):
        _need_vector()
        return vector.obj(px=self["px"], py=self["py"], pz=self["pz"], mass=self.pdg_mass)


if vector is None:
    class _Momenta:
        """Stands for `vector`'s behaviours when it is missing."""

        def _missing(self):
            _need_vector()

        p = pt = theta = phi = eta = property(_missing)

    class ParticleArray(_Particles, _Momenta, ak.Array):
        """Particle rows, several or jagged."""

    class ParticleRecord(_OneParticle, _Momenta, ak.Record):
        """One particle row."""
else:
    class ParticleArray(_Particles, MomentumArray3D):
        """Particle rows, several or jagged, with `vector`'s momentum behaviours."""

    class ParticleRecord(_OneParticle, MomentumRecord3D):
        """One particle row, with `vector`'s momentum behaviours."""


behavior = {} if vector is None else dict(_vector_behavior)
behavior[PARTICLE] = ParticleRecord
behavior["*", PARTICLE] = ParticleArray

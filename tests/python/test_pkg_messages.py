"""What a user reads where something stops them: a feature whose extra is not installed names the
extra in one line; warnings point at the user's own line, and a Dask computation does not repeat
them per partition."""
import subprocess
import sys
import warnings

import awkward as ak
import dask
import numpy as np
import pytest

import brevla
from clas12_runs import runs  # noqa: F401 - fixture
from hipo_bytes import data_records, unfinished

# Each case: the modules hidden, the code run, the extra and the module the message names.
EXTRAS = [
    (["hist"], "cli hist", "brevla hist", "plot", "hist"),
    (["matplotlib"], "cli hist", "brevla hist", "plot", "matplotlib"),
    (["dask"], "brevla.dask(path)", "brevla.dask", "dask", "dask"),
    (["dask_awkward"], "brevla.dask(path)", "brevla.dask", "dask", "dask_awkward"),
    (["dask"], "brevla.events(path, dask=True)", "brevla.events(..., dask=True)", "dask",
     "dask"),
    (["pandas"], "brevla.open(path).arrays(library='pd')", 'library="pd"', "pandas", "pandas"),
]


@pytest.mark.parametrize("hidden, call, feature, extra, module", EXTRAS)
def test_a_missing_extra_is_named_in_one_line(samples, tmp_path, hidden, call, feature, extra,
                                              module):
    path = str(samples / "plain_3banks.hipo")
    hide = "".join(f"sys.modules[{name!r}] = None\n" for name in hidden)
    if call == "cli hist":
        code = (f"import sys\n{hide}from brevla.cli import main\n"
                f"sys.argv = ['brevla', 'hist', {path!r}, 'bench::hits/energy', '-o', "
                f"{str(tmp_path / 'h.png')!r}]\nmain()\n")
    else:
        code = f"import sys\n{hide}import brevla\npath = {path!r}\n{call}\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    message = (f'{feature} needs the "{extra}" extra, which is not installed ({module} is '
               f'missing): pip install "brevla[{extra}]"')
    if call == "cli hist":
        assert done.returncode == 1 and done.stderr == f"Error: {message}\n", done.stderr
    else:
        assert done.returncode == 1
        assert done.stderr.splitlines()[-1] == f"brevla._extras.MissingExtra: {message}"
        assert "ModuleNotFoundError" not in done.stderr and "During handling" not in done.stderr


def cut_run(folder):
    """A file of several records whose writer was stopped in its last record."""
    path = folder / "whole.hipo"
    with brevla.recreate(path, max_record_bytes=2000) as f:
        f.new_bank("A::b", {"x": "int32", "y": "float64"}, group=5, item=1)
        f.extend({"A::b": (np.arange(0, 3001, 3), {"x": np.arange(3000, dtype=np.int32),
                                                   "y": np.arange(3000.0)})})
    data = path.read_bytes()
    offset, length, *_ = data_records(data)[-1]
    cut = folder / "cut.hipo"
    cut.write_bytes(unfinished(data[:offset + length // 2]))
    return cut


# Each call leads to an IncompleteFileWarning, through brevla and for some through Awkward.
INCOMPLETE = {
    "open": lambda path: brevla.open(path),
    "concatenate": lambda path: brevla.concatenate(path, "A::b/x"),
    "iterate": lambda path: list(brevla.iterate(path, "A::b/x")),
    "events": lambda path: brevla.events(path),
    "dask": lambda path: brevla.dask(path),
}


@pytest.mark.parametrize("call", INCOMPLETE)
def test_an_incomplete_file_is_warned_of_at_the_users_line(tmp_path, call):
    cut = cut_run(tmp_path)
    with pytest.warns(brevla.IncompleteFileWarning) as caught:
        INCOMPLETE[call](cut)
    assert [w.filename for w in caught] == [__file__]


def test_rows_linking_to_nothing_are_warned_of_at_the_users_line(runs):  # noqa: F811
    with pytest.warns(brevla.LinkWarning) as eager:
        brevla.events(runs[0], lazy=False)
    events = brevla.events(runs[0])
    # Lazily, the link is built when a computation first touches it, inside Awkward.
    with pytest.warns(brevla.LinkWarning) as lazy:
        ak.sum(events.REC_Particle.Calorimeter.energy)
    assert eager and lazy and {w.filename for w in [*eager, *lazy]} == {__file__}


def test_a_dask_computation_warns_once_not_once_per_partition(tmp_path, runs):  # noqa: F811
    cut = cut_run(tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lazy = brevla.dask(cut, "A::b/x", step_size=100)
        assert lazy.npartitions > 3
        dask.compute(ak.sum(lazy["A::b"].x), scheduler="sync")
        events, report = brevla.events(runs, dask=True, step_size=300, report=True)
        assert events.npartitions > 3
        _, report = dask.compute(ak.sum(events.REC_Particle.Calorimeter.energy), report,
                                 scheduler="sync")
    assert [(w.category, w.filename) for w in caught] == \
        [(brevla.IncompleteFileWarning, __file__)]
    # The rows a link leaves out are counted in the report instead.
    assert ak.sum(report.unlinked) > 0

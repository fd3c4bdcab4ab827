"""What the installed distribution says about itself: one version everywhere, and extras named
for what they bring."""
import importlib.metadata
import pathlib
import subprocess
import sys

import _brevla
import brevla


def test_one_version_in_the_metadata_the_package_and_the_command():
    version = importlib.metadata.version("brevla")
    assert brevla.__version__ == _brevla.__version__ == version
    # The console script pip made beside the interpreter, as a user runs it.
    command = pathlib.Path(sys.executable).parent / "brevla"
    done = subprocess.run([str(command), "--version"], capture_output=True, text=True, check=True)
    assert done.stdout == f"brevla, version {version}\n"


# What each extra is named for; `all` brings every other one.
EXTRAS = {
    "dask": {"dask", "dask-awkward", "distributed"},
    "plot": {"matplotlib", "hist", "mplhep"},
    "pandas": {"pandas"},
    "physics": {"vector"},
    "xrootd": {"fsspec", "fsspec-xrootd", "xrootd"},
    "http": {"fsspec", "aiohttp"},
    "s3": {"fsspec", "s3fs"},
    "remote": {"fsspec"},
}


def test_each_extra_brings_what_it_is_named_for_and_all_brings_every_one():
    from packaging.requirements import Requirement   # awkward's own dependency

    meta = importlib.metadata.metadata("brevla")
    assert set(meta.get_all("Provides-Extra")) == set(EXTRAS) | {"all"}
    requirements = [Requirement(text) for text in importlib.metadata.requires("brevla")]

    def brought_by(extra):
        return {r.name: r for r in requirements
                if r.marker is not None and r.marker.evaluate({"extra": extra})}

    for extra, names in EXTRAS.items():
        assert set(brought_by(extra)) == names, extra
    [everything] = brought_by("all").values()
    assert everything.name == "brevla" and everything.extras == set(EXTRAS)

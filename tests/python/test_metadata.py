"""What the installed distribution says about itself: one version everywhere, extras named for
what they bring, its types to type checkers and its names to `dir`."""
import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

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


def test_type_checkers_find_the_types_of_the_package_and_the_module(tmp_path):
    # The stub beside the module, for editors and pdoc, and as the stub package mypy reads; the
    # package's own annotations, which py.typed marks as meant for type checkers (PEP 561).
    installed = {str(path) for path in importlib.metadata.files("brevla")}
    assert {"_brevla.pyi", "_brevla-stubs/__init__.pyi", "brevla/py.typed"} <= installed
    assert pathlib.Path(_brevla.__file__).with_name("_brevla.pyi").is_file()
    assert pathlib.Path(brevla.__file__).with_name("py.typed").is_file()
    pytest.importorskip("mypy")
    probe = tmp_path / "probe.py"
    probe.write_text("import _brevla, brevla\n"
                     "reveal_type(_brevla.compression_name)\n"
                     "reveal_type(brevla.recreate)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                           str(probe)], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
    assert 'Revealed type is "def (name: str) -> str"' in done.stdout
    assert '-> brevla.writing.HipoWriter"' in done.stdout


def test_dir_lists_the_lazy_names_without_importing_their_libraries():
    # A fresh interpreter, as this one may hold Dask and vector already.
    code = ("import sys, brevla\n"
            "listed = dir(brevla)\n"
            "print(sorted({'dask', 'events', *brevla.__all__} - set(listed)))\n"
            "print(sorted({'dask', 'dask_awkward', 'vector'} & set(sys.modules)))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "[]\n[]\n"

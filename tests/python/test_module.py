import importlib.metadata
import shutil
import subprocess

import pytest

import _brevla


def test_version_and_exception_hierarchy():
    assert _brevla.__version__ == importlib.metadata.version("brevla")
    assert issubclass(_brevla.BrevlaError, Exception)
    assert issubclass(_brevla.CorruptFileError, _brevla.BrevlaError)
    assert _brevla.BrevlaError.__module__ == "_brevla"
    assert _brevla.BrevlaError.__name__ == "BrevlaError"
    assert _brevla.CorruptFileError.__qualname__ == "CorruptFileError"
    assert _brevla.BrevlaError.__doc__ == "Base class for every brevla error."
    assert _brevla.CorruptFileError.__doc__ == (
        "A HIPO file or record was malformed, truncated, or failed to decompress."
    )
    assert _brevla.__doc__ == ""


def test_the_module_exports_its_init_function_alone():
    if shutil.which("nm") is None:
        pytest.skip("needs nm from binutils")
    listing = subprocess.run(["nm", "-D", "--defined-only", _brevla.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__brevla"]

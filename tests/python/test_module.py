import gc
import importlib.metadata
import importlib.util
import shutil
import subprocess

import numpy as np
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


def test_each_module_object_has_its_own_types_and_errors(tmp_path):
    """A second module object (another interpreter's, or a re-import) makes its own types and
    exception classes; its objects raise its classes and make arrays, and dropping it leaves
    the first working."""
    spec = importlib.util.find_spec("_brevla")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    for name in ["Chain", "Writer", "Progress", "BrevlaError", "CorruptFileError"]:
        assert getattr(second, name) is not getattr(_brevla, name), name
        assert getattr(second, name).__qualname__ == getattr(_brevla, name).__qualname__

    path = tmp_path / "one.hipo"
    writer = second.Writer(str(path), compression="lz4")
    writer.add_schema("b::x", [("v", "I")], group=1, item=1)
    writer.extend([("b::x", np.array([0, 2, 3]), [("v", np.array([4, 5, 6], np.int32))])])
    writer.close()
    ((_, offsets, [(_, values, _)]),) = second.Chain(str(path)).read_columns([("b::x", ["v"])])
    assert offsets.tolist() == [0, 2, 3] and values.tolist() == [4, 5, 6]

    broken = tmp_path / "broken.hipo"
    broken.write_bytes(b"\0" * 100)
    for module in [second, _brevla]:
        with pytest.raises(module.CorruptFileError) as caught:
            module.Chain(str(broken))
        assert type(caught.value) is module.CorruptFileError

    del second, writer
    gc.collect()
    assert _brevla.Chain(str(path)).read_columns([("b::x", ["v"])])[0][2][0][1].tolist() == \
        [4, 5, 6]
    assert values.tolist() == [4, 5, 6]  # its memory outlives the module that made it

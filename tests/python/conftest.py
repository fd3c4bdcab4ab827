import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

SAMPLES = pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "samples"


@pytest.fixture
def samples():
    if not SAMPLES.is_dir():
        pytest.skip("the shared sample files are not available")
    return SAMPLES.resolve()


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a file under tmp_path and returns its path as str."""
    def _write(name, data):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return str(path)
    return _write

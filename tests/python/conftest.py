import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

# Files written by other HIPO implementations (their README says which and what they hold).
SAMPLES = pathlib.Path(__file__).resolve().parents[1] / "data" / "samples"


@pytest.fixture
def samples():
    return SAMPLES


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a file under tmp_path and returns its path as str."""
    def _write(name, data):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return str(path)
    return _write

"""What the installed distribution says about itself: one version everywhere."""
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

"""The user guide's blocks run, in order, as a reader would paste them: Python blocks in one
namespace, shell blocks line by line as commands, all in one scratch folder."""
import contextlib
import io
import pathlib
import re
import shlex
import subprocess
import sys

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"
BLOCK = re.compile(r"^```(python|sh)\n(.*?)^```", re.S | re.M)


def run_shell(block, number):
    for line in block.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        assert words[0] == "brevla", f"guide block {number} runs {words[0]}, not brevla"
        done = subprocess.run([sys.executable, "-m", "brevla", *words[1:]], capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, f"guide block {number}: {line}\n{done.stdout}{done.stderr}"


def test_the_guide_runs(tmp_path, monkeypatch):
    blocks = BLOCK.findall(GUIDE.read_text())
    assert {kind for kind, _ in blocks} == {"python", "sh"}
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for number, (kind, block) in enumerate(blocks, 1):
        if kind == "sh":
            run_shell(block, number)
            continue
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(block, f"{GUIDE.name}, block {number}", "exec"), namespace)

"""The user guide's blocks run, in order, as a reader would paste them: Python blocks in one
namespace, shell blocks line by line as commands, all in one scratch folder; the example servers
of its remote files are the tests' own."""
import contextlib
import io
import pathlib
import re
import shlex
import subprocess
import sys

from servers import (_http_session, _s3_session, _xrootd_session, http_server,  # noqa: F401
                     s3_server, xrootd_server)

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


def on_servers(block, servers, folder):
    """The block with the guide's example servers replaced by the test's own, which are given
    the files written so far."""
    xrootd, http, s3 = servers
    replace = {"https://s3.example.org": s3.endpoint_url,
               '"my-key"': repr(s3.storage_options["key"]),
               '"my-secret"': repr(s3.storage_options["secret"])}
    for server, example in [(xrootd, "root://xrootd.example.org//data/"),
                            (http, "https://data.example.org/"), (s3, "s3://clas12-data/")]:
        for path in folder.glob("*.hipo"):
            server.put(str(path), path.name)
        replace[example] = server.url("run.hipo")[:-len("run.hipo")]
    for example, real in replace.items():
        block = block.replace(example, real)
    return block


def test_the_guide_runs(tmp_path, monkeypatch, xrootd_server, http_server, s3_server):
    blocks = BLOCK.findall(GUIDE.read_text())
    assert {kind for kind, _ in blocks} == {"python", "sh"}
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for number, (kind, block) in enumerate(blocks, 1):
        if kind == "sh":
            run_shell(block, number)
            continue
        if ".example.org" in block:
            block = on_servers(block, (xrootd_server, http_server, s3_server), tmp_path)
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(block, f"{GUIDE.name}, block {number}", "exec"), namespace)

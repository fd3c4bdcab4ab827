"""The brevla command through click's runner: info, ls, dump, skim, convert (their progress bar
moving during the copy), hist, the errors a user meets; as a real process, and in a terminal
where Ctrl-C stops a copy."""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time

import awkward as ak
import numpy as np
import pytest
from click.testing import CliRunner
from rich.console import Console

import _brevla
import brevla
from brevla import cli
from hipo_bytes import bank, data_records, event, hipo_file, record, unfinished


@pytest.fixture(autouse=True)
def wide_console(monkeypatch):
    # Tables fit whole paths and names, so that the output can be matched.
    monkeypatch.setattr(cli, "console", Console(width=250, highlight=False))


def run(*args, code=0):
    result = CliRunner().invoke(cli.cli, [str(a) for a in args], catch_exceptions=False)
    assert result.exit_code == code, result.output
    return result.output


@pytest.fixture
def tagged(tmp_path):
    """A file with an array column and tag names, written by brevla; its configuration stays
    behind in the file it was skimmed from, "written.hipo" beside it."""
    path = tmp_path / "written.hipo"
    with brevla.recreate(path, compression="lz4perbank", config={"run": "6234"}) as f:
        f.new_bank("REC::Particle", {"pid": "int32", "xyz": "float32[3]"}, group=300, item=1)
        rows = np.arange(6)
        f.extend({"REC::Particle": (np.array([0, 1, 1, 6]), {
            "pid": (rows * 11).astype(np.int32),
            "xyz": np.stack([rows, -rows, rows * 0.5], axis=1).astype(np.float32)})},
            tags=[1, 2, 3])
    named = tmp_path / "tagged.hipo"
    brevla.open(path).skim(named, tag_names={"electron": 0, "good": 1})
    return named


def test_info_lists_each_file_and_a_total(samples, tagged):
    out = run("info", samples / "plain_3banks.hipo", samples / "bench*.hipo", tagged)
    lines = {line.split("│")[1].strip(): line for line in out.splitlines() if "│" in line}
    # Files are named by their last components, as few as tell them apart.
    plain = lines["plain_3banks.hipo"]
    assert "1,000" in plain and "lz4+perchunk" in plain and "160.4 kB" in plain
    assert "2,000" in lines["bench_2banks_small.hipo"]
    assert "lz4+perchunk" in lines["tagged.hipo"]
    assert "3,003" in lines["3 files"]
    # Files of one folder: the folder once, under the table.
    one = run("info", tagged, tagged.parent / "written.hipo")
    assert f"in {tagged.parent}" in one and "│ tagged.hipo" in one
    (tagged.parent / "sub").mkdir()
    shutil.copy(samples / "plain_3banks.hipo", tagged.parent / "sub" / "tagged.hipo")
    both = run("info", tagged, tagged.parent / "sub" / "tagged.hipo")
    assert f"│ {tagged.parent.name}/tagged.hipo" in both and "│ sub/tagged.hipo" in both


def test_info_says_whether_other_hipo_readers_read_each_file(samples, tmp_path):
    def written(name, compression):
        path = tmp_path / name
        with brevla.recreate(path, max_record_bytes=400,
                             **({} if compression is None else {"compression": compression})) as f:
            f.new_bank("A::b", {"x": "int32"}, group=5, item=1)
            f.extend({"A::b": (np.arange(101), {"x": np.arange(100, dtype=np.int32)})})
        return path

    # Records of both kinds in one file: standard ones built here, then a per-column one.
    columns = written("columns.hipo", "lz4+percolumn").read_bytes()
    offset, length, *_ = data_records(columns)[0]
    standard = record([event([bank(5, 1, [("i", [e])])]) for e in range(3)])
    (tmp_path / "mixed.hipo").write_bytes(hipo_file(
        [standard, columns[offset:offset + length]], schemas=["{A::b/5/1}{x/I}"]))
    # Each file's compressions, those other readers cannot read marked.
    files = {"plain_3banks.hipo": "lz4+perchunk", "default.hipo": "lz4+perchunk",
             "none.hipo": "none+perchunk", "gzip.hipo": "gzip+perchunk",
             "lz4best.hipo": "lz4hc+perchunk", "columns.hipo": "lz4+percolumn*",
             "banks.hipo": "lz4+perbank*", "zstd.hipo": "zstd+perchunk*",
             "mixed.hipo": "none+perchunk, lz4+percolumn*"}
    for name, compression in [("default.hipo", None), ("none.hipo", "none"),
                              ("gzip.hipo", "gzip"), ("lz4best.hipo", "lz4best"),
                              ("banks.hipo", "lz4+perbank"), ("zstd.hipo", "zstd")]:
        written(name, compression)
    shutil.copy(samples / "plain_3banks.hipo", tmp_path)
    out = run("info", *sorted(tmp_path.glob("*.hipo")))
    rows = {cells[1].strip(): [c.strip() for c in cells[1:-1]]
            for cells in (line.split("│") for line in out.splitlines()) if len(cells) > 7}
    assert {name: rows[name][5] for name in files} == files
    note = " ".join(out.split())
    assert ("* a layout or codec of brevla's own: other HIPO readers cannot read banks.hipo, "
            "columns.hipo, mixed.hipo and 1 more; `brevla convert FILE COPY` writes a copy that "
            "they read.") in note
    readable = [tmp_path / name for name, compression in files.items() if "*" not in compression]
    assert "Every HIPO reader reads these files." in run("info", *readable)


def test_ls_shows_banks_types_tags_and_config(tagged):
    out = run("ls", tagged) + run("ls", tagged.parent / "written.hipo")
    assert "3 events" in out
    for row in [("REC::Particle", "300", "1", "pid", "int32"), ("xyz", "float32[3]"),
                ("electron", "0"), ("good", "1"), ("run", "6234")]:
        assert any(all(cell in line.split("│") or f" {cell} " in line for cell in row)
                   for line in out.splitlines()), row


def test_dump_shows_rows_of_the_events_asked(samples, tagged):
    out = run("dump", samples / "plain_3banks.hipo", "bench::tracks", "-n", "2", "-s", "2")
    assert "event 2" in out and "event 3" in out and "event 4" not in out
    assert "-498" in out and "-497" in out  # pid = (e mod 1000) - 500 + r
    assert "bench::hits" not in out
    out = run("dump", tagged, "-n", "3", "--max-rows", "2")
    assert "tag 0x00000003" in out and "REC::Particle (5 rows)" in out
    assert "[1.0, -1.0, 0.5]" in out and "..." in out


@pytest.mark.parametrize("args, kept", [
    (["--require", "bench::tracks"], lambda e: e % 4 != 0),
    (["-r", "bench::tracks", "-c", "gzip"], lambda e: e % 4 != 0),
    (["-r", "bench::tracks", "--keep", "bench::tracks", "-k", "bench::event"],
     lambda e: e % 4 != 0),
    ([], lambda e: True),
])
def test_skim_copies_the_events_that_pass(samples, tmp_path, args, kept):
    dst = tmp_path / "out.hipo"
    out = run("skim", samples / "plain_3banks.hipo", dst, *args)
    e = np.arange(1000)
    banks = [a for a, flag in zip(args[1:], args) if flag in ("--keep", "-k")] or None
    expected = brevla.open(samples / "plain_3banks.hipo").arrays(banks, entries=e[kept(e)])
    back = brevla.open(dst)
    assert ak.to_list(back.arrays()) == ak.to_list(expected)
    assert f"{len(expected):,}" in out


def test_tag_filters_take_names_and_numbers(tagged, tmp_path):
    for args, tags in [(["--any-tag", "good"], [2, 3]), (["-a", "0"], [1, 3]),
                       (["--tag", "3"], [3]), (["-t", "electron", "-t", "0x2"], [1, 2])]:
        dst = tmp_path / "out.hipo"
        run("skim", tagged, dst, *args)
        assert brevla.open(dst).event_tags().tolist() == tags, args


def test_convert_changes_the_layout_and_keeps_the_events(samples, tmp_path):
    dst = tmp_path / "converted.hipo"
    run("convert", samples / "user_config.hipo", dst, "--compression", "zstd+percolumn")
    assert set(_brevla.Chain(str(dst)).record_compressions()) == {"zstd+percolumn"}
    original = brevla.open(samples / "user_config.hipo")
    assert ak.to_list(brevla.open(dst).arrays()) == ak.to_list(original.arrays())


def test_the_progress_bar_moves_during_the_copy(samples, tmp_path, monkeypatch):
    sources = tmp_path / "run"
    sources.mkdir()
    for i in range(40):
        shutil.copy(samples / "plain_3banks.hipo", sources / f"part{i:02}.hipo")
    updates = []

    class Recording(cli.Progress):
        def update(self, task, **fields):
            if "completed" in fields:
                updates.append(fields["completed"])
            super().update(task, **fields)

    monkeypatch.setattr(cli, "Progress", Recording)
    # Events are counted as they reach the writer, which on these small files takes a fraction
    # of a second: looked at often enough, the count is seen between its ends.
    monkeypatch.setattr(brevla.writing, "PROGRESS_INTERVAL", 0.002)
    run("convert", sources, tmp_path / "all.hipo", "-c", "lz4")
    assert updates == sorted(updates) and updates[-1] == 40000
    assert len({u for u in updates if 0 < u < 40000}) >= 2


def test_hist_writes_an_image_with_the_counts(samples, tagged, tmp_path):
    image = tmp_path / "energy.png"
    out = run("hist", samples / "plain_3banks.hipo", "bench::hits/energy", "-o", image,
              "--bins", "20", "--range", "10", "100", "--log")
    assert image.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    energy = ak.flatten(brevla.open(samples / "plain_3banks.hipo")["bench::hits"]
                        .arrays("energy").energy).to_numpy()
    inside = np.count_nonzero((energy >= 10) & (energy < 100))
    assert (f"{inside:,} in range, {np.count_nonzero(energy < 10):,} below, "
            f"{np.count_nonzero(energy >= 100):,} above, 20 bins") in out
    # One component of an array column, over the values' own extent.
    out = run("hist", tagged, "REC::Particle/xyz[1]", "-o", tmp_path / "y.svg")
    assert "6 in range, 0 below, 0 above" in out and (tmp_path / "y.svg").exists()


@pytest.mark.parametrize("args, message", [
    (["info", "no/such.hipo"], "Error: io error: no such file or directory: no/such.hipo"),
    (["info", "{tmp}/*.hipo"], "no HIPO file matches: '{tmp}/*.hipo'"),
    (["ls", "{samples}/plain_3banks.hipo/x"], "no such file or directory"),
    (["dump", "{samples}/plain_3banks.hipo", "REC::Nope"], "no bank or column named 'REC::Nope'"),
    (["hist", "{samples}/plain_3banks.hipo", "bench::hits/nope"], "has no column 'nope'"),
    (["hist", "{samples}/plain_3banks.hipo", "energy"], "expected BANK/COLUMN"),
    (["skim", "{samples}/plain_3banks.hipo", "{tmp}/o.hipo", "-a", "nosuch"],
     "unknown tag name 'nosuch'"),
    (["skim", "{samples}/plain_3banks.hipo", "{samples}/plain_3banks.hipo"],
     "is the input file"),
])
def test_user_errors_are_one_line_not_a_traceback(samples, tmp_path, args, message):
    args = [a.format(samples=samples, tmp=tmp_path) for a in args]
    result = CliRunner().invoke(cli.cli, args)
    assert result.exit_code in (1, 2), result.output
    assert message.format(tmp=tmp_path) in result.output
    assert "Traceback" not in result.output
    assert not isinstance(result.exception, (KeyError, ValueError, OSError))


@pytest.mark.parametrize("args, option", [
    (["dump", "{plain}", "-s", "-1"], "'-s' / '--start'"),
    (["dump", "{plain}", "-s", "1000"], "'-s' / '--start'"),
    (["dump", "{plain}", "-n", "-1"], "'-n' / '--events'"),
    (["dump", "{plain}", "-n", "0"], "'-n' / '--events'"),
    (["skim", "{plain}", "{tmp}/o.hipo", "-t", "-3"], "'-t' / '--tag'"),
    (["skim", "{plain}", "{tmp}/o.hipo", "-t", "0x100000000"], "'-t' / '--tag'"),
    (["skim", "{plain}", "{tmp}/o.hipo", "-a", "32"], "'-a' / '--any-tag'"),
    (["convert", "{plain}", "{tmp}/o.hipo", "-c", "brotli"], "'-c' / '--compression'"),
    (["convert", "{plain}", "{tmp}/o.hipo", "-c", "zstd9"], "'-c' / '--compression'"),
    (["hist", "{plain}", "bench::hits/energy", "--range", "5", "1"], "'--range'"),
    (["hist", "{plain}", "bench::hits/energy", "--bins", "0"], "'-b' / '--bins'"),
])
def test_a_bad_value_is_one_line_naming_its_option(samples, tmp_path, monkeypatch, capsys, args,
                                                   option):
    args = [a.format(plain=samples / "plain_3banks.hipo", tmp=tmp_path) for a in args]
    monkeypatch.setattr(sys, "argv", ["brevla", *args])
    with pytest.raises(SystemExit) as exited:
        cli.main()
    out, err = capsys.readouterr()
    assert exited.value.code == 2
    assert err.count("\n") == 1 and err.startswith("Error: ") and option in err, err
    assert not (tmp_path / "o.hipo").exists()


@pytest.mark.parametrize("name, stored", [
    ("zstd3", "zstd+perchunk"), ("lz4+percolumn", "lz4+percolumn"), ("gzip+bank", "gzip+perbank"),
    ("none", "none+perchunk"), ("lz4best", "lz4hc+perchunk")])
def test_every_compression_name_of_the_writers_is_taken(samples, tmp_path, name, stored):
    out = run("convert", samples / "plain_3banks.hipo", tmp_path / "o.hipo", "-c", name)
    assert "1,000 events" in out
    assert brevla.open(tmp_path / "o.hipo").chain.record_compressions() == [stored]
    assert _brevla.compression_name(name).replace("zstd3", "zstd") == stored


def test_runs_as_a_process(samples, tmp_path):
    env = dict(os.environ, COLUMNS="250")
    done = subprocess.run([sys.executable, "-m", "brevla", "convert",
                           str(samples / "plain_3banks.hipo"), str(tmp_path / "p.hipo"),
                           "-c", "lz4"], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "1,000 events" in done.stdout
    done = subprocess.run([sys.executable, "-m", "brevla", "info", str(tmp_path / "p.hipo")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0 and "lz4+perchunk" in done.stdout, done.stderr


@pytest.mark.parametrize("key, args, summary", [
    # Integers: bins of whole numbers centred on them, no comb of empty bins between values.
    ("bench::hits/sector", [], "86 bins over [-128.5, 129.5)"),
    ("bench::hits/sector", ["-b", "300"], "256 bins over [-128.5, 127.5)"),
    # Large numbers keep every digit that tells them apart.
    ("bench::event/evnum", [], "100 bins over [999999999999.5, 1000000000999.5)"),
    ("bench::tracks/pz", ["--range", "0", "1", "-b", "4"], "4 bins over [0, 1)"),
])
def test_hist_bins_integers_on_integers_and_prints_full_ranges(samples, tmp_path, key, args,
                                                              summary):
    out = run("hist", samples / "plain_3banks.hipo", key, "-o", tmp_path / "h.png", *args)
    assert summary in " ".join(out.split()), out


def test_dump_prints_full_precision_and_wide_banks_one_value_per_line(tmp_path, monkeypatch):
    path = tmp_path / "wide.hipo"
    columns = {f"column_number_{k}": "float32" for k in range(12)}
    with brevla.recreate(path) as f:
        f.new_bank("W::ide", columns, group=9)
        values = {name: np.array([312.4375 + k / 3], np.float32)
                  for k, name in enumerate(columns)}
        f.extend({"W::ide": (np.array([0, 1]), values)})
    monkeypatch.setattr(cli, "console", Console(width=80, highlight=False))
    out = run("dump", path)
    assert "    column_number_0 = 312.4375" in out
    assert f"    column_number_1 = {str(np.float32(312.4375 + 1 / 3))}" in out
    monkeypatch.setattr(cli, "console", Console(width=400, highlight=False))
    assert "312.4375 │" in run("dump", path)


def test_info_names_files_read_in_part(samples, tmp_path):
    data = (samples / "bench_2banks_small.hipo").read_bytes()
    (tmp_path / "stopped.hipo").write_bytes(unfinished(data[:len(data) // 2]))
    (tmp_path / "copied.hipo").write_bytes(data[:len(data) // 2])
    out = " ".join(run("info", tmp_path / "stopped.hipo", tmp_path / "copied.hipo").split())
    assert ("warning: stopped.hipo was not finished by its writer (it has no trailer): 0 whole "
            "records (0 events) were recovered by scanning; its last") in out
    assert "warning: copied.hipo is cut short (it ends before its trailer), so records are lost" \
        in out


# --- Ctrl-C in a terminal ----------------------------------------------------------------------
def screen(output, width):
    """The lines a terminal of `width` columns shows after `output`: printed text with its wraps,
    carriage returns, new lines, erased lines and moves up, which is what a progress bar draws
    with; other control sequences (colours, the cursor shown) change nothing seen."""
    lines, row, column = [[]], 0, 0
    for token in re.findall(r"\x1b\[[0-9;?]*[A-Za-z]|.", output, re.S):
        if token == "\r":
            column = 0
        elif token == "\n":
            row, column = row + 1, 0
        elif token.startswith("\x1b["):
            if token == "\x1b[2K":
                lines[row] = []
            elif token.endswith("A"):
                row = max(row - int(token[2:-1] or 1), 0)
            continue
        else:
            if column == width:  # the terminal wraps before the character past the last column
                row, column = row + 1, 0
            while len(lines) <= row:
                lines.append([])
            lines[row] += [" "] * (column + 1 - len(lines[row]))
            lines[row][column] = token
            column += 1
        while len(lines) <= row:
            lines.append([])
    return ["".join(line).rstrip() for line in lines]


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A file whose copy in zstd6 takes a second or more: time to press Ctrl-C during it."""
    import clas12_events
    path = tmp_path_factory.mktemp("large") / "large.hipo"
    clas12_events.write(str(path), 60_000, max_record_bytes=1 << 20)
    return path


@pytest.mark.parametrize("command, when", [
    (["convert"], rb" 0/\d+ events"),                          # the bar drawn, the copy starting
    (["skim", "-r", "REC::Particle"], rb"[1-9]\d*/\d+ events"),  # events copied already
])
def test_ctrl_c_stops_a_copy_with_its_bar_drawn_once(large, tmp_path, command, when):
    dst = tmp_path / "copy.hipo"
    width = 80
    pid, terminal = pty.fork()
    if pid == 0:  # the command, in a terminal of its own
        os.environ.update(COLUMNS=str(width), LINES="24")
        os.chdir(tmp_path)  # a short name leaves room on the bar for the counts
        os.execv(sys.executable, [sys.executable, "-m", "brevla", command[0], str(large),
                                  dst.name, *command[1:], "-c", "zstd6+percolumn"])
    output, pressed = b"", False
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if select.select([terminal], [], [], 0.05)[0]:
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # the command has ended, and its terminal with it
                break
            output += chunk
        if not pressed and re.search(when, re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", output)):
            os.write(terminal, b"\x03")  # Ctrl-C typed: the terminal sends SIGINT and echoes ^C
            pressed = True
    _, status = os.waitpid(pid, 0)
    text = output.decode()
    assert pressed and os.waitstatus_to_exitcode(status) == 130, text[-2000:]
    shown = [line for line in screen(text, width) if line]
    bars = [line for line in shown if f"→ {dst.name}" in line]
    assert len(bars) == 1, shown
    assert shown[-1] == f"interrupted: {dst.name} was not written", shown
    assert "Traceback" not in text and not dst.exists()

"""Sources and destinations as Python names them: str, bytes or os.PathLike, refused with a clear
error when they cannot name a regular file, with the errno-specific OSError classes, and without
ever blocking on a FIFO."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from _brevla import Chain, CorruptFileError, Writer
from hipo_bytes import bank, event, hipo_file, record

SCHEMA = "{app::hits/300/2}{id/I}"


def small(n=3):
    return hipo_file([record([event([bank(300, 2, [("i", [e])])]) for e in range(n)])],
                     schemas=[SCHEMA])


@pytest.fixture
def good(write):
    return write("good.hipo", small())


def ids(chain):
    (_, _, ((_, values, _),)), = chain.read_columns([("app::hits", ["id"])])
    return values.tolist()


def test_bytes_and_path_like_sources_name_paths(good, tmp_path):
    class Named:
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return self.path

    expected = ids(Chain(good))
    for source in (good.encode(), pathlib.Path(good), Named(good), Named(good.encode())):
        assert ids(Chain(source)) == expected
        assert Chain(source).files == [good]
    assert ids(Chain([pathlib.Path(good), good.encode(), good])) == expected * 3
    assert Chain(str(tmp_path).encode()).files == [good]

    out = tmp_path / "out.hipo"
    Chain(good).skim(Named(str(out)))
    assert ids(Chain(out)) == expected
    written = tmp_path / "written.hipo"
    writer = Writer(written, "lz4")
    writer.add_schema("app::hits", [("id", "I")])
    writer.close()
    assert Chain(written).keys() == ["app::hits"]
    # A decorated source is opened at construction.
    Writer(tmp_path / "decorated.hipo", "lz4", pathlib.Path(good))
    with pytest.raises(FileNotFoundError):
        Writer(tmp_path / "decorated.hipo", "lz4", pathlib.Path(good + ".missing"))


def test_a_path_with_a_nul_character_is_refused(good, tmp_path):
    # The prefix before the NUL names a file that exists: it must not be the one opened.
    for source in (good + "\0x", (good + "\0").encode(), [good, good + "\0"],
                   pathlib.Path(good + "\0")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            Chain(source)
    dst = tmp_path / "out.hipo"
    for args in ((str(dst) + "\0x",), (dst, "lz4", good + "\0")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            Writer(*args)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        Chain(good).skim(str(dst) + "\0")
    assert not dst.exists()


def test_exceptions_from_path_protocols_pass_through(good):
    class Broken:
        def __fspath__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Chain(Broken())
    with pytest.raises(KeyboardInterrupt):
        Chain([good, Broken()])


def test_exceptions_from_index_pass_through(good, tmp_path):
    class Index:
        def __init__(self, exc):
            self.exc = exc

        def __index__(self):
            raise self.exc

    chain = Chain(good)
    calls = [lambda i: chain.read_columns([], i),
             lambda i: chain.read_columns_at([], [i]),
             lambda i: chain.set_event_tag(i, 1),
             lambda i: Writer(tmp_path / "w.hipo", max_record_bytes=i)]
    for call in calls:
        with pytest.raises(KeyboardInterrupt):
            call(Index(KeyboardInterrupt))
        with pytest.raises(ZeroDivisionError):
            call(Index(ZeroDivisionError("from __index__")))
        with pytest.raises(TypeError, match="must be an integer, not float"):
            call(1.5)


# Run in a child process so that a source that blocks fails the test instead of hanging it.
def run_child(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, **kwargs)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_what_is_not_a_regular_file_is_refused_at_once(tmp_path, good):
    fifo = tmp_path / "fifo.hipo"
    os.mkfifo(fifo)
    listed = tmp_path / "listed"
    listed.mkdir()
    os.mkfifo(listed / "a.hipo")
    child = run_child(f"""
        from _brevla import Chain, Writer
        def refused(call, *args):
            try:
                call(*args)
            except OSError as e:
                print(type(e).__name__, e.errno, str(e))
            else:
                print("accepted")
        refused(Chain, {str(fifo)!r})
        refused(Chain, [{good!r}, {str(fifo)!r}])
        refused(Chain, {str(listed)!r})
        refused(Chain, "/dev/null")
        refused(lambda: Writer({str(fifo)!r}).close())
        refused(Writer, {str(tmp_path / "out.hipo")!r}, "lz4", {str(fifo)!r})
        refused(Chain({good!r}).skim, {str(fifo)!r})
    """)
    assert child.returncode == 0, child.stderr
    fifo_message = 'io error: not a regular file (a FIFO)'
    assert child.stdout.splitlines() == [
        f'OSError None file "{fifo}": {fifo_message}',
        f'OSError None file "{fifo}": {fifo_message}',
        f'OSError None file "{listed / "a.hipo"}": {fifo_message}',
        'OSError None file "/dev/null": io error: not a regular file (a character device)',
        f'OSError None file "{fifo}": {fifo_message}',
        f'OSError None file "{fifo}": {fifo_message}',
        f'OSError None file "{fifo}": {fifo_message}',
    ]


def test_os_errors_carry_their_errno(tmp_path, good):
    missing = str(tmp_path / "missing.hipo")
    with pytest.raises(FileNotFoundError) as caught:
        Chain([good, missing])
    assert caught.value.errno == 2
    assert str(caught.value) == f'file "{missing}": io error: No such file or directory'
    with pytest.raises(FileNotFoundError):
        Chain(missing)
    with pytest.raises(IsADirectoryError):
        Chain([good, str(tmp_path)])
    with pytest.raises(IsADirectoryError):
        Writer(tmp_path).close()
    with pytest.raises(IsADirectoryError):
        Chain(good).skim(tmp_path)

    locked = tmp_path / "locked.hipo"
    locked.write_bytes(small())
    locked.chmod(0)
    # Root reads any file: the child gives up its privileges first.
    child = run_child(f"""
        import os
        from _brevla import Chain
        if os.geteuid() == 0:
            os.setuid(65534)
        try:
            Chain({str(locked)!r})
        except PermissionError as e:
            print(e.errno)
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "13"


def test_the_first_failing_file_in_chain_order_is_reported(write, tmp_path):
    good = [write(f"g{i:03}.hipo", small(1)) for i in range(60)]
    corrupt = write("corrupt.hipo", b"HIPO" + bytes(100))
    missing = [str(tmp_path / f"missing{i}.hipo") for i in range(20)]
    for sources, exc, first in [(good + [corrupt] + missing + good, CorruptFileError, corrupt),
                                (good + missing + [corrupt] + good, FileNotFoundError, missing[0])]:
        for _ in range(15):
            with pytest.raises(Exception) as caught:
                Chain(sources)
            assert type(caught.value) is exc
            assert str(caught.value).startswith(f'file "{first}": ')

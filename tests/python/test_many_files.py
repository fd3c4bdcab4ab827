"""A chain of 20,000 files under a soft limit of 1,024 open descriptors: files are opened, read,
filtered and skimmed without running out of descriptors."""
import subprocess
import sys
import textwrap

from hipo_bytes import bank, event, hipo_file, record

FILES = 20_000


def test_twenty_thousand_files_under_a_limit_of_1024_descriptors(tmp_path):
    folder = tmp_path / "runs"
    folder.mkdir()
    for f in range(FILES):
        data = hipo_file([record([event([bank(300, 2, [("i", [f, -f])])], tag=f % 3)])],
                         schemas=["{app::hits/300/2}{id/I}"])
        (folder / f"f{f:05}.hipo").write_bytes(data)
    skimmed = tmp_path / "skim.hipo"
    code = f"""
        import os, resource
        import numpy as np
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        from _brevla import Chain
        files = np.arange({FILES})
        chain = Chain({str(folder)!r})
        assert len(chain) == chain.file_count == {FILES}
        for threads in (1, 0):
            [(_, offsets, [(_, ids, _)])] = chain.read_columns([("app::hits", ["id"])],
                                                               threads=threads)
            assert (offsets == 2 * np.arange({FILES} + 1)).all()
            assert (ids == np.stack([files, -files], axis=1).ravel()).all()
        assert (chain.event_tags() == files % 3).all()
        picked = [{FILES} - 1, 7, {FILES} // 2, 7]
        [(_, _, [(_, ids, _)])] = chain.read_columns_at([("app::hits", ["id"])], picked)
        assert ids[::2].tolist() == picked
        chain.filtered(event_tag_any=1).skim({str(skimmed)!r}, "lz4")
        [(_, _, [(_, ids, _)])] = Chain({str(skimmed)!r}).read_columns([("app::hits", ["id"])])
        assert (ids[::2] == files[files % 3 == 1]).all()
        print(len(os.listdir("/proc/self/fd")))
    """
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) <= 300

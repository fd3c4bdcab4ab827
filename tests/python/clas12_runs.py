"""The CLAS12-like fixture files of the events tests: three files of several records each, one
per record layout, with pindex values negative and past their event's particles, banks absent
from some events and from one file's dictionary, and events without particles."""
import pytest

import brevla
import clas12_events

LAYOUTS = ["lz4", "lz4+perbank", "lz4+percolumn"]
EVENTS = [1500, 1100, 1300]
LEFT_OUT = {1: ("REC::Cherenkov",)}  # file 1 does not declare it


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("clas12")
    paths = []
    for index, (layout, events) in enumerate(zip(LAYOUTS, EVENTS)):
        path = directory / f"run{index}.hipo"
        clas12_events.write(str(path), events, compression=layout, max_record_bytes=60_000,
                            seed=index, broken=0.03, chunk=700,
                            leave_out=LEFT_OUT.get(index, ()))
        paths.append(str(path))
    assert all(brevla.open(p).chain.record_count() > 2 for p in paths)
    return paths


@pytest.fixture(scope="module")
def raw(runs):
    """Every bank as the plain read gives it: (offsets, {column: values})."""
    return brevla.open(runs).arrays(library="np")

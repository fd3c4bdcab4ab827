"""In-place tag patching: Chain.set_event_tag and Chain.set_event_tags."""
import shutil
import struct

import pytest

from _brevla import Chain, CorruptFileError
from hipo_bytes import bank, event, event_positions, hipo_file, record

TAGS = [1, 2, 3, 4, 5, 6]
SCHEMA = "{t::n/20/1}{n/I,x/D}"


def numbered(n, **kw):
    return event([bank(20, 1, [("i", [n, n]), ("d", [0.5, 1.5])])], tag=TAGS[n], **kw)


@pytest.fixture
def patchable(write):
    """Two uncompressed records of three events each; returns (path, bytes)."""
    data = hipo_file([record([numbered(n) for n in range(3)]),
                      record([numbered(n) for n in range(3, 6)])], schemas=[SCHEMA])
    return write("patch.hipo", data), data


def with_tags(data, updates):
    """The file bytes after writing each (entry, tag) at bytes 8-11 of the event's header."""
    expected = bytearray(data)
    positions = event_positions(data)
    for entry, tag in updates:
        struct.pack_into("<I", expected, positions[entry] + 8, tag)
    return bytes(expected)


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("entry, tag", [(0, 0xDEADBEEF), (2, 0), (3, 2**32 - 1), (5, 77)])
def test_set_event_tag_rewrites_exactly_the_tag_word(patchable, entry, tag):
    path, data = patchable
    chain = Chain(path)
    assert chain.set_event_tag(entry, tag) is None
    assert read(path) == with_tags(data, [(entry, tag)])
    new_tags = TAGS[:entry] + [tag] + TAGS[entry + 1:]
    assert Chain(path).event_tags().tolist() == new_tags
    assert chain.event_tags().tolist() == new_tags
    filtered = Chain(path).filtered(event_tag=[tag]).event_tags()
    assert filtered.tolist() == [tag] * new_tags.count(tag)
    # Keywords work too.
    assert chain.set_event_tag(entry=entry, tag=TAGS[entry]) is None
    assert read(path) == data


@pytest.mark.parametrize("updates, tags", [
    ([(4, 1), (4, 2)], [1, 2, 3, 4, 2, 6]),
    ([(5, 9), (0, 8), (3, 7)], [8, 2, 3, 7, 5, 9]),
    (((1, 0), (2, 0)), [1, 0, 0, 4, 5, 6]),
    ([(True, 10)], [1, 10, 3, 4, 5, 6]),
    ([], TAGS),
])
def test_set_event_tags_writes_every_update_in_order(patchable, updates, tags):
    path, data = patchable
    assert Chain(path).set_event_tags(updates) == len(updates)
    assert read(path) == with_tags(data, list(updates))
    assert Chain(path).event_tags().tolist() == tags


OUT_OF_RANGE = "event index {} out of range: the chain has 6 events"


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.set_event_tag(6, 1), IndexError, OUT_OF_RANGE.format(6)),
    (lambda c: c.set_event_tags([(1, 9), (6, 9)]), IndexError, OUT_OF_RANGE.format(6)),
    (lambda c: c.set_event_tags([(0, 9), (2**64 - 1, 9), (2, 9)]), IndexError,
     OUT_OF_RANGE.format(2**64 - 1)),
    (lambda c: c.set_event_tag(1, 2**32), OverflowError, "tag"),
    (lambda c: c.set_event_tag(1, -1), OverflowError, "tag"),
    (lambda c: c.set_event_tag(-1, 1), OverflowError, "entry"),
    (lambda c: c.set_event_tag(2**64, 1), OverflowError, "entry"),
    (lambda c: c.set_event_tags([(1, 9), (1, 2**32)]), OverflowError, "updates"),
    (lambda c: c.set_event_tags([(1, 9), (-1, 0)]), OverflowError, "updates"),
    (lambda c: c.set_event_tag("1", 1), TypeError, "entry"),
    (lambda c: c.set_event_tag(1, 1.0), TypeError, "tag"),
    (lambda c: c.set_event_tag(1), TypeError, "tag"),
    (lambda c: c.set_event_tags("ab"), TypeError, "updates"),
    (lambda c: c.set_event_tags(5), TypeError, "updates"),
    (lambda c: c.set_event_tags(None), TypeError, "updates"),
    (lambda c: c.set_event_tags([(1, 9), (1, 2, 3)]), TypeError, "updates"),
    (lambda c: c.set_event_tags([(1, 9), (1,)]), TypeError, "updates"),
    (lambda c: c.set_event_tags([(1, 9), [1, 2]]), TypeError, "updates"),
    (lambda c: c.set_event_tags([(1, 9), ("1", 2)]), TypeError, "updates"),
])
def test_refused_updates_write_nothing(patchable, call, exc, message):
    path, data = patchable
    with pytest.raises(exc) as info:
        call(Chain(path))
    assert type(info.value) is exc
    if exc is IndexError:
        assert str(info.value) == message
    else:
        assert message in str(info.value)
    assert read(path) == data


def test_compressed_records_are_refused_before_any_write(samples, tmp_path, patchable):
    path, data = patchable
    sample = tmp_path / "plain.hipo"
    shutil.copyfile(samples / "plain_3banks.hipo", sample)
    original = sample.read_bytes()
    for chain, updates in [(Chain(str(sample)), [(4, 1)]),
                           # An uncompressed file first: its update must not be written.
                           (Chain([path, str(sample)]), [(0, 9), (1, 9), (6 + 4, 1)])]:
        with pytest.raises(ValueError) as info:
            chain.set_event_tags(updates)
        message = str(info.value)
        assert "lz4+perchunk" in message and "record at offset 0x2a0" in message
        assert "cannot update the event tag in place" in message
        assert sample.read_bytes() == original
        assert read(path) == data
    with pytest.raises(ValueError, match="lz4\\+perchunk"):
        Chain(str(sample)).set_event_tag(999, 1)
    assert sample.read_bytes() == original
    assert Chain(str(sample)).event_tags().tolist() == [0] * 1000


@pytest.fixture
def bad_magic(write):
    """Event 4 (the second of record 1) starts with "EV5b" instead of "EVNT"."""
    data = hipo_file([record([numbered(n) for n in range(3)]),
                      record([numbered(3), numbered(4, magic=b"EV5b"), numbered(5)])],
                     schemas=[SCHEMA])
    return write("magic.hipo", data), data


def test_event_magic_is_checked_before_its_tag_is_written(bad_magic):
    path, data = bad_magic
    at = event_positions(data)[4]
    with pytest.raises(CorruptFileError) as info:
        Chain(path).set_event_tags([(1, 9), (4, 9), (5, 9)])
    assert str(info.value).endswith(f"corrupt record at offset {at:#x}: "
                                    "event header magic mismatch during in-place tag patch")
    assert read(path)[at + 8:at + 12] == struct.pack("<I", TAGS[4])
    assert Chain(path).event_tags().tolist()[4:] == TAGS[4:]


def test_a_bad_event_header_fails_the_batch_before_any_write(bad_magic):
    path, data = bad_magic
    with pytest.raises(CorruptFileError):
        Chain(path).set_event_tags([(1, 9), (4, 9), (5, 9)])
    assert read(path) == data

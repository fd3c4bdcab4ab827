"""HIPO files laid out byte by byte for tests, independent of the module's writer.

Little-endian, uncompressed (code 0) records; every header field can be overridden so a
test can break exactly one thing.
"""
import struct

MAGIC = 0xC0DA0100


def structure(group, item, type_, data, format_length=0):
    """An 8-byte structure header followed by its data."""
    word = (format_length << 24) | len(data)
    return struct.pack("<HBBI", group, item, type_, word) + data


def bank(group, item, columns):
    """A bank from column-major (format, values) pairs, e.g. ("i", [1, 2])."""
    data = b"".join(struct.pack(f"<{len(v)}{f}", *v) for f, v in columns)
    return structure(group, item, 11, data)


def composite(group, item, fmt, rows):
    """A composite bank: its format text, then `rows` (already packed) as its row data."""
    return structure(group, item, 11, fmt.encode() + rows, format_length=len(fmt))


def text_structure(group, item, text, type_=11):
    return structure(group, item, type_, text.encode())


def event(structures, tag=0, magic=b"EVNT"):
    body = b"".join(structures)
    return magic + struct.pack("<III", 16 + len(body), tag, 0) + body


def record_header(record_length, event_count, data_length, *, index_length=None, code=0,
                  stored_words=None, header_words=14, magic=MAGIC, record_tag=0, number=0,
                  padding=0):
    index_length = 4 * event_count if index_length is None else index_length
    if stored_words is None:
        stored_words = max(record_length - 4 * header_words, 0) // 4
    bit_info = 0x40000006 | (padding << 24)
    return struct.pack("<IIIIIIIIIIQQ", record_length // 4, number, header_words, event_count,
                       index_length, bit_info, 0, magic, data_length,
                       (code << 28) | stored_words, record_tag, 0)


def record(events, **header):
    """An uncompressed standard record: index array, then the events, padded to 4 bytes."""
    payload = struct.pack(f"<{len(events)}I", *map(len, events)) + b"".join(events)
    padding = -len(payload) % 4
    payload += b"\0" * padding
    data_length = sum(map(len, events))
    fields = dict(padding=padding)
    fields.update(header)
    return record_header(56 + len(payload), len(events), data_length, **fields) + payload


def file_header(user_header_length, trailer_position=0, *, identifier=b"HIPO", version=6,
                magic=MAGIC, header_words=14, bit_info=None, big_endian=False, user_register=7,
                user_ints=(8, 9)):
    if bit_info is None:
        bit_info = 0x50000100 | version | (0x400 if trailer_position else 0)
    order = ">" if big_endian else "<"
    return identifier + struct.pack(f"{order}IIIIIIIQQII", 1, header_words, 0, 0, bit_info,
                                    user_header_length, magic, user_register, trailer_position,
                                    *user_ints)


def dictionary_events(schemas=(), tags=None, config=()):
    events = [event([text_structure(120, 2, s)]) for s in schemas]
    if tags:
        events.append(event([text_structure(120, 3, tags)]))
    events += [event([text_structure(32555, 1, k, 6), text_structure(32555, 2, v, 6)])
               for k, v in config]
    return events


def trailer_record(rows):
    """The trailer: one event with the file::index bank of (position, length, entries) rows."""
    n = len(rows)
    data = struct.pack(f"<{n}q", *(r[0] for r in rows))
    data += struct.pack(f"<{n}i", *(r[1] for r in rows))
    data += struct.pack(f"<{n}i", *(r[2] for r in rows))
    data += b"\0" * (16 * n)
    return record([event([structure(32111, 1, 11, data)])])


def hipo_file(data_records, *, schemas=(), tags=None, config=(), trailer=True,
              trailer_rows=None, **header):
    """A whole file: header, dictionary record, the given data records, and a trailer."""
    dictionary = record(dictionary_events(schemas, tags, config))
    body = dictionary
    rows = []
    for rec in data_records:
        rows.append((56 + len(body), len(rec), struct.unpack_from("<I", rec, 12)[0]))
        body += rec
    trailer_position = 0
    if trailer:
        trailer_position = 56 + len(body)
        body += trailer_record(rows if trailer_rows is None else trailer_rows)
    return file_header(len(dictionary), trailer_position, **header) + body


def unfinished(data):
    """A little-endian file as a writer that never finished leaves it: no trailer position and
    no trailer bit, so that readers scan whatever records it holds."""
    data = bytearray(data)
    struct.pack_into("<Q", data, 40, 0)
    bit_info, = struct.unpack_from("<I", data, 20)
    struct.pack_into("<I", data, 20, bit_info & ~0x400)
    return bytes(data)


def event_positions(data):
    """File offsets of the events of every uncompressed data record of a file built here, in
    event order (the dictionary record and the trailer are left out)."""
    header_words, = struct.unpack_from("<I", data, 8)
    user_header_length, = struct.unpack_from("<I", data, 24)
    trailer_position, = struct.unpack_from("<Q", data, 40)
    position = 4 * header_words + user_header_length
    positions = []
    while position + 56 <= len(data) and position != trailer_position:
        words, _, record_header_words, count, index_length = struct.unpack_from("<5I", data,
                                                                               position)
        lengths = struct.unpack_from(f"<{count}I", data, position + 4 * record_header_words)
        start = position + 4 * record_header_words + index_length
        for length in lengths:
            positions.append(start)
            start += length
        position += 4 * words
    return positions


def data_records(data):
    """(offset, length, record number, event count, compression code) of every data record of a
    little-endian file, walking record headers from the dictionary record to the trailer, or to
    the end of a file without one."""
    header_words, = struct.unpack_from("<I", data, 8)
    user_header_length, = struct.unpack_from("<I", data, 24)
    trailer_position, = struct.unpack_from("<Q", data, 40)
    position = 4 * header_words + user_header_length
    records = []
    while position + 56 <= len(data) and position != trailer_position:
        words, number, _, count = struct.unpack_from("<4I", data, position)
        code = struct.unpack_from("<I", data, position + 36)[0] >> 28
        records.append((position, 4 * words, number, count, code))
        position += 4 * words
    return records


def event_bytes(data):
    """The bytes of every event of every uncompressed data record of a file, in event order."""
    events = []
    for position in event_positions(data):
        length, = struct.unpack_from("<I", data, position + 4)
        events.append(data[position:position + length])
    return events


def structure_ids(event):
    """The (group, item) of every structure of a standard event, in order."""
    ids, at = [], 16
    while at + 8 <= len(event):
        group, item, _, word = struct.unpack_from("<HBBI", event, at)
        ids.append((group, item))
        at += 8 + (word & 0xFFFFFF)
    return ids

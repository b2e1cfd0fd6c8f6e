# The configuration table file layout (format 0300), assembled byte by byte
# for the golden files of the tests, independently of the C++ writer.
import struct


def name10(s):
    b = s.encode()
    return b + b"\0" * (10 - len(b))


def ct0300(tables):
    """tables: list of (name, type, header bytes, record size, [records])"""
    out = struct.pack("<HHI", 0x5443, 0x0300, len(tables))
    pos = 8 + 28 * len(tables)
    index, data = b"", b""
    for name, typ, header, rsize, recs in tables:
        body = header + b"".join(recs)
        index += struct.pack("<H10sIIII", typ, name10(name), pos, len(header), rsize, len(recs))
        data += body
        pos += len(body)
    return out + index + data

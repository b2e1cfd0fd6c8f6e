#!/usr/bin/env python3
# Assembles the golden configuration table files byte by byte, straight from
# the file layout (independently of the C++ writer), into this folder.
import os
import struct

from ctfile import ct0300, name10

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# One table "ONE" of type 7: a 4-byte header and three 8-byte records.
write("ct_single.ct", ct0300([
    ("ONE", 7, b"HDR1", 8, [bytes([0x10 + r] * 8) for r in range(3)]),
]))

# Two tables written alternately record by record: "ALPHA" (type 1, 4-byte
# records, no header) and "BETA" (type 2, 2-byte header, 6-byte records).
write("ct_alternate.ct", ct0300([
    ("ALPHA", 1, b"", 4, [struct.pack("<I", 0xA0 + r) for r in range(3)]),
    ("BETA", 2, b"hb", 6, [struct.pack("<IH", 0xB0 + r, r) for r in range(2)]),
]))

# An older file of version 0x0200 with narrow index entries: "OLDA" (type 3,
# 3-byte header, two 5-byte records) and "OLDB" (type 4, one 2-byte record).
hdr = struct.pack("<HHH", 0x5443, 0x0200, 2)
base = 6 + 22 * 2
a = b"abc" + b"11111" + b"22222"
b = b"zz"
idx = struct.pack("<H10sIHHH", 3, name10("OLDA"), base, 3, 5, 2)
idx += struct.pack("<H10sIHHH", 4, name10("OLDB"), base + len(a), 0, 2, 1)
write("ct_v0200.ct", hdr + idx + a + b)

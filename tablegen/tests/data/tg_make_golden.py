#!/usr/bin/env python3
# Assembles the expected table files of the record writer tests byte by byte,
# straight from the table file layout and the field encoding (independently
# of the C++ writers), into this folder. Run it again after changing a case.
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The container layout is shared with the container writer's golden files.
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "common", "ct", "tests", "data"))
from ctfile import ct0300  # noqa: E402


def text(s, size):
    b = s.encode()[:size]
    return b + b"\0" * (size - len(b))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# header.tmg: one table per GRP row in GNAME order, named by its first nine
# characters; header GNAME S 12, GNUM D 2; records INUM D 4, ITXT S 4 joined
# on IGRP in INUM order.
def item(num, txt):
    return struct.pack("<i", num) + text(txt, 4)


write("tg_header.ct", ct0300([
    ("GROUPONE", 5, text("GROUPONE", 12) + struct.pack("<h", 1), 8,
     [item(1, "a"), item(2, "b")]),
    ("LONGGROUP", 5, text("LONGGROUPNAME", 12) + struct.pack("<h", 2), 8,
     [item(3, "c")]),
]))

# domains.tmg: DROWS in SEQ order split by DDOM over A, B, C and D; records
# DVAL D 2; the application level gets a file without tables.
for dom, vals in (("a", (10, 60)), ("b", (20,)), ("c", (30, 50)), ("d", (40,))):
    write("tg_domains_%s.ct" % dom,
          ct0300([("DOMT", 7, b"", 2, [struct.pack("<h", v) for v in vals])]))
write("tg_empty.ct", ct0300([]))

# hdrdom.tmg: each HTAB row's table goes to the row's domain, with the HREC
# rows of its name and of the same domain; H3 names an unknown domain.
write("tg_hdrdom_a.ct", ct0300([("H1", 9, text("H1", 4), 2, [struct.pack("<h", 1)])]))
write("tg_hdrdom_b.ct", ct0300([("H2", 9, text("H2", 4), 2, [struct.pack("<h", 3)])]))

# fields.tmg: one row of FROWS through every kind of field (see the test).
FF = b"\xff"
rec = (b"\xfe\xff\xff" + b"\xfe" + FF * 7 + b"\0" * 4   # D 3, D 8, F 4 of -2
       + struct.pack("<HH", 1, 1) + b"\0\0"              # T 6: tag id of T1
       + text("65535:65535", 12)                         # blank TAG in D
       + text("ANALOG", 8) + text("first", 6)            # TYPE S, DESC S
       + struct.pack("<h", 7) + text("A", 2)             # DIM D, DOM S
       + struct.pack("<h", 1) + struct.pack("<h", -1)    # KEY, KEYCHAR no match
       + struct.pack("<HH", 1, 1)                        # SUBST found: T1
       + FF * 4                                          # SUBST not found
       + b"\0" * 3 + text("ab", 3)                       # CONST name, quoted
       + FF * 2 + b"\0" * 4)                             # SKIP 255, a D 4 of ""
write("tg_fields.ct", ct0300([("FLD", 4, b"", len(rec), [rec])]))

# gaps.tmg: formats O, X and S with sizes 1 and 6 (-2, " 17x", "0x1F",
# "abcdefgh"), the tag id of T1 as octal and hex text, KEYCONST of a quoted
# default ("'ON" gives 1), of a name (zero bytes) and of no match (zero
# bytes, "INVKEY"), and a SKIP of one byte 7.
rec = (b"\xfe" + b"\xfe" + FF * 5 + b"\x0f" + b"\x0f" + b"\0" * 5
       + b"\x1f" + b"\x1f" + b"\0" * 5 + b"a" + b"abcdef"
       + text("1:1", 8) + text("1:1", 8)
       + struct.pack("<h", 1) + b"\0\0" + b"\0" * 4 + b"\x07")
write("tg_gaps.ct", ct0300([("GAP", 4, b"", len(rec), [rec])]))

# hdronly.tmg: the header's DOMAIN places each HTAB table; its record section
# has no DOMAIN, so every HREC row of the table's name is joined.
write("tg_hdronly_a.ct", ct0300([("H1", 9, text("H1", 4), 2,
                                  [struct.pack("<h", 1), struct.pack("<h", 2)])]))
write("tg_hdronly_b.ct", ct0300([("H2", 9, text("H2", 4), 2, [struct.pack("<h", 3)])]))

# long.tmg: a name of 255 L's names the table LLLLLLLLL; of the two LREC rows
# only the one whose join value equals all 255 characters is joined.
write("tg_long.ct", ct0300([("L" * 9, 3, b"LLLL", 2, [struct.pack("<h", 1)])]))

#!/usr/bin/env python3
# Assembles the expected definition files of the generator tests byte by
# byte from the file layouts, with every packet's fields worked out by hand
# from the fixtures of nodeforge_test.cpp (independently of the C++ writers
# and builders), into this folder. Run it again after changing a case.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NONE = 0xFFFFFFFF


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def text(s, size):
    b = s.encode()[:size]
    return b + b"\0" * (size - len(b))


def group(pairs):
    return b"".join(u16(v) + u32(t) for v, t in pairs)


EMPTY = [(0, NONE)] * 4


def ds_block(op, station, st_addr, family, kt, port, dtype, extent, caller, msg, data, addr,
             entries):
    """DS block: 102-byte header, then one 8-byte entry
    (kind, conversion, plc offset, mask or length, caller offset) per tag."""
    out = (u16(op) + text(station, 60) + u16(st_addr) + u16(family) + u16(kt) + u16(port) +
           u16(dtype) + u16(extent) + u16(caller) + u16(msg) + u16(data) + text(addr, 22))
    assert len(out) == 102
    for kind, conv, plc, mask, coff in entries:
        out += bytes([kind, conv]) + u16(plc) + u16(mask) + u16(coff)
    return out


def def_header(carried, w6, w8, w10, rgroup, w36, wgroup, tail, tag_bytes, dsdef):
    out = (carried + u16(w6) + u16(w8) + u16(w10) + group(rgroup) + u16(w36) + group(wgroup) +
           tail + u16(tag_bytes) + u32(dsdef))
    assert len(out) == 86
    return out


def def_file(hdr_args, packets):
    """packets in the order made: (lsta, kind, [tag ids], ds block)."""
    front = list(reversed(packets))
    index, area, offs = b"", b"", {}
    for i, (lsta, kind, ids, ds) in enumerate(front):
        offs[len(front) - 1 - i] = (len(area), len(index))
        index += b"".join(u32(t) for t in ids)
        area += ds
    records = b""
    for i, (lsta, kind, ids, ds) in enumerate(packets):
        d_off, t_off = offs[i]
        records += b"\0" * 6 + u16(lsta) + u16(kind) + u16(len(ids)) + u16(len(ds)) + \
            u32(d_off) + u32(t_off)
    return def_header(*hdr_args, len(index), len(area)) + index + area + records


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# ---- network fixture (netdtl.ct) ----
# S table: header "HDR1"; stations 1 (PLC-5, "AB:LOCAL", address 017) and
# 2 (SLC 500, "AB:ETH", address 5), both port 0.
write("nf_lntl.dct", bytes(range(1, 7)) + u16(1) + bytes(range(7, 13)) + u16(2))
write("nf_pntl.dct", b"HDR1" + u16(1) + b"\0" * 22)

# DEVR (type R, ordinal 1): block read of N7:0, N7:5 (analog), F8:0
# (floating point), B3/17 (digital, station 2: element 1, bit 1).
DEVR = (bytes(range(1, 7)), 0, 0, 0x2222, [(5, 0x00010002)] + [(0, NONE)] * 3, 0x3333, EMPTY,
        bytes(range(0x40, 0x52)))
LOC = ("AB:LOCAL", 0o17, 4, 0, 0)
ETH = ("AB:ETH", 5, 6, 0, 0)
r_packets = [
    (1, 1, [0x00010001, 0x00020001],
     ds_block(1, *LOC, 1, 6, 4, 0, 12, "$N7:0", [(1, 33, 0, 0, 0), (1, 33, 10, 0, 2)])),
    (1, 2, [0x00030002], ds_block(1, *LOC, 6, 1, 8, 0, 4, "$F8:0", [(2, 28, 0, 0, 0)])),
    (2, 0, [0x00040003], ds_block(1, *ETH, 8, 1, 2, 0, 2, "$B3:1", [(0, 14, 0, 2, 0)])),
]
write("nf_rntlR001.dct", def_file((DEVR[0], 0, 0, DEVR[3], DEVR[4], DEVR[5], EMPTY, DEVR[7]),
                                  r_packets))

# DEVE (type E, ordinal 2 behind an X table): exception and block write of
# N7:3/5 (digital), N7:10 (analog), B3:2/4 (digital), all station 1.
W_GROUP = [(9, 0x00050006), (1, 0x00070008), (0, NONE), (0, NONE)]
E_CARRIED = bytes(range(0xA0, 0xA6))
E_TAIL = bytes(range(0x60, 0x72))
e_packets = [
    (1, 0, [0x12], ds_block(6, *LOC, 8, 1, 2, 0, 2, "$B3:2/4", [(0, 15, 0, 0x10, 0)])),
    (1, 0, [0x10], ds_block(6, *LOC, 8, 1, 2, 0, 2, "$N7:3/5", [(0, 15, 0, 0x20, 0)])),
    (1, 1, [0x11], ds_block(2, *LOC, 1, 1, 2, 0, 2, "$N7:10", [(1, 0, 0, 0, 0)])),
]
write("nf_entlE002.dct", def_file((E_CARRIED, 0, 1, 1, EMPTY, 2, EMPTY, E_TAIL), e_packets))
w_packets = [
    (1, 1, [0x11], ds_block(2, *LOC, 1, 1, 2, 0, 2, "$N7:10", [(1, 0, 0, 0, 0)])),
    (1, 0, [0x12], ds_block(4, *LOC, 8, 1, 2, 0, 2, "$B3:2", [(0, 15, 0, 0x10, 0)])),
    (1, 0, [0x10], ds_block(4, *LOC, 8, 1, 2, 0, 2, "$N7:3", [(0, 15, 0, 0x20, 0)])),
]
write("nf_wntlE002.dct", def_file((E_CARRIED, 0, 0, 1, EMPTY, 2, W_GROUP, E_TAIL), w_packets))

# DEVU (type U, ordinal 3): unsolicited read of the words 017, 020 (analog)
# and 022 (long analog: INT4 over two one-word elements).
u_packets = [
    (1, 1, [0x20, 0x21, 0x22],
     ds_block(3, *LOC, 1, 5, 8, 0, 10, "17", [(1, 33, 0, 0, 0), (1, 33, 2, 0, 2),
                                              (4, 38, 6, 0, 4)])),
]
write("nf_untlU003.dct", def_file((b"\0" * 6, 7, 0, 0, EMPTY, 0, EMPTY, b"\0" * 18),
                                  u_packets))

# ---- KT fixture (ktdtl.ct) ----
# Port records PORTA (port 2) and PORTB (port 0); A tables ASTA (station 7,
# text "3", address 1) and ASTB (station 3, text "2", address 2).
write("nf_lktl.dct", bytes(range(0x31, 0x37)) + u16(7) + bytes(range(0x41, 0x47)) + u16(3))
write("nf_pktl.dct", b"KH" + u16(3) + text("PORTB", 22) + b"\0" * 22 + text("PORTA", 22))
k_packets = [
    (3, 1, [0x101], ds_block(1, "2", 2, 4, 2, 0, 1, 1, 2, 0, 2, "$N7:1", [(1, 33, 0, 0, 0)])),
    (7, 1, [0x100], ds_block(1, "3", 1, 4, 3, 2, 1, 1, 2, 0, 2, "$N7:0", [(1, 33, 0, 0, 0)])),
]
write("nf_rktlR001.dct", def_file((DEVR[0], 0, 0, DEVR[3], DEVR[4], DEVR[5], EMPTY, DEVR[7]),
                                  k_packets))

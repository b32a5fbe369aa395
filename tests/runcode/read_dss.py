#!/usr/bin/env python3
"""Reads a data-shard file (.dss) on its own, from the format alone, and
prints what it holds, one item per line:
  key K / cycles C / crc X / args a b c d / regs r1 .. lo
  read START LENGTH HEXBYTES / write START LENGTH HEXBYTES
Exits 1 on a malformed file."""
import struct
import sys
import zlib


def main(path):
    data = open(path, "rb").read()
    if len(data) < 124:
        sys.exit("short header")
    magic, key, cycles, nread, nwrite, rbytes, wbytes = struct.unpack_from("<IIQIIII", data, 0)
    if magic != 0x31534450 or data[0:4] != b"PDS1":
        sys.exit("bad magic")
    args = struct.unpack_from("<4I", data, 32)
    regs = struct.unpack_from("<19I", data, 48)
    pos = 124

    def runs(count, total):
        nonlocal pos
        spans = [struct.unpack_from("<II", data, pos + 8 * i) for i in range(count)]
        pos += 8 * count
        if sum(length for _, length in spans) != total:
            sys.exit("run lengths do not add up")
        block = data[pos:pos + total]
        if len(block) != total:
            sys.exit("short data")
        pos += total
        out, at = [], 0
        for start, length in spans:
            out.append((start, length, block[at:at + length]))
            at += length
        return out, block

    reads, rblock = runs(nread, rbytes)
    writes, _ = runs(nwrite, wbytes)
    if pos != len(data):
        sys.exit("trailing bytes")
    print("key %08X" % key)
    print("cycles %d" % cycles)
    print("crc %08X" % (zlib.crc32(rblock) & 0xFFFFFFFF))
    print("args " + " ".join("%08X" % a for a in args))
    print("regs " + " ".join("%08X" % r for r in regs))
    for start, length, block in reads:
        print("read %08X %d %s" % (start, length, block.hex()))
    for start, length, block in writes:
        print("write %08X %d %s" % (start, length, block.hex()))


if __name__ == "__main__":
    main(sys.argv[1])

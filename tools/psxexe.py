#!/usr/bin/env python3
"""Wraps a statically linked little-endian MIPS ELF into a PS-X EXE.

The payload is every loadable byte of the ELF from its lowest to its highest
file-backed address, zero-padded to a multiple of 2048; memory the ELF
reserves beyond that (its .bss) is described by the header's BSS fields.
"""
import argparse
import struct
import sys

PT_LOAD = 1
EM_MIPS = 8
HEADER_SIZE = 2048
SECTOR = 2048


def fail(msg):
    sys.stderr.write("psxexe: %s\n" % msg)
    sys.exit(1)


def read_segments(elf):
    if len(elf) < 52 or elf[:4] != b"\x7fELF":
        fail("not an ELF file")
    if elf[4] != 1 or elf[5] != 1:
        fail("not a 32-bit little-endian ELF")
    (e_type, e_machine, _ver, e_entry, e_phoff, _shoff, _flags, _ehsize,
     e_phentsize, e_phnum) = struct.unpack_from("<HHIIIIIHHH", elf, 16)
    if e_machine != EM_MIPS:
        fail("not a MIPS ELF (machine %d)" % e_machine)
    if e_type != 2:
        fail("not an executable ELF (type %d)" % e_type)
    segs = []
    for i in range(e_phnum):
        off = e_phoff + i * e_phentsize
        if off + 32 > len(elf):
            fail("program header %d outside the file" % i)
        p_type, p_offset, p_vaddr, _paddr, p_filesz, p_memsz, _flags, _align = \
            struct.unpack_from("<IIIIIIII", elf, off)
        if p_type != PT_LOAD or p_memsz == 0:
            continue
        if p_offset + p_filesz > len(elf):
            fail("segment %d outside the file" % i)
        segs.append((p_vaddr, elf[p_offset:p_offset + p_filesz], p_memsz))
    if not any(len(data) for _, data, _ in segs):
        fail("no loadable bytes")
    return e_entry, segs


def build(elf, stack, guard):
    entry, segs = read_segments(elf)
    filled = [(v, d) for v, d, _ in segs if d]
    base = min(v for v, _ in filled)
    data_end = max(v + len(d) for v, d in filled)
    mem_end = max(v + m for v, _, m in segs)
    image = bytearray(data_end - base)
    for vaddr, data in filled:
        image[vaddr - base:vaddr - base + len(data)] = data
    image += bytes((-len(image)) % SECTOR)
    bss_addr, bss_size = (data_end, mem_end - data_end) if mem_end > data_end else (0, 0)

    header = bytearray(HEADER_SIZE)
    header[0:8] = b"PS-X EXE"
    struct.pack_into("<IIIIIIIIII", header, 16,
                     entry, 0, base, len(image), 0, 0, bss_addr, bss_size, stack, 0)
    if guard:
        header[2016:2024] = b"TARNGRD1"
        struct.pack_into("<I", header, 2024, guard)
    return bytes(header) + bytes(image)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("elf")
    ap.add_argument("exe")
    ap.add_argument("--stack", type=lambda s: int(s, 0), default=0x801FFFF0,
                    help="initial stack pointer written at offset 48 (default 0x801FFFF0)")
    ap.add_argument("--guard", type=lambda s: int(s, 0), default=0,
                    help="analysis-guard byte count to record in the header (default none)")
    args = ap.parse_args()
    with open(args.elf, "rb") as f:
        elf = f.read()
    out = build(elf, args.stack, args.guard)
    with open(args.exe, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()

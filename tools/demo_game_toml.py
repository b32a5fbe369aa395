#!/usr/bin/env python3
"""Writes the demo's game.toml from its configured template, filling in the
code sites its [widescreen] table names: where the compiler put them in the
demo's ELF and the instruction word found there (the widescreen engine
matches both).

    python3 tools/demo_game_toml.py --elf demo.elf --nm mipsel-linux-gnu-nm \\
        -i game.toml.cfg -o game.toml

@SLTI:<function>:<imm>@ becomes the address of the one SLTI with that
immediate inside the function, @SLTI_WORD:<function>:<imm>@ its instruction
word, both as eight hexadecimal digits.
"""
import argparse
import os
import re
import struct
import subprocess
import sys


def fail(msg):
    sys.stderr.write("demo_game_toml: %s\n" % msg)
    sys.exit(1)


def functions(nm, elf):
    """Each text symbol's [start, end) in address order (nm -n)."""
    out = subprocess.run([nm, "-n", elf], check=True, capture_output=True, text=True).stdout
    starts = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tT":
            starts.append((int(parts[0], 16) & 0xFFFFFFFF, parts[2]))
    table = {}
    for i, (start, name) in enumerate(starts):
        end = starts[i + 1][0] if i + 1 < len(starts) else start
        table[name] = (start, end)
    return table


def word_at(elf, addr):
    (e_phoff,) = struct.unpack_from("<I", elf, 28)
    e_phentsize, e_phnum = struct.unpack_from("<HH", elf, 42)
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, _pa, p_filesz = struct.unpack_from("<IIIII", elf, e_phoff + i * e_phentsize)
        if p_type == 1 and p_vaddr <= addr and addr + 4 <= p_vaddr + p_filesz:
            return struct.unpack_from("<I", elf, p_offset + addr - p_vaddr)[0]
    return None


def slti_site(elf, funcs, func, imm):
    if func not in funcs:
        fail("no function %s in the ELF" % func)
    start, end = funcs[func]
    found = []
    for a in range(start, end, 4):
        w = word_at(elf, a)
        if w is not None and w >> 26 == 0x0A and (w & 0xFFFF) == imm:
            found.append((a, w))
    if len(found) != 1:
        fail("%d SLTI with immediate %d in %s; the table needs exactly one" % (len(found), imm, func))
    return found[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("-i", dest="template", required=True)
    ap.add_argument("-o", dest="out", required=True)
    args = ap.parse_args()
    funcs = functions(args.nm, args.elf)
    elf = open(args.elf, "rb").read()

    def fill(m):
        address, word = slti_site(elf, funcs, m.group(2), int(m.group(3)))
        return "%08X" % (address if m.group(1) == "SLTI" else word)

    text = re.sub(r"@(SLTI|SLTI_WORD):([A-Za-z_][A-Za-z0-9_.]*):([0-9]+)@", fill, open(args.template).read())
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()

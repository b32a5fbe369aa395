#!/usr/bin/env python3
"""Builds a guest program: C or assembly sources for the R3000, linked at
0x80010000 with this folder's start file and linker script (no libgcc, no
libc), then wrapped into a PS-X EXE.

    python3 tools/mips/build.py -o prog.exe [--elf prog.elf] [-O2] src.c ...
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CC = os.environ.get("MIPS_CC", "mipsel-linux-gnu-gcc")
CFLAGS = ["-march=r3000", "-mabi=32", "-mfp32", "-msoft-float", "-mno-abicalls",
          "-fno-pic", "-G0", "-ffreestanding", "-nostdlib", "-mno-check-zero-division",
          "-fno-builtin", "-Wall", "-static", "-no-pie"]


def run(cmd):
    r = subprocess.run(cmd)
    if r.returncode != 0:
        sys.stderr.write("build: failed: %s\n" % " ".join(cmd))
        sys.exit(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("-o", dest="out", required=True, help="PS-X EXE to write")
    ap.add_argument("--elf", help="also keep the linked ELF here")
    ap.add_argument("-O", dest="opt", default="1", help="optimisation level (default 1)")
    ap.add_argument("--cflag", action="append", default=[], help="extra compiler flag")
    ap.add_argument("--psxexe", action="append", default=[], help="extra psxexe.py argument")
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        elf = args.elf or os.path.join(tmp, "prog.elf")
        run([CC] + CFLAGS + ["-O" + args.opt] + args.cflag +
            ["-T", os.path.join(HERE, "psx.ld"), "-Wl,--no-warn-rwx-segments", "-Wl,--build-id=none",
             os.path.join(HERE, "start.S")] + args.sources + ["-o", elf])
        run([sys.executable, os.path.join(HERE, "..", "psxexe.py"), elf, args.out] + args.psxexe)


if __name__ == "__main__":
    main()

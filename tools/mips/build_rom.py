#!/usr/bin/env python3
"""Builds the boot ROM: the C and assembly sources of bootrom/ for the R3000,
linked at the reset vector with bootrom/bootrom.ld (no libgcc, no libc), then
written out as a 524,288-byte image padded with zeros.

    python3 tools/mips/build_rom.py -o bootrom.bin [--elf bootrom.elf] src...
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from build import CC, CFLAGS, run  # noqa: E402

ROM_SIZE = 524288
OBJCOPY = os.environ.get("MIPS_OBJCOPY", "mipsel-linux-gnu-objcopy")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("-o", dest="out", required=True)
    ap.add_argument("--elf")
    ap.add_argument("--ld", required=True, help="linker script")
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        elf = args.elf or os.path.join(tmp, "rom.elf")
        raw = os.path.join(tmp, "rom.raw")
        run([CC] + CFLAGS + ["-O2", "-T", args.ld, "-Wl,--no-warn-rwx-segments",
                             "-Wl,--build-id=none"] + args.sources + ["-o", elf])
        run([OBJCOPY, "-O", "binary", "--remove-section=.bss", elf, raw])
        data = open(raw, "rb").read()
    if len(data) > ROM_SIZE:
        sys.stderr.write("build_rom: image is %d bytes, more than %d\n" % (len(data), ROM_SIZE))
        sys.exit(1)
    tmp_out = args.out + ".tmp"
    with open(tmp_out, "wb") as f:
        f.write(data + bytes(ROM_SIZE - len(data)))
    os.replace(tmp_out, args.out)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Makes a CUE/BIN disc image from an ISO 9660 image (2048-byte sectors, as
xorriso writes it): track 1 in Mode 2 Form 1 sectors of 2352 bytes with sync,
header, subheader, EDC and ECC; optionally a CD audio track 2 (raw 16-bit
stereo PCM at 44,100 Hz) behind a two-second pregap.

    python3 tools/mkdisc.py --iso data.iso [--audio track2.raw] -o disc.cue
"""
import argparse
import os
import sys

SECTOR = 2352


def _tables():
    ecc_f = [0] * 256
    ecc_b = [0] * 256
    edc = [0] * 256
    for i in range(256):
        j = ((i << 1) ^ (0x11D if i & 0x80 else 0)) & 0xFF
        ecc_f[i] = j
        ecc_b[i ^ j] = i
        e = i
        for _ in range(8):
            e = (e >> 1) ^ (0xD8018001 if e & 1 else 0)
        edc[i] = e
    return ecc_f, ecc_b, edc


ECC_F, ECC_B, EDC = _tables()


def edc_of(data):
    e = 0
    for b in data:
        e = (e >> 8) ^ EDC[(e ^ b) & 0xFF]
    return e


def ecc_block(sec, major_count, minor_count, major_mult, minor_inc, dest):
    size = major_count * minor_count
    src = sec[12:12 + size]
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        a = b = 0
        for _ in range(minor_count):
            t = src[index]
            index += minor_inc
            if index >= size:
                index -= size
            a ^= t
            b ^= t
            a = ECC_F[a]
        a = ECC_B[ECC_F[a] ^ b]
        sec[dest + major] = a
        sec[dest + major + major_count] = a ^ b


def bcd(v):
    return (v // 10) << 4 | (v % 10)


def mode2_form1(lba, user, last):
    sec = bytearray(SECTOR)
    sec[1:11] = b"\xff" * 10
    a = lba + 150
    submode = 0x89 if last else 0x08  # data; the volume's last sector ends the record and file
    sub = bytes([0, 0, submode, 0])
    sec[16:20] = sub
    sec[20:24] = sub
    sec[24:24 + 2048] = user
    e = edc_of(sec[16:2072])
    sec[2072:2076] = e.to_bytes(4, "little")
    # ECC is computed with the header taken as zero in Mode 2.
    ecc_block(sec, 86, 24, 2, 86, 0x81C)
    ecc_block(sec, 52, 43, 86, 88, 0x8C8)
    sec[12:16] = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2])
    return bytes(sec)


def msf(lba):
    return "%02d:%02d:%02d" % (lba // 4500, lba // 75 % 60, lba % 75)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--iso", required=True)
    ap.add_argument("--audio", help="raw PCM for an audio track 2")
    ap.add_argument("-o", dest="cue", required=True, help="CUE sheet to write (BIN beside it)")
    args = ap.parse_args()
    iso = open(args.iso, "rb").read()
    if not iso or len(iso) % 2048:
        sys.stderr.write("mkdisc: %s is not a whole number of 2048-byte sectors\n" % args.iso)
        sys.exit(1)
    n = len(iso) // 2048
    bin_path = os.path.splitext(args.cue)[0] + ".bin"
    tmp = bin_path + ".tmp"
    with open(tmp, "wb") as out:
        for lba in range(n):
            out.write(mode2_form1(lba, iso[lba * 2048:(lba + 1) * 2048], lba == n - 1))
        cue = 'FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' % os.path.basename(bin_path)
        if args.audio:
            pcm = open(args.audio, "rb").read()
            pcm += bytes((-len(pcm)) % SECTOR)
            out.write(bytes(150 * SECTOR))  # two-second pregap of silence
            cue += "  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n" % (msf(n), msf(n + 150))
            out.write(pcm)
    os.replace(tmp, bin_path)
    with open(args.cue + ".tmp", "w") as f:
        f.write(cue)
    os.replace(args.cue + ".tmp", args.cue)


if __name__ == "__main__":
    main()

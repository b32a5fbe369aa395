#!/usr/bin/env python3
"""Makes a mixed-mode CUE/BIN disc: track 1 is an ISO 9660 image (as xorriso
writes it) in Mode 2 Form 1 sectors followed by XA-ADPCM sectors (Mode 2
Form 2, real-time audio, EDC over subheader and data); tracks 2 and 3 are
raw 16-bit stereo 44,100 Hz PCM, each behind a two-second pregap.

The XA part: --xa N sectors alternating channel 0 (stereo, 37,800 Hz) and
channel 1 (mono, 18,900 Hz) of file 1, sound unit ranges 0..12 and filters
0..3 drawn from --seed, then three channel 2 sectors with codings the drive
refuses (8-bit, rate codes 2 and 3); the last sector ends the file. With
--xa-raw the N valid sectors are also written alone, as a raw sector file.

    python3 tools/mkdisc_mixed.py --iso data.iso --xa 16 --track2 a.raw \\
        --track3 b.raw [--xa-raw xa.bin] [--seed 1] -o disc.cue
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mkdisc import SECTOR, bcd, edc_of, mode2_form1, msf  # noqa: E402

PREGAP = 150


def sound_group(rng):
    heads = [rng.randrange(0, 4) << 4 | rng.randrange(0, 13) for _ in range(8)]
    g = bytearray(128)
    g[0:4] = bytes(heads[0:4])
    g[4:12] = bytes(heads)
    g[12:16] = bytes(heads[4:8])
    g[16:128] = bytes(rng.randrange(256) for _ in range(112))
    return g


def xa_form2(lba, channel, coding, last, rng):
    sec = bytearray(SECTOR)
    sec[1:11] = b"\xff" * 10
    a = lba + 150
    sec[12:16] = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2])
    submode = 0x64 | (0x81 if last else 0)  # form 2, real-time, audio
    sub = bytes([1, channel, submode, coding])
    sec[16:20] = sub
    sec[20:24] = sub
    for g in range(18):
        sec[24 + 128 * g:24 + 128 * (g + 1)] = sound_group(rng)
    sec[2348:2352] = edc_of(sec[16:2348]).to_bytes(4, "little")
    return bytes(sec)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--iso", required=True)
    ap.add_argument("--xa", type=int, default=16)
    ap.add_argument("--xa-raw")
    ap.add_argument("--track2", required=True)
    ap.add_argument("--track3", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", dest="cue", required=True)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    iso = open(args.iso, "rb").read()
    if not iso or len(iso) % 2048:
        sys.stderr.write("mkdisc_mixed: %s is not a whole number of 2048-byte sectors\n" % args.iso)
        sys.exit(1)
    n = len(iso) // 2048
    track1 = [mode2_form1(lba, iso[lba * 2048:(lba + 1) * 2048], lba == n - 1) for lba in range(n)]
    valid = []
    for i in range(args.xa):
        ch = i % 2
        valid.append(xa_form2(n + i, ch, 0x01 if ch == 0 else 0x04, False, rng))
    refused = [xa_form2(n + args.xa + k, 2, c, k == 2, rng) for k, c in enumerate((0x11, 0x09, 0x0D))]
    track1 += valid + refused
    if args.xa_raw:
        with open(args.xa_raw, "wb") as f:
            f.write(b"".join(valid))
    bin_path = os.path.splitext(args.cue)[0] + ".bin"
    lba = len(track1)
    cue = 'FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' % os.path.basename(bin_path)
    with open(bin_path + ".tmp", "wb") as out:
        out.write(b"".join(track1))
        for number, path in ((2, args.track2), (3, args.track3)):
            pcm = open(path, "rb").read()
            pcm += bytes((-len(pcm)) % SECTOR)
            out.write(bytes(PREGAP * SECTOR))
            cue += "  TRACK %02d AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n" % (number, msf(lba), msf(lba + PREGAP))
            out.write(pcm)
            lba += PREGAP + len(pcm) // SECTOR
    os.replace(bin_path + ".tmp", bin_path)
    with open(args.cue + ".tmp", "w") as f:
        f.write(cue)
    os.replace(args.cue + ".tmp", args.cue)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Code-generation stand-in of the tarnwheel project (Python 3 standard
library only).

The external generator that translates a game's MIPS code into C is not
available here. This stand-in answers the same command lines with the same
progress events and exit status, and writes what a build needs to run the
game fully interpreted: the BIOS backend registry (the identity of the BIOS
image the build is made for, or of the bundled boot ROM) with the runtime's
stand-in dispatch behind it, and the game dispatch file whose presence tells
the launcher that the game's sources exist.

    tarnwheel_cli.py generate --project-root DIR --config game.toml --disc DISC
                              [--bios FILE] --gen-marker NAME [--json-progress]
    tarnwheel_cli.py rebuild --project-root DIR --config game.toml --build-dir DIR
                             --target NAME --exe-basename NAME [--disc DISC]
                             (--no-pgo [--prune-after WHAT] | --force-pgo --pgo-video)
                             [--json-progress]
    tarnwheel_cli.py overlays --job JOB.json --output OUT.c --result OUT.json

The overlays command translates captured overlay code into C for a native
overlay library (see overlay_codegen.py); the overlay compile script of the
program's overlay_toolchain folder runs it.

Exit status: 0 done, 3 the disc is not the configured game's dump, 1 any
other failure, 2 a bad command line.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

BIOS_SIZE = 524288
EXIT_WRONG_DISC = 3
# The stand-in's own source tree (the CMake project, bootrom/, tools/) is the
# folder above this script as it really lies: a game's project root holds only
# a link to it, its game.toml and the player's files.
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# The BIOS backends the launcher looks for under <root>/tarnwheel/generated/.
BIOS_STEM = "OpenBIOS"


class Failure(Exception):
    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Events:
    """One JSON object per line on stdout with --json-progress, plain lines
    otherwise; errors always reach stderr as well when not in JSON mode."""

    def __init__(self, json_mode):
        self.json = json_mode

    def _emit(self, obj, plain):
        if self.json:
            sys.stdout.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
            sys.stdout.flush()
        else:
            stream = sys.stderr if obj["event"] == "error" else sys.stdout
            stream.write(plain + "\n")
            stream.flush()

    def phase(self, phase, message, pct):
        self._emit({"event": "phase", "phase": phase, "message": message, "pct": round(pct, 3)},
                   "tarnwheel: %s" % message)

    def log(self, message):
        self._emit({"event": "log", "message": message}, "tarnwheel: %s" % message)

    def error(self, message):
        self._emit({"event": "error", "message": message}, "tarnwheel: error: %s" % message)

    def result(self, **fields):
        obj = {"event": "result"}
        obj.update(fields)
        self._emit(obj, "tarnwheel: done")


# ---- game configuration -------------------------------------------------

def load_config(path):
    if tomllib is None:
        raise Failure("Python 3.11 or later is needed to read %s" % path)
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except OSError as e:
        raise Failure("cannot read %s: %s" % (path, e.strerror))
    except tomllib.TOMLDecodeError as e:
        raise Failure("%s: %s" % (path, e))
    game = data.get("game") or data.get("program")
    if not isinstance(game, dict):
        raise Failure("%s: missing [game] (or [program]) block" % path)
    rec = data.get("recompiler")
    if not isinstance(rec, dict):
        raise Failure("%s: missing [recompiler] block" % path)
    return data, game, rec


def inside(root, rel, what):
    """A path from the configuration, kept under the project root."""
    full = os.path.realpath(os.path.join(root, rel))
    if os.path.commonpath([full, os.path.realpath(root)]) != os.path.realpath(root):
        raise Failure("%s leaves the project root: %s" % (what, rel))
    return full


# ---- disc reading ---------------------------------------------------------

class Track:
    def __init__(self, path, sector_size, data_offset):
        self.path = path
        self.sector_size = sector_size
        self.data_offset = data_offset


def parse_cue(cue_path):
    folder = os.path.dirname(os.path.abspath(cue_path))
    current = None
    with open(cue_path, "r", encoding="latin-1") as f:
        for line in f:
            words = line.strip()
            m = re.match(r'FILE\s+"([^"]+)"', words, re.I) or re.match(r"FILE\s+(\S+)", words, re.I)
            if m:
                name = m.group(1)
                if os.path.isabs(name) or ".." in name.replace("\\", "/").split("/"):
                    raise Failure("the CUE sheet names a file outside its folder: %s" % name)
                current = os.path.join(folder, name)
                continue
            m = re.match(r"TRACK\s+(\d+)\s+(\S+)", words, re.I)
            if m and current:
                mode = m.group(2).upper()
                if mode == "MODE2/2352":
                    return Track(current, 2352, 24)
                if mode == "MODE1/2352":
                    return Track(current, 2352, 16)
                if mode in ("MODE1/2048", "MODE2/2048"):
                    return Track(current, 2048, 0)
                raise Failure("the first track of %s is not a data track (%s)" % (cue_path, mode))
    raise Failure("no track in %s" % cue_path)


def open_disc(path):
    if not os.path.isfile(path):
        raise Failure("disc image not found: %s" % path)
    low = path.lower()
    if low.endswith(".cue"):
        return parse_cue(path)
    if low.endswith(".chd"):
        raise Failure("the code-generation stand-in reads CUE/BIN, BIN, IMG and ISO images; "
                      "convert the CHD with chdman extractcd first")
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
    if size % 2352 == 0 and head == b"\x00" + b"\xff" * 10 + b"\x00":
        with open(path, "rb") as f:
            f.seek(15)
            mode = f.read(1)
        return Track(path, 2352, 24 if mode == b"\x02" else 16)
    return Track(path, 2048, 0)


def read_sector(track, f, lba):
    f.seek(lba * track.sector_size + track.data_offset)
    data = f.read(2048)
    if len(data) != 2048:
        raise Failure("the disc ends before sector %d" % lba)
    return data


def iso_find(track, f, name):
    """Bytes of a file in the root directory of the disc's ISO 9660 volume,
    or None when it is not there."""
    pvd = read_sector(track, f, 16)
    if pvd[0] != 1 or pvd[1:6] != b"CD001":
        raise Failure("no ISO 9660 file system on the disc", EXIT_WRONG_DISC)
    root_lba, root_size = struct.unpack_from("<I", pvd, 158)[0], struct.unpack_from("<I", pvd, 166)[0]
    if root_size > 64 * 2048:
        raise Failure("the disc's root directory is implausibly large", EXIT_WRONG_DISC)
    want = name.upper()
    for s in range((root_size + 2047) // 2048):
        sec = read_sector(track, f, root_lba + s)
        off = 0
        while off < 2048 and sec[off]:
            rl = sec[off]
            if rl < 34 or off + rl > 2048:
                break
            nl = sec[off + 32]
            rname = sec[off + 33:off + 33 + nl].decode("latin-1").upper().split(";")[0].rstrip(".")
            if rname == want:
                lba, size = struct.unpack_from("<I", sec, off + 2)[0], struct.unpack_from("<I", sec, off + 10)[0]
                if size > 16 * 1024 * 1024:
                    raise Failure("%s on the disc is implausibly large" % name, EXIT_WRONG_DISC)
                out = bytearray()
                for i in range((size + 2047) // 2048):
                    out += read_sector(track, f, lba + i)
                return bytes(out[:size])
            off += rl
    return None


def boot_serial(disc):
    """The serial named by the disc's SYSTEM.CNF (TWDM_000.01 -> TWDM-00001)."""
    track = open_disc(disc)
    with open(track.path, "rb") as f:
        cnf = iso_find(track, f, "SYSTEM.CNF")
    if cnf is None:
        raise Failure("the disc has no SYSTEM.CNF", EXIT_WRONG_DISC)
    m = re.search(rb"BOOT\s*=\s*(\S+)", cnf, re.I)
    if not m:
        raise Failure("the disc's SYSTEM.CNF has no BOOT line", EXIT_WRONG_DISC)
    boot = m.group(1).decode("latin-1")
    name = re.split(r"[\\/:]", boot)[-1].split(";")[0]
    return name.upper().replace("_", "-").replace(".", ""), track


def file_digests(path):
    crc, sha1 = 0, hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            crc = zlib.crc32(block, crc)
            sha1.update(block)
    return crc & 0xFFFFFFFF, sha1.hexdigest()


def verify_disc(disc, game, ev):
    serial, track = boot_serial(disc)
    expected = [s.upper() for s in game.get("disc_serials", []) if isinstance(s, str) and s]
    if not expected and isinstance(game.get("id"), str) and game["id"]:
        expected = [game["id"].upper()]
    if expected and serial not in expected:
        raise Failure("the disc is %s, not the configured game's dump (%s)" % (serial, ", ".join(expected)),
                      EXIT_WRONG_DISC)
    want_crc, want_sha1 = game.get("disc_crc"), game.get("disc_sha1")
    if want_crc or want_sha1:
        crc, sha1 = file_digests(track.path)
        if want_crc and int(str(want_crc), 16) != crc:
            raise Failure("the disc's CRC-32 is %08X, the configured game's dump has %s" % (crc, want_crc),
                          EXIT_WRONG_DISC)
        if want_sha1 and str(want_sha1).lower() != sha1:
            raise Failure("the disc's SHA-1 does not match the configured game's dump", EXIT_WRONG_DISC)
    ev.log("disc %s verified" % serial)
    return serial


# ---- BIOS identity and the generated sources -----------------------------

def bios_token(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    if "-" in stem:
        stem = stem.rsplit("-", 1)[1]
    return stem.upper()


def image_identity(data):
    words = struct.unpack("<%dI" % (len(data) // 4), data[:len(data) // 4 * 4])
    return {
        "size": len(data),
        "crc32": zlib.crc32(data) & 0xFFFFFFFF,
        "wordsum": sum(words) & 0xFFFFFFFF,
        "sha256": hashlib.sha256(data).hexdigest(),
    }


def build_bootrom(out_path):
    root = SOURCE_ROOT
    srcs = sorted(os.path.join(root, "bootrom", n) for n in os.listdir(os.path.join(root, "bootrom"))
                  if n.endswith((".c", ".S")))
    cmd = [sys.executable, os.path.join(root, "tools", "mips", "build_rom.py"), "-o", out_path,
           "--ld", os.path.join(root, "bootrom", "bootrom.ld")] + srcs
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise Failure("building the bundled boot ROM failed: %s" % r.stdout.decode(errors="replace").strip())


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def registry_source(ident, image_id, bundled):
    return """/* Written by tarnwheel_cli.py generate: the BIOS backend registry of this
   build. The stand-in runs every guest address through the runtime's own
   executor, so the record has no translated kernel bodies. */
#include "core/machine/psx_bios_backend.h"
#include "standin/standin.h"

static const PsxBiosImage image0 = {
    0, 0, 0, 0, 0,
    %uu, /* size */
    0x%08Xu, /* CRC-32 */
    0x%08Xu, /* word sum */
    %s,
    %s,
    %d,
};

static const PsxBiosBackend backend0 = {&image0, standin_dispatch, standin_dispatch_call, 0, 0, 0, 0};

const PsxBiosBackend* const psx_bios_registry[] = {&backend0};
const uint32_t psx_bios_registry_count = 1;
""" % (ident["size"], ident["crc32"], ident["wordsum"], c_string(ident["sha256"]), c_string(image_id),
       1 if bundled else 0)


def dispatch_source(serial, marker):
    return """/* Written by tarnwheel_cli.py generate for %s: the game's dispatch file.
   No translated game code exists in this build; every address runs through
   the interpreter behind the stand-in dispatch of the BIOS backend. */
const char tarnwheel_game_dispatch_serial[] = %s;
""" % (marker, c_string(serial))


def bios_backend_sources(image_id, bundled):
    """The BIOS backend pair the launcher tests for: the full file and the
    dispatch file naming the backend symbol. The registry in the game's
    generated folder is what the build compiles; these record which image
    it was made for."""
    what = "the bundled boot ROM" if bundled else "the BIOS image %s" % image_id
    full = """/* Written by tarnwheel_cli.py generate: the translated kernel of %s.
   The stand-in runs the BIOS through the runtime's executor, so no kernel
   bodies are emitted here. */
""" % what
    dispatch = """/* Written by tarnwheel_cli.py generate: the BIOS backend of %s.
   The registry of the game's generated folder holds its record. */
extern const void* const %s_psx_bios_backend;
""" % (what, BIOS_STEM)
    return full, dispatch


def write_atomic(path, text):
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def cmd_generate(args, ev):
    root = os.path.abspath(args.project_root)
    if not os.path.isdir(root):
        raise Failure("project root not found: %s" % root)
    marker = args.gen_marker
    if not marker or "/" in marker or "\\" in marker or marker in (".", ".."):
        raise Failure("--gen-marker must be a plain file name: %r" % marker)
    ev.phase("config", "Reading the game configuration", 0.05)
    _, game, rec = load_config(args.config)
    out_dir = inside(root, rec.get("out_dir", "generated"), "[recompiler] out_dir")
    ev.phase("disc", "Checking the disc", 0.15)
    serial = verify_disc(args.disc, game, ev)
    ev.phase("bios", "Reading the BIOS image", 0.4)
    if args.bios:
        try:
            with open(args.bios, "rb") as f:
                data = f.read(BIOS_SIZE + 1)
        except OSError as e:
            raise Failure("cannot read the BIOS file %s: %s" % (args.bios, e.strerror))
        if len(data) != BIOS_SIZE:
            raise Failure("BIOS file %s is %d bytes (expected %d)" % (args.bios, len(data), BIOS_SIZE))
        ident, image_id, bundled = image_identity(data), bios_token(args.bios), False
        # The build ships no boot ROM of its own now.
        stale = os.path.join(out_dir, "openbios.bin")
        if os.path.isfile(stale):
            os.remove(stale)
    else:
        rom = os.path.join(out_dir, "openbios.bin")
        ev.log("building the bundled boot ROM")
        os.makedirs(out_dir, exist_ok=True)
        build_bootrom(rom)
        with open(rom, "rb") as f:
            data = f.read()
        ident, image_id, bundled = image_identity(data), "openbios", True
    ev.phase("emit", "Writing the BIOS backend registry and the game dispatch file", 0.7)
    write_atomic(os.path.join(out_dir, "bios_registry.c"), registry_source(ident, image_id, bundled))
    write_atomic(os.path.join(out_dir, marker), dispatch_source(serial, marker))
    full, dispatch = bios_backend_sources(image_id, bundled)
    bios_dir = os.path.join(root, "tarnwheel", "generated")
    write_atomic(os.path.join(bios_dir, BIOS_STEM + "_full.c"), full)
    write_atomic(os.path.join(bios_dir, BIOS_STEM + "_dispatch.c"), dispatch)
    ev.phase("done", "Generate complete", 1.0)
    ev.result(serial=serial, bios=image_id, crc32="%08X" % ident["crc32"], out_dir=out_dir)


def cmd_rebuild(args, ev):
    root = os.path.abspath(args.project_root)
    _, game, rec = load_config(args.config)
    out_dir = inside(root, rec.get("out_dir", "generated"), "[recompiler] out_dir")
    if not os.path.isfile(os.path.join(out_dir, "bios_registry.c")):
        raise Failure("no generated sources in %s: run generate first" % out_dir)
    if args.force_pgo or args.pgo_video:
        ev.log("the stand-in build runs everything through the interpreter: no profile to train")
    cmake = shutil.which("cmake")
    if not cmake:
        raise Failure("cmake not found on PATH")
    build = os.path.abspath(args.build_dir)
    ev.phase("configure", "Configuring the build", 0.1)
    cfg = [cmake, "-S", SOURCE_ROOT, "-B", build, "-DPSX_GENERATED_DIR=" + out_dir]
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        # A new build folder: an optimised program only. An existing one keeps
        # its own configuration, and its built libraries are reused.
        cfg += ["-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG",
                "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DPSX_BUILD_TESTS=OFF"]
        if shutil.which("ninja"):
            cfg += ["-G", "Ninja"]
    run_logged(cfg, ev, "cmake configure")
    ev.phase("build", "Building %s" % args.target, 0.3)
    jobs = str(max(1, min(4, os.cpu_count() or 1)))
    run_logged([cmake, "--build", build, "--target", args.target, "-j", jobs], ev, "cmake build")
    built = os.path.join(build, args.target)
    exe = os.path.join(build, args.exe_basename)
    if built != exe and os.path.isfile(built):
        # Under the product's name, replaced whole: an earlier product may be
        # running from that path.
        tmp = exe + ".tmp"
        shutil.copy2(built, tmp)
        os.replace(tmp, exe)
    if not os.path.isfile(exe):
        raise Failure("the build made no %s" % exe)
    # The sources' version, which the launcher compares with the build's.
    version = os.path.join(root, "VERSION")
    stamp = os.path.join(build, "psx_game_version.txt")
    if os.path.isfile(version):
        with open(version, "r", encoding="utf-8", errors="replace") as f:
            write_atomic(stamp, f.read())
    elif os.path.isfile(stamp):
        os.remove(stamp)
    # A build for the bundled boot ROM ships the very image its registry
    # describes, where the program looks for it.
    rom = os.path.join(out_dir, "openbios.bin")
    if os.path.isfile(rom):
        os.makedirs(os.path.join(build, "bios"), exist_ok=True)
        shutil.copyfile(rom, os.path.join(build, "bios", "openbios.bin"))
    if args.prune_after == "build-intermediates":
        ev.log("keeping the build folder: later rebuilds reuse it")
    ev.phase("done", "Build complete", 1.0)
    ev.result(exe=exe)


def run_logged(cmd, ev, label):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    last = ""
    for raw in p.stdout:
        line = raw.decode(errors="replace").rstrip()
        if line:
            last = line
            ev.log(line[:400])
    if p.wait() != 0:
        raise Failure("%s failed: %s" % (label, last))


def cmd_overlays(args, ev):
    import base64
    import binascii
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    import overlay_codegen
    try:
        with open(args.job, "r", encoding="utf-8") as f:
            job = json.load(f)
        work = []
        for w in job["windows"]:
            data = base64.b64decode(w["bytes_b64"], validate=True)
            work.append((overlay_codegen.Window(int(w["load_addr"]), data), [int(e) for e in w["entries"]]))
        abi = int(job["abi"])
    except (ValueError, KeyError, TypeError, binascii.Error) as e:
        raise Failure("bad overlay job %s: %s" % (args.job, e))
    source, pair, made, left_out = overlay_codegen.translate(work, abi)
    write_atomic(args.output, source)
    write_atomic(args.result, json.dumps({
        "pair_id": "%016X" % pair,
        "functions": [{"entry": e, "crc": c, "ranges": r} for e, c, r in made],
        "left_out": [{"entry": e, "why": why} for e, why in left_out],
    }))
    for e, why in left_out:
        ev.log("0x%08X left to the interpreter: %s" % (e, why))
    ev.result(functions=len(made), left_out=len(left_out))


def parser():
    ap = argparse.ArgumentParser(prog="tarnwheel_cli.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--project-root", required=True)
    g.add_argument("--config", required=True)
    g.add_argument("--disc", required=True)
    g.add_argument("--bios")
    g.add_argument("--gen-marker", required=True)
    g.add_argument("--json-progress", action="store_true")
    r = sub.add_parser("rebuild")
    r.add_argument("--project-root", required=True)
    r.add_argument("--config", required=True)
    r.add_argument("--build-dir", required=True)
    r.add_argument("--target", required=True)
    r.add_argument("--exe-basename", required=True)
    r.add_argument("--disc")
    r.add_argument("--no-pgo", action="store_true")
    r.add_argument("--prune-after")
    r.add_argument("--force-pgo", action="store_true")
    r.add_argument("--pgo-video", action="store_true")
    r.add_argument("--json-progress", action="store_true")
    o = sub.add_parser("overlays")
    o.add_argument("--job", required=True)
    o.add_argument("--output", required=True)
    o.add_argument("--result", required=True)
    o.add_argument("--json-progress", action="store_true")
    return ap


def main(argv=None):
    args = parser().parse_args(argv)
    ev = Events(args.json_progress)
    try:
        if args.command == "generate":
            cmd_generate(args, ev)
        elif args.command == "overlays":
            cmd_overlays(args, ev)
        else:
            cmd_rebuild(args, ev)
    except Failure as e:
        ev.error(str(e))
        return e.status
    except OSError as e:
        ev.error("%s: %s" % (getattr(e, "filename", "") or "", e.strerror or e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

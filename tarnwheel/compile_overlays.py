#!/usr/bin/env python3
"""Overlay compile script of the tarnwheel project (Python 3 standard library
only): turns the overlay code the runtime captured into native libraries of
its overlay cache. The runtime starts it in the background with the command
line the overlay-cache worker builds:

    compile_overlays.py --captures STORE --game-toml FILE --vantleiler PROG
        --runtime-include DIR --project-root DIR --out-dir DIR [--cps]
        --compiler gcc|tcc [--tcc PATH]

It reads the latest capture file and every file of its ".d" history (a
history file it cannot read is skipped with one line naming it); for
each captured window at or above the overlay region floor the runtime had in
force when it wrote the window (the window's "region_floor"; files written
before windows carried it fall back to game.toml's [runtime]
overlay_region_floor, else take every window) it takes
the window's dispatch entries and seeds as roots and has the generator
(--vantleiler, its "overlays" command) translate them and the functions
they call into C. The compiler builds RRRRRRRR_CCCCCCCC.so (window address
and CRC) with its ".ranges" manifest into the cache's tag folder, manifest
first, each written under a temporary name and renamed. A window already
in the cache is not built again.

Exit status 0 when every window was built or already cached, 1 on any
failure (one line on stderr; the cache keeps what it had).
"""
import argparse
import base64
import binascii
import json
import os
import re
import subprocess
import sys
import tempfile
import zlib

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

# The floor for capture files that record none and a game.toml that sets
# none: the runtime captures only windows at or above the floor it has in
# force (the game's text end unless game.toml sets one), so every window
# such a file holds is one the runtime may load.
DEFAULT_FLOOR = 0
SCHEMA = "tarnwheel overlay capture v2"


class Failure(Exception):
    pass


# ---- The configuration hash: the same canonical stream the runtime hashes
# (FNV-1a), so the libraries land in the tag folder the runtime reads.

class ConfigHash:
    def __init__(self):
        self.state = 0x811C9DC5

    def byte(self, b):
        self.state = ((self.state ^ b) * 0x01000193) & 0xFFFFFFFF

    def text(self, s):
        for b in s.encode():
            self.byte(b)
        self.byte(0)

    def word(self, w):
        w &= 0xFFFFFFFF
        for i in range(4):
            self.byte((w >> (8 * i)) & 0xFF)

    def words(self, name, values):
        vs = sorted(set(v & 0xFFFFFFFF for v in values))
        self.text(name)
        self.word(len(vs))
        for v in vs:
            self.word(v)


# Every hashed setting this script understands; a game.toml that sets any
# other hashed setting is refused rather than hashed wrongly.
_LISTS = ["sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range", "cull_a1", "cull_screen_x",
          "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub", "cull_vxrange", "cull_depth", "cull_plane_nx",
          "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact", "cull_branch_keep", "cull_w_imms", "cull_h_imms",
          "backdrop_x", "backdrop_unsquash"]
_WIDESCREEN_UNHASHED = {"nw_hud_corners", "cull"}
_CULL_UNHASHED = {"keep", "screen_w_imms", "screen_h_imms"}


def _hex(v, what, path):
    if isinstance(v, int) and not isinstance(v, bool):
        return v & 0xFFFFFFFF
    if isinstance(v, str):  # hexadecimal text, "0x" optional, as the runtime reads it
        try:
            return int(v[2:] if v.lower().startswith("0x") else v, 16) & 0xFFFFFFFF
        except ValueError:
            pass
    raise Failure("%s: %s is not a number: %r" % (path, what, v))


# Typed reads of game.toml: a value of the wrong type fails naming the file
# and the key instead of surfacing as an error of this script.
def _table(parent, key, what, path):
    v = parent.get(key)
    if v is None:
        return {}
    if not isinstance(v, dict):
        raise Failure("%s: %s is not a table" % (path, what))
    return v


def _array(parent, key, what, path, default=()):
    v = parent.get(key)
    if v is None:
        return list(default)
    if not isinstance(v, list):
        raise Failure("%s: %s is not an array" % (path, what))
    return v


def _tables(parent, key, what, path):
    v = _array(parent, key, what, path)
    for e in v:
        if not isinstance(e, dict):
            raise Failure("%s: %s holds an entry that is not a table" % (path, what))
    return v


def config_hash(doc, path="game.toml"):
    ws = _table(doc, "widescreen", "[widescreen]", path)
    rec = _table(doc, "recompiler", "[recompiler]", path)
    for key in ws:
        if key not in _WIDESCREEN_UNHASHED:
            raise Failure("%s: [widescreen] %s is not supported by this overlay compiler" % (path, key))
    cull = _table(ws, "cull", "[widescreen] cull", path)
    for key in cull:
        if key not in _CULL_UNHASHED:
            raise Failure("%s: [widescreen.cull] %s is not supported by this overlay compiler" % (path, key))
    keep = [(_hex(e.get("address"), "[widescreen.cull] keep address", path),
             _hex(e.get("expected"), "[widescreen.cull] keep expected", path),
             _hex(e.get("result", 0), "[widescreen.cull] keep result", path))
            for e in _tables(cull, "keep", "[widescreen.cull] keep", path)]
    patches = [(_hex(e.get("address"), "[recompiler] patch address", path) & 0x1FFFFFFF,
                _hex(e.get("expected"), "[recompiler] patch expected", path),
                _hex(e.get("replacement"), "[recompiler] patch replacement", path))
               for e in _tables(rec, "patch", "[recompiler] patch", path)]
    batch = rec.get("load_charge_batch", False)
    if not isinstance(batch, bool):
        raise Failure("%s: [recompiler] load_charge_batch is not true or false" % path)
    batch_funcs = [_hex(v, "[recompiler] load_charge_batch_funcs", path)
                   for v in _array(rec, "load_charge_batch_funcs", "[recompiler] load_charge_batch_funcs", path)]
    hot = _array(rec, "hot_funcs", "[recompiler] hot_funcs", path)
    if batch and not batch_funcs and hot:
        batch_funcs = [_hex(v, "[recompiler] hot_funcs", path) for v in hot]

    lists = {
        "cull_w_imms": [_hex(v, "[widescreen.cull] screen_w_imms", path)
                        for v in _array(cull, "screen_w_imms", "[widescreen.cull] screen_w_imms", path, [0x140, 0x141])],
        "cull_h_imms": [_hex(v, "[widescreen.cull] screen_h_imms", path)
                        for v in _array(cull, "screen_h_imms", "[widescreen.cull] screen_h_imms", path, [0xE0, 0xF1])],
    }
    h = ConfigHash()
    h.text("tarnwheel-overlay-config-v1")
    for name in _LISTS:
        h.words(name, lists.get(name, []))
    h.text("flags")
    for _ in range(5):
        h.word(0)  # two flags, the 2D init function, two guard widths
    h.text("signed_x_bounds")
    h.word(0)
    h.text("cull_keep")
    h.word(len(keep))
    for a, e, r in sorted(keep):
        h.word(a)
        h.word(e)
        h.word(r)
    h.text("cull_angle")
    h.word(0)
    h.text("aspect_cone")
    h.word(0)
    for _ in range(8 + 9):
        h.word(0)  # forward address, offsets, registers, hysteresis, reserve, three queues of three
    h.text("instruction_patches")
    h.word(len(patches))
    for a, e, r in sorted(patches):
        h.word(a)
        h.word(e)
        h.word(r)
    h.text("load_charge_batch")
    h.word(1 if batch else 0)
    h.word(len(batch_funcs))
    for v in sorted(batch_funcs):
        h.word(v)
    return h.state


def read_game(path):
    if tomllib is None:
        raise Failure("Python 3.11 or later is needed to read %s" % path)
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise Failure("cannot read %s: %s" % (path, e))
    except RecursionError:
        raise Failure("cannot read %s: nested too deeply" % path)
    if "game" in doc:
        game = _table(doc, "game", "[game]", path)
    else:
        game = _table(doc, "program", "[program]", path)
    game_id = game.get("id", "")
    if not isinstance(game_id, str) or not re.fullmatch(r"[A-Za-z0-9._-]{1,64}", game_id) or game_id in (".", ".."):
        raise Failure("%s: [game] id is missing or not a plain name" % path)
    floor = DEFAULT_FLOOR
    rt = _table(doc, "runtime", "[runtime]", path)
    if "overlay_region_floor" in rt:
        floor = _hex(rt["overlay_region_floor"], "[runtime] overlay_region_floor", path) & 0x1FFFFF
    return game_id, floor, config_hash(doc, path)


# ---- Captures

def _pc(v, what):
    if not isinstance(v, str) or not re.fullmatch(r"0x[0-9A-Fa-f]{8}", v):
        raise Failure("%s: bad address %r" % (what, v))
    return int(v, 16)


def read_captures(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError, UnicodeDecodeError) as e:
        raise Failure("cannot read capture file %s: %s" % (path, e))
    except RecursionError:
        raise Failure("cannot read capture file %s: nested too deeply" % path)
    if not isinstance(doc, list):
        raise Failure("capture file %s: not a list of windows" % path)
    out = []
    for w in doc:
        if not isinstance(w, dict) or w.get("schema") != SCHEMA:
            raise Failure("capture file %s: a window without the expected schema" % path)
        base = _pc(w.get("load_addr"), path)
        try:
            data = base64.b64decode(w.get("bytes_b64", ""), validate=True)
        except (binascii.Error, ValueError, TypeError) as e:
            raise Failure("capture file %s: bad Base64 at 0x%08X: %s" % (path, base, e))
        size, guard = w.get("size"), w.get("guard_bytes", 0)
        if not isinstance(size, int) or not isinstance(guard, int) or size != len(data) or not 0 <= guard <= size \
                or base & 3 or (base & 0x1FFFFF) + size > 0x200000:
            raise Failure("capture file %s: window at 0x%08X has a bad size" % (path, base))
        roots = set()
        for key in ("dispatch_entry_pcs", "seeds", "function_entry_pcs"):
            v = w.get(key, [])
            if not isinstance(v, list):
                raise Failure("capture file %s: %s is not a list" % (path, key))
            roots.update(_pc(x, path) for x in v)
        floor = w.get("region_floor")
        if floor is not None:
            floor = _pc(floor, path) & 0x1FFFFF
        out.append((base, data[:size - guard], roots, floor))
    return out


def all_captures(store):
    windows = read_captures(store)
    history = store + ".d"
    if os.path.isdir(history):
        for name in sorted(os.listdir(history)):
            if name.endswith(".json") and not name.startswith("."):
                # One spoilt or outdated history file must not hold back
                # every later compile: it is left out, named once.
                try:
                    windows.extend(read_captures(os.path.join(history, name)))
                except Failure as e:
                    sys.stderr.write("tarnwheel: overlay compile skipped a capture file: %s\n" % e)
                    sys.stderr.flush()
    merged = {}
    for base, data, roots, floor in windows:
        entry = merged.setdefault((base, data), [set(), floor])
        entry[0].update(roots)
        if floor is not None and (entry[1] is None or floor < entry[1]):
            entry[1] = floor
    return merged


# ---- Building

def abi_constants(include):
    path = os.path.join(include, "runcode", "overlay_abi.h")
    try:
        with open(path, "r", encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise Failure("cannot read %s: %s" % (path, e.strerror))
    got = {}
    for name in ("PSX_CODEGEN_VERSION", "PSX_CODEGEN_HASH", "PSX_OVERLAY_ABI"):
        m = re.search(r"#define %s (0x[0-9A-Fa-f]+|[0-9]+)u?" % name, text)
        if not m:
            raise Failure("%s: no %s" % (path, name))
        got[name] = int(m.group(1), 0)
    return got


def put(folder, name, data):
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def run(argv, what):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        last = (p.stdout.strip().splitlines() or ["exit status %d" % p.returncode])[-1]
        raise Failure("%s failed: %s" % (what, last[:300]))


def build_window(args, abi, tag, base, data, roots, scratch):
    region = base & 0x1FFFFF
    name = "%08X_%08X" % (region, zlib.crc32(data) & 0xFFFFFFFF)
    if os.path.exists(os.path.join(tag, name + ".so")):
        return 0
    job = os.path.join(scratch, name + ".job.json")
    with open(job, "w", encoding="utf-8") as f:
        json.dump({"abi": abi["PSX_OVERLAY_ABI"], "windows": [{
            "load_addr": base, "bytes_b64": base64.b64encode(data).decode(), "entries": sorted(roots)}]}, f)
    c_file, result = os.path.join(scratch, name + ".c"), os.path.join(scratch, name + ".result.json")
    run([args.vantleiler, "overlays", "--job", job, "--output", c_file, "--result", result], "the generator")
    with open(result, "r", encoding="utf-8") as f:
        made = json.load(f)
    if not made["functions"]:
        return 0
    so = os.path.join(scratch, name + ".so")
    if args.compiler == "tcc":
        argv = [args.tcc or "tcc", "-shared", "-fPIC", "-O2", "-I", args.runtime_include, "-o", so, c_file]
    else:
        argv = ["gcc", "-O2", "-shared", "-fPIC", "-fno-strict-aliasing", "-I", args.runtime_include, "-o", so, c_file]
    run(argv, args.compiler)
    os.makedirs(tag, exist_ok=True)
    lines = ["# tarnwheel overlay provenance hosted-v1", "P %s" % made["pair_id"]]
    for fn in made["functions"]:
        lines.append("F %08X %08X" % (fn["entry"], fn["crc"]))
        lines += ["R %08X %X" % (s & 0x1FFFFFFF | 0x80000000, n) for s, n in fn["ranges"]]
    put(tag, name + ".ranges", ("\n".join(lines) + "\n").encode())
    with open(so, "rb") as f:
        put(tag, name + ".so", f.read())
    print("tarnwheel: overlay library %s: %d functions, %d left to the interpreter"
          % (name, len(made["functions"]), len(made["left_out"])), flush=True)
    return 1


def main(argv=None):
    ap = argparse.ArgumentParser(prog="compile_overlays.py")
    ap.add_argument("--captures", required=True)
    ap.add_argument("--game-toml", required=True)
    ap.add_argument("--vantleiler", required=True)
    ap.add_argument("--runtime-include", required=True)
    ap.add_argument("--project-root", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--cps", action="store_true")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), required=True)
    ap.add_argument("--tcc")
    args = ap.parse_args(argv)
    try:
        game_id, toml_floor, chash = read_game(args.game_toml)
        abi = abi_constants(args.runtime_include)
        windows = all_captures(args.captures)
        tag = os.path.join(args.out_dir, game_id, args.compiler, "linux-x64", "cg%d_%08x_gc%08x_f0" % (
            abi["PSX_CODEGEN_VERSION"], abi["PSX_CODEGEN_HASH"], chash))
        work = []
        for (base, data), (roots, window_floor) in sorted(windows.items()):
            floor = toml_floor if window_floor is None else window_floor
            if (base & 0x1FFFFF) < floor:
                continue
            inside = {r for r in roots if base <= r < base + len(data) and (r & 0x1FFFFF) >= floor}
            if inside:
                work.append((base, data, inside))
        built = 0
        with tempfile.TemporaryDirectory(prefix="tw-overlays-") as scratch:
            for base, data, roots in work:
                built += build_window(args, abi, tag, base, data, roots, scratch)
        print("tarnwheel: overlay compile done: %d new libraries in %s" % (built, tag), flush=True)
    except Failure as e:
        sys.stderr.write("tarnwheel: overlay compile failed: %s\n" % e)
        return 1
    except OSError as e:
        sys.stderr.write("tarnwheel: overlay compile failed: %s: %s\n" % (e.filename or "", e.strerror or e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

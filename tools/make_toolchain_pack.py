#!/usr/bin/env python3
"""Makes a portable toolchain pack from the machine's own tools.

The setup host expects a pack root holding bin/cmake (with bin/ninja beside
it), a CPython under python/bin/python3 and the manifest
hollick-toolchain.json naming the pack's version. Here each program is a
small wrapper that runs the Debian one; the pack carries no clang, so the
host's health check compiles its probe with the system's cc.

    make_toolchain_pack.py DIR [--zip FILE] [--version V] [--top NAME]

DIR is created (it must not exist yet or be empty). --zip also packs it
into a ZIP archive whose entries keep their Unix modes; --top puts every
entry under one top folder of that name. Each wrapper's target is printed;
python3 is the first interpreter on PATH that is a program, not a version
manager's shim script.
"""

import argparse
import json
import os
import shutil
import sys
import zipfile

DEFAULT_VERSION = "1.0.15"


def wrapper(target):
    return "#!/bin/sh\nexec '%s' \"$@\"\n" % target.replace("'", "'\\''")


def is_binary(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def system_python():
    """The first python3 on PATH that is an interpreter itself. Version
    managers put shims first on PATH: small scripts that pick an interpreter
    by the folder they run in, so a pack wrapping one would run whatever
    that folder's setting says (or fail) wherever the setup host runs it."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder or ".", "python3")
        if os.access(candidate, os.X_OK) and is_binary(os.path.realpath(candidate)):
            return os.path.realpath(candidate)
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and is_binary(os.path.realpath(candidate)):
            return os.path.realpath(candidate)
    return None


def make_pack(root, version):
    os.makedirs(root, exist_ok=True)
    if os.listdir(root):
        sys.exit("make_toolchain_pack: %s is not empty" % root)
    tools = {
        "bin/cmake": "cmake",
        "bin/ninja": "ninja",
        "python/bin/python3": "python3",
    }
    for rel, name in tools.items():
        target = system_python() if name == "python3" else shutil.which(name)
        if not target:
            sys.exit("make_toolchain_pack: %s is not installed" % name)
        target = os.path.realpath(target)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(wrapper(target))
        os.chmod(path, 0o755)
        print("make_toolchain_pack: %s runs %s" % (rel, target), flush=True)
    manifest = {"name": "vurov-izove-v1", "version": version,
                "contents": "wrappers of the system's cmake, ninja and python3"}
    with open(os.path.join(root, "hollick-toolchain.json"), "w") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")


def make_zip(root, archive, top):
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if top:
                    rel = top + "/" + rel
                info = zipfile.ZipInfo(rel)
                info.external_attr = (os.stat(path).st_mode & 0xFFFF) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--zip", dest="zip_file")
    parser.add_argument("--version", default=DEFAULT_VERSION)
    parser.add_argument("--top", default="")
    args = parser.parse_args()
    make_pack(args.dir, args.version)
    if args.zip_file:
        make_zip(args.dir, args.zip_file, args.top)


if __name__ == "__main__":
    main()

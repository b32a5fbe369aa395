#!/usr/bin/env python3
"""Lays out the overlay_toolchain folder beside the program: the Python the
background overlay compile runs with, the compile script, the generator it
calls (tarnwheel-game), the runtime headers native overlay libraries are
compiled against and, when one is installed, tcc for the tcc tier.

    make_overlay_toolchain.py --source-root DIR --python PATH [--tcc PATH] -o DIR
"""
import argparse
import os
import shutil
import sys


def link(target, name):
    os.makedirs(os.path.dirname(name), exist_ok=True)
    tmp = name + ".tmp"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-root", required=True)
    ap.add_argument("--python", required=True)
    ap.add_argument("--tcc")
    ap.add_argument("-o", required=True)
    a = ap.parse_args()
    src, out = os.path.abspath(a.source_root), os.path.abspath(a.o)
    link(os.path.abspath(a.python), os.path.join(out, "python", "bin", "python3"))
    link(os.path.join(src, "tarnwheel", "compile_overlays.py"), os.path.join(out, "compile_overlays.py"))
    for rel in ("runcode/overlay_abi.h", "core/hooks/cpu_state.h"):
        link(os.path.join(src, rel), os.path.join(out, "include", rel))
    game = os.path.join(out, "tarnwheel-game")
    with open(game + ".tmp", "w") as f:
        f.write('#!/bin/sh\n# The code generator the overlay compile script calls.\n'
                'exec "$(dirname "$0")/python/bin/python3" "%s" "$@"\n'
                % os.path.join(src, "tarnwheel", "tarnwheel_cli.py"))
    os.chmod(game + ".tmp", 0o755)
    os.replace(game + ".tmp", game)
    tcc = os.path.join(out, "tcc", "tcc")
    if a.tcc:
        link(os.path.abspath(a.tcc), tcc)
    elif os.path.lexists(tcc):
        os.unlink(tcc)
    return 0


if __name__ == "__main__":
    sys.exit(main())

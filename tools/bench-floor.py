#!/usr/bin/env python3
"""Compares benchmark figures with the floors recorded in a floor file.

    tools/bench-floor.py FLOOR_FILE JSON_DIR

JSON_DIR holds one Google Benchmark JSON file per program, named
<program>.json (tools/run-bench.sh writes them). Each floor line reads
`<program> <benchmark> <counter> <floor>`; '#' starts a comment. A figure
more than 15% below its floor gets one line; otherwise a single line says
all is well. This is a report: it always exits 0, so a slow or busy machine
never fails `make bench`.
"""
import json
import os
import sys

SLACK = 0.15


def si(v):
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(v) >= div:
            return f"{v / div:.3g}{suffix}"
    return f"{v:.3g}"


def read_floors(path):
    floors = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 4:
                raise ValueError(f"{path}:{n}: expected <program> <benchmark> <counter> <floor>")
            try:
                floor = float(parts[3])
            except ValueError:
                raise ValueError(f"{path}:{n}: floor '{parts[3]}' is not a number") from None
            floors.append((parts[0], parts[1], parts[2], floor))
    return floors


def figure(json_dir, program, bench, counter):
    """Mean of the counter over the benchmark's runs, or None when it did not run."""
    path = os.path.join(json_dir, program + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    values = []
    for b in data.get("benchmarks", []):
        # Aggregates (mean, stddev of repetitions) would count twice.
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        # "BM_X/iterations:2" and "BM_X" name the same benchmark.
        if b.get("run_name", b.get("name", "")).split("/")[0] != bench:
            continue
        if isinstance(b.get(counter), (int, float)):
            values.append(float(b[counter]))
    return sum(values) / len(values) if values else None


def main(argv):
    if len(argv) != 3:
        print("usage: bench-floor.py FLOOR_FILE JSON_DIR", file=sys.stderr)
        return 0
    try:
        floors = read_floors(argv[1])
    except (OSError, ValueError) as e:
        print(f"bench floor: not checked: {e}")
        return 0
    below, checked, missing = [], 0, 0
    for program, bench, counter, floor in floors:
        v = figure(argv[2], program, bench, counter)
        if v is None:
            missing += 1
            continue
        checked += 1
        if v < floor * (1 - SLACK):
            below.append(f"bench floor: {program} {bench} {counter} {si(v)} is "
                         f"{100 * (1 - v / floor):.0f}% below its floor {si(floor)}")
    for line in below:
        print(line)
    if not below:
        note = f" ({missing} not run)" if missing else ""
        print(f"bench floor: {checked} figure(s) no more than {100 * SLACK:.0f}% below their floor{note}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

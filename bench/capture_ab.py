"""unpack_columns of two or more builds of bitframe_capture on some layouts of
bench/capture.py, interleaved in one process: each build's package is copied
under a name of its own, and the builds and the limit take turns, round after
round (each build in each place in turn), each keeping its best time. For
before/after comparisons of the column loops on a shared machine.

    .venv/bin/python bench/capture_ab.py --only cf before=/tmp/before after=.venv/lib/python3.13/site-packages

Each NAME=DIR names a directory holding a bitframe_capture package (with its
built _columns extension); the bitframe package is the one installed.
"""

from __future__ import annotations

import argparse
import importlib
import os
import shutil
import sys
import tempfile
import time

import numpy as np

from capture import LAYOUTS, limit, output_bytes


def load(name, directory, into):
    package = f"bitframe_capture_{name}"
    shutil.copytree(os.path.join(directory, "bitframe_capture"), os.path.join(into, package),
                    ignore=shutil.ignore_patterns("__pycache__"))
    return importlib.import_module(package)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="NAME=DIR")
    parser.add_argument("--only", default="acf")
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    with tempfile.TemporaryDirectory() as tmp:
        sys.path.insert(0, tmp)
        builds = {}
        for given in args.builds:
            name, directory = given.split("=", 1)
            builds[name] = load(name, directory, tmp)
        print(f"{'layout':36} {'limit MB/s':>10} " + " ".join(f"{n + ' x limit':>16}" for n in builds)
              + f" {'ratio':>8}")
        for letter in args.only:
            layout = LAYOUTS[letter]()
            data, _ = layout.capture(args.mb, rng)
            recipe = layout.recipe()
            results = {n: m.unpack_columns(data, recipe, packet_bytes=layout.size) for n, m in builds.items()}
            first = next(iter(results.values()))
            for n, r in results.items():
                for key in first:
                    assert first[key].dtype == r[key].dtype and (first[key] == r[key]).all(), (n, key)
            out_bytes = output_bytes(first)
            del results, first
            best = {n: float("inf") for n in builds}
            t_limit = float("inf")
            for r in range(args.rounds):
                t_limit = min(t_limit, limit(data, out_bytes, repeat=1))
                # Each build in each place in turn: the one that follows the
                # limit pays for the lines its stores left dirty in the
                # cache (5-9% on some layouts, measured by swapping them).
                names = list(builds)
                for n in names[r % len(names):] + names[:r % len(names)]:
                    m = builds[n]
                    t0 = time.perf_counter()
                    got = m.unpack_columns(data, recipe, packet_bytes=layout.size)
                    best[n] = min(best[n], time.perf_counter() - t0)
                    del got
            mb = len(data) / 1e6
            names = list(builds)
            print(f"{layout.name:36} {mb / t_limit:10.0f} " + " ".join(f"{best[n] / t_limit:16.2f}" for n in names)
                  + f" {best[names[0]] / best[names[-1]]:8.2f}")


if __name__ == "__main__":
    main()

"""unpack_columns on layouts of bench/capture.py with each kind of vector
lane this processor has (none: the column loops alone), interleaved in one
process, round after round, each keeping its best time; beside them the
limit, measured in the same rounds. Shows what each kernel gains, and how
a processor without AVX-512 (which reads fields in AVX2 lanes) fares.

    .venv/bin/python bench/capture_lanes.py --only abdeg
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from bitframe_capture import _columns, unpack_columns
from capture import LAYOUTS, limit, output_bytes
from which_build import which_build


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="".join(LAYOUTS))
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    lanes = _columns.runnable_lanes()
    before = _columns.row_lanes()
    print(f"bitframe: {which_build()}")
    print(f"{'layout':36} {'limit ms':>9} " + " ".join(f"{n + ' ms':>10} {'x limit':>7}" for n in lanes))
    try:
        for letter in args.only:
            layout = LAYOUTS[letter]()
            data, _ = layout.capture(args.mb, rng)
            recipe = layout.recipe()
            results = {}
            for n in lanes:
                _columns.row_lanes(n)
                results[n] = unpack_columns(data, recipe, packet_bytes=layout.size)
            first = results[lanes[0]]
            for n, r in results.items():
                for key in first:
                    assert first[key].dtype == r[key].dtype and np.array_equal(first[key], r[key]), (n, key)
            out_bytes = output_bytes(first)
            del results, first
            best = dict.fromkeys(lanes, float("inf"))
            t_limit = float("inf")
            for _ in range(args.rounds):
                t_limit = min(t_limit, limit(data, out_bytes, repeat=1))
                for n in lanes:
                    _columns.row_lanes(n)
                    t0 = time.perf_counter()
                    r = unpack_columns(data, recipe, packet_bytes=layout.size)
                    best[n] = min(best[n], time.perf_counter() - t0)
                    del r
            print(f"{layout.name:36} {t_limit * 1e3:9.2f} "
                  + " ".join(f"{best[n] * 1e3:10.2f} {best[n] / t_limit:7.2f}" for n in lanes))
    finally:
        _columns.row_lanes(before)


if __name__ == "__main__":
    main()

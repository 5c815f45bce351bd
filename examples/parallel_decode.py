"""Decode a large capture of telemetry packets in parallel with Dask.

    pip install .[parallel]
    python examples/parallel_decode.py                    # make a capture of 2,000,000 packets, decode it
    python examples/parallel_decode.py --workers 1        # the same in one worker process
    python examples/parallel_decode.py --compare          # in-process, 1 worker, then --workers, with throughput
    python examples/parallel_decode.py --compare --repeat 3   # the same, keeping the fastest of 3 rounds
    python examples/parallel_decode.py capture.bin        # decode capture.bin (made first if it does not exist)

A capture here is a file of back-to-back housekeeping packets of one fixed
size. It is cut into chunks of whole packets; each Dask task reads its chunk
from the file, decodes every packet with `bitframe.unpack_parameters` (the
packet's position in the chunk is the call's `offset_bits`, so nothing is
sliced or copied) and returns a small summary, which the parent merges.

Nothing bitframe-specific is needed to run in parallel: the recipe is a list
of plain dicts, the module's functions keep no state and pickle by name, and
their results and errors are plain Python objects. The tasks are ordinary
functions of (path, first packet, packet count, recipe), so the same graph runs
on a dask.distributed cluster when the file is reachable from every worker.

Dask's local process scheduler is used rather than threads because every
bitframe call holds the interpreter lock from start to end.
"""

import argparse
import math
import os
import random
import sys
import tempfile
import time
from collections import Counter

import dask
from dask.diagnostics import ProgressBar

import bitframe


def field(name, encoding, bits, **extra):
    return {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False, **extra}


# The housekeeping packet of examples/housekeeping.py: a six-byte primary
# header, then fields that are deliberately not byte-aligned.
LAYOUT = [
    field("version", "unsigned", 3),
    field("packet_type", "unsigned", 1),
    field("secondary_header", "unsigned", 1),
    field("apid", "unsigned", 11),
    field("sequence_flags", "unsigned", 2),
    field("sequence_count", "unsigned", 14),
    field("packet_length", "unsigned", 16),
    field("mode", "unsigned", 3),
    field("boot_count", "unsigned", 10),
    field("temp_battery_c", "twos_complement", 12),
    field("temp_radio_c", "twos_complement", 12),
    field("heater_current_ma", "sign_magnitude", 9),
    field("bus_voltage_v", "ieee754", 32),
    field("day_of_mission", "packed_bcd", 16),
    field("status", "us_ascii", 64),
    field("uptime_s", "unsigned", 20, byte_order="little"),
]
PACKET_BITS = sum(f["bits"] for f in LAYOUT)
PACKET_BYTES = (PACKET_BITS + 7) // 8
PACKET_STRIDE = PACKET_BYTES * 8  # packets start on byte boundaries in the file

# The parser names a float format together with its width.
READ_RECIPE = [{**f, "encoding": "ieee754_f32"} if f["encoding"] == "ieee754" else f for f in LAYOUT]
NUMERIC = [f["name"] for f in LAYOUT if f["encoding"] != "us_ascii"]


# --- the tasks: plain functions of plain arguments ------------------------------------------


def make_chunk(path, first, count):
    """Packs packets first .. first + count - 1 and writes them in place."""
    rng = random.Random(first)
    recipe = [dict(f) for f in LAYOUT]  # reused: only each item's "value" changes
    chunk = bytearray()
    for number in range(first, first + count):
        values = (
            0, 0, 1, 0x1A5, 3, number % 16384, PACKET_BYTES - 7,
            rng.randrange(8), number // 100_000, rng.randint(-40, 85), rng.randint(-40, 85),
            rng.randint(-255, 255), 28.0 + rng.gauss(0.0, 0.2), 1 + number // 86_400,
            "NOMINAL" if rng.random() > 0.001 else "SAFE", number % (1 << 20),
        )  # fmt: skip
        for item, value in zip(recipe, values):
            item["value"] = value
        chunk += bitframe.pack_parameters(recipe)
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, chunk, first * PACKET_BYTES)
    finally:
        os.close(fd)
    return count


def decode_chunk(path, first, count, recipe):
    """Decodes packets first .. first + count - 1 of the capture; returns a summary."""
    with open(path, "rb") as f:
        f.seek(first * PACKET_BYTES)
        data = f.read(count * PACKET_BYTES)
    if len(data) != count * PACKET_BYTES:
        raise ValueError(f"{path}: capture ends inside packet {first + len(data) // PACKET_BYTES}")
    rows = [bitframe.unpack_parameters(data, i * PACKET_STRIDE, recipe) for i in range(count)]
    summary = {"packets": count, "status": Counter(row["status"].rstrip("\0") for row in rows)}
    for name in NUMERIC:
        column = [row[name] for row in rows]
        summary[name] = (min(column), max(column), math.fsum(column))
    return summary


def merge(summaries):
    total = {"packets": 0, "status": Counter()}
    for s in summaries:
        total["packets"] += s["packets"]
        total["status"] += s["status"]
        for name in NUMERIC:
            lo, hi, acc = s[name]
            if name in total:
                t_lo, t_hi, t_acc = total[name]
                lo, hi, acc = min(lo, t_lo), max(hi, t_hi), acc + t_acc
            total[name] = (lo, hi, acc)
    return total


# --- driving them ----------------------------------------------------------------------


def chunks(packets, chunk_packets):
    return [(first, min(chunk_packets, packets - first)) for first in range(0, packets, chunk_packets)]


def make_capture(path, packets, chunk_packets, workers):
    with open(path, "wb") as f:
        f.truncate(packets * PACKET_BYTES)
    tasks = [dask.delayed(make_chunk)(path, first, count) for first, count in chunks(packets, chunk_packets)]
    print(f"making {path}: {packets:,} packets of {PACKET_BYTES} bytes")
    with ProgressBar():
        dask.compute(*tasks, scheduler="processes", num_workers=workers)


def decode_capture(path, chunk_packets, workers, show_progress=True):
    """Returns (summary, seconds). workers=0 decodes in this process, without Dask."""
    size = os.path.getsize(path)
    if size % PACKET_BYTES:
        raise SystemExit(f"{path}: {size} bytes is not a whole number of {PACKET_BYTES}-byte packets")
    parts = chunks(size // PACKET_BYTES, chunk_packets)
    start = time.perf_counter()
    if workers == 0:
        summaries = [decode_chunk(path, first, count, READ_RECIPE) for first, count in parts]
    else:
        tasks = [dask.delayed(decode_chunk)(path, first, count, READ_RECIPE) for first, count in parts]
        if show_progress:
            with ProgressBar():
                summaries = dask.compute(*tasks, scheduler="processes", num_workers=workers)
        else:
            summaries = dask.compute(*tasks, scheduler="processes", num_workers=workers)
    return merge(summaries), time.perf_counter() - start


def describe(summary):
    n = summary["packets"]
    print(f"{n:,} packets; status: {dict(summary['status'])}")
    for name in ("sequence_count", "temp_battery_c", "heater_current_ma", "bus_voltage_v", "uptime_s"):
        lo, hi, acc = summary[name]
        print(f"  {name:<18} min {lo:>10.6g}  max {hi:>10.6g}  mean {acc / n:>10.6g}")


def rate(packets, seconds):
    return f"{packets / seconds:>12,.0f} packets/s  {packets * PACKET_BYTES / seconds / 1e6:7.1f} MB/s  ({seconds:.2f} s)"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("capture", nargs="?", help="capture file (made if missing; default: a temporary file)")
    parser.add_argument("--packets", type=int, default=2_000_000, help="packets in a capture that is made")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1, help="worker processes")
    parser.add_argument("--chunk-packets", type=int, default=50_000, help="packets per task")
    parser.add_argument("--compare", action="store_true",
                        help="decode in-process, with 1 worker and with --workers; print the throughput of each")
    parser.add_argument("--repeat", type=int, default=1,
                        help="with --compare: run each way this many times, in turn, and keep the fastest")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as scratch:
        path = args.capture or os.path.join(scratch, "capture.bin")
        if not os.path.exists(path):
            make_capture(path, args.packets, args.chunk_packets, args.workers)
        if args.compare:
            runs = [("in-process, no Dask", 0), ("Dask, 1 worker process", 1)]
            if args.workers > 1:
                runs.append((f"Dask, {args.workers} worker processes", args.workers))
            best = {}
            for round_ in range(args.repeat):
                for label, workers in runs:
                    print(f"decoding: {label}" + (f", round {round_ + 1}" if args.repeat > 1 else ""))
                    summary, seconds = decode_capture(path, args.chunk_packets, workers)
                    if label not in best or seconds < best[label][1]:
                        best[label] = (summary, seconds)
            results = [(label, *best[label]) for label, _ in runs]
            assert all(r[1] == results[0][1] for r in results), "the runs disagree"
            describe(results[0][1])
            print(f"{'decoding':<28}{'throughput':>22}")
            for label, summary, seconds in results:
                print(f"  {label:<26}{rate(summary['packets'], seconds)}")
        else:
            print(f"decoding with {args.workers} worker process{'es' if args.workers > 1 else ''}")
            summary, seconds = decode_capture(path, args.chunk_packets, args.workers)
            describe(summary)
            print(f"throughput: {rate(summary['packets'], seconds)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""An archive of telemetry captures opened as one Dask dataframe, decoded in
parallel on a local cluster, and summarised per hour.

    scripts/setup dask
    .venv/bin/python examples/parallel_decode.py                  # make 4 files, 3,000,000 packets; summarise them
    .venv/bin/python examples/parallel_decode.py --workers 1      # the same on one worker process
    .venv/bin/python examples/parallel_decode.py --compare        # throughput: in-process, 1 worker, 2 workers
    .venv/bin/python examples/parallel_decode.py --scheduler tcp://host:8786 --archive /shared/archive

The archive is a folder of files of CCSDS space packets of two kinds, mixed:
housekeeping (APID 0x1A5: a time in seconds, a temperature, a mode, a
current) and science (APID 0x2B0). Packets are cut by their length field and
told apart by their APID; the dataframe holds the housekeeping packets.
Every worker reads its own share of the files: with --scheduler the files
must be reachable under the same path from every worker.
"""

import argparse
import glob
import itertools
import os
import sys
import time

import numpy as np
import pandas as pd
import dask
import dask.dataframe as dd
from dask.distributed import Client, LocalCluster, progress

import bitframe_capture
import bitframe_capture.dask

HEADER = [
    {"name": "version", "encoding": "unsigned", "bits": 3, "byte_order": "big", "reverse_bits": False},
    {"name": "type", "encoding": "unsigned", "bits": 1, "byte_order": "big", "reverse_bits": False},
    {"name": "secondary", "encoding": "unsigned", "bits": 1, "byte_order": "big", "reverse_bits": False},
    {"name": "apid", "encoding": "unsigned", "bits": 11, "byte_order": "big", "reverse_bits": False},
    {"name": "flags", "encoding": "unsigned", "bits": 2, "byte_order": "big", "reverse_bits": False},
    {"name": "sequence", "encoding": "unsigned", "bits": 14, "byte_order": "big", "reverse_bits": False},
    {"name": "length", "encoding": "unsigned", "bits": 16, "byte_order": "big", "reverse_bits": False},
]


def field(name, encoding, bits, byte_order="big"):
    return {"name": name, "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": False}


HOUSEKEEPING = HEADER + [field("time", "unsigned", 32), field("temperature", "twos_complement", 12),
                         field("mode", "us_ascii", 24), field("current", "ieee754_f32", 32, "little"),
                         field("spare", "unsigned", 4)]
SCIENCE = HEADER + [field("time", "unsigned", 32)] + [field(f"sample{i}", "twos_complement", 24) for i in range(20)]
RECIPES = {0x1A5: HOUSEKEEPING, 0x2B0: SCIENCE}
LENGTH_FIELD = {"encoding": "unsigned", "bits": 16, "byte_order": "big", "reverse_bits": False, "offset_bits": 32}
KEY_FIELD = {"encoding": "unsigned", "bits": 11, "byte_order": "big", "reverse_bits": False, "offset_bits": 5}
FRAMING = {"length_field": LENGTH_FIELD, "length_adjust": 7, "key_field": KEY_FIELD}


def packing(recipe):
    """The packing recipe: the builder names the float family, not the width."""
    return [{**f, "encoding": "ieee754"} if f["encoding"] == "ieee754_f32" else f for f in recipe]


def make_file(path, packets, first_time, rng):
    """`packets` packets: four housekeeping packets a second, one science packet in five."""
    science = packets // 5
    hk = packets - science
    columns = {"version": 0, "type": 0, "secondary": 0, "flags": 3}
    hk_columns = {**{k: np.full(hk, v) for k, v in columns.items()}, "apid": np.full(hk, 0x1A5),
                  "sequence": np.arange(hk) % 16384, "length": np.full(hk, 19 - 7),
                  "time": first_time + np.arange(hk) // 4,
                  "temperature": (200 * np.sin(np.arange(hk) / 5000) + rng.normal(0, 20, hk)).astype(int),
                  "mode": rng.choice(["NOM", "NOM", "NOM", "SAF", "DIA"], hk).tolist(),
                  "current": rng.normal(1.5, 0.1, hk).astype(np.float32).astype(float), "spare": np.zeros(hk, int)}
    sci_columns = {**{k: np.full(science, v) for k, v in columns.items()}, "apid": np.full(science, 0x2B0),
                   "sequence": np.arange(science) % 16384, "length": np.full(science, 70 - 7),
                   "time": first_time + np.arange(science) * 5 // 4,
                   **{f"sample{i}": rng.integers(-2**23, 2**23, science) for i in range(20)}}
    hk_bytes = bitframe_capture.pack_columns(packing(HOUSEKEEPING), hk_columns)
    sci_bytes = bitframe_capture.pack_columns(SCIENCE, sci_columns)
    with open(path, "wb") as out:
        # Four housekeeping packets, then one science packet, and so on.
        hk_run, sci_run = 4 * 19, 70
        for i in range(science):
            out.write(hk_bytes[i * hk_run:(i + 1) * hk_run])
            out.write(sci_bytes[i * sci_run:(i + 1) * sci_run])
        out.write(hk_bytes[science * hk_run:])


def file_bytes(packets):
    """The size of a file of `packets` packets, as make_file writes it."""
    science = packets // 5
    return (packets - science) * 19 + science * 70


def make_archive(folder, files, packets):
    """The first file packed packet by packet; the others are copies of it
    moved on in time (the time field rewritten in place), which is quicker.
    An archive made before is used again only if it holds exactly these
    files, each of the size that `packets` packets make."""
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, f"capture{i:03}.bin") for i in range(files)]
    others = set(glob.glob(os.path.join(folder, "capture*.bin"))) - set(paths)
    if not others and all(os.path.exists(p) and os.path.getsize(p) == file_bytes(packets) for p in paths):
        print(f"using the archive made before in {folder}: {files} files of {packets:,} packets", file=sys.stderr)
        return paths
    for path in others:
        os.remove(path)
    print(f"making {files} files of {packets:,} packets in {folder}", file=sys.stderr)
    seconds = packets * 4 // 5 // 4 + 1
    make_file(paths[0], packets, 1_800_000_000, np.random.default_rng(1))
    first = np.fromfile(paths[0], np.uint8)
    times = bitframe_capture.packet_offsets(first, length_field=LENGTH_FIELD, length_adjust=7)[:, None] + 6 + np.arange(4)
    stamps = first[times].astype(np.uint32) @ np.array([1 << 24, 1 << 16, 1 << 8, 1], np.uint32)
    for i, path in enumerate(paths[1:], 1):
        copy = first.copy()
        moved = (stamps + i * seconds).astype(">u4").view(np.uint8).reshape(-1, 4)
        copy[times] = moved
        copy.tofile(path)
    return paths


def summary(paths, blocksize):
    frame = bitframe_capture.dask.read_columns(paths, RECIPES, key=0x1A5, blocksize=blocksize, **FRAMING)
    frame = frame.assign(hour=frame.time // 3600 * 3600)
    return frame.groupby(["hour", "mode"]).agg(packets=("time", "count"), temperature=("temperature", "mean"),
                                               current_max=("current", "max"))


def local_cluster(workers):
    """A cluster of `workers` processes of one thread each on this machine.
    Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, to keep their
    memory down: the C library then hands freed memory back to the system
    at once, and every column of every partition is page-faulted in afresh
    (2 ms of a partition's 12 here). With both thresholds raised a worker
    keeps up to 256 MiB of freed memory for the next partitions."""
    environ = {"MALLOC_TRIM_THRESHOLD_": 256 << 20, "MALLOC_MMAP_THRESHOLD_": 256 << 20}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {**dask.config.get(
            "distributed.nanny.pre-spawn-environ", {}), **environ}}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)


def fused(collection):
    """The collection with the steps of each partition fused into one task.
    Dask's client computes a dataframe's steps as they stand (2026.11 here):
    a task for each step of each partition (the decoding, then each column
    selected, the hour, the groupby's first step), each waiting on a round
    trip to the scheduler. optimize() fuses them: the summary of the default
    archive on two workers 140 -> 107 ms, 34 tasks -> 6."""
    return collection.optimize()


def run(client, paths, blocksize, show_progress=True):
    future = client.compute(fused(summary(paths, blocksize)))
    if show_progress:
        progress(future)
        print(file=sys.stderr)
    return future.result()


def in_process(paths):
    """The decoding alone, without Dask: unpack_columns over each file in turn."""
    packets = 0
    for path in paths:
        with open(path, "rb") as f:
            columns = bitframe_capture.unpack_columns(f.read(), {0x1A5: HOUSEKEEPING}, unknown_keys="skip",
                                                      **FRAMING)
        packets += len(columns[0x1A5]["time"])
    return packets


def rows(partition, round_):
    return len(partition)


def rows_of(paths, blocksize, scheduler=None, round_=0):
    """The dataframe read in full: every partition decoded, its rows counted.
    Each `round_` makes tasks of its own: a cluster still holding the
    results of a round of the same tasks would hand them back at once."""
    frame = bitframe_capture.dask.read_columns(paths, RECIPES, key=0x1A5, blocksize=blocksize, **FRAMING)
    counts = fused(frame.map_partitions(rows, round_=round_))
    return int(counts.compute(scheduler=scheduler).sum()) if scheduler else None, counts


def wait(part, seconds, round_):
    time.sleep(seconds)
    return pd.DataFrame({"part": [part]})


def waits_of(parts, seconds, round_):
    """rows_of's graph for files no larger than a partition (one task a
    partition, its rows counted), each task only waiting `seconds`: what
    such a round costs Dask itself, and how it scales with workers."""
    frame = dd.from_map(wait, range(parts), args=[seconds, round_], meta=pd.DataFrame({"part": [0]}).iloc[:0],
                        enforce_metadata=False)
    return fused(frame.map_partitions(rows, round_=round_))


def compare(paths, blocksize, rounds):
    total = sum(os.path.getsize(p) for p in paths)
    packets = in_process(paths)
    rows = [("unpack_columns in this process, no Dask",
             min(timed(lambda: in_process(paths)) for _ in range(rounds)))]
    synchronous = min(timed(lambda: rows_of(paths, blocksize, "synchronous")) for _ in range(rounds))
    rows.append(("the dataframe, computed in this process (Dask's synchronous scheduler)", synchronous))
    parts = rows_of(paths, blocksize)[1].npartitions
    # Dask's own share: as many partitions, one task each, each waiting as
    # long as a partition takes in this process (files larger than a
    # partition add the tasks that frame them, which this leaves out).
    per_part = synchronous / parts
    waits = {}
    for workers in (1, 2):
        with local_cluster(workers) as cluster, Client(cluster) as client:
            rounds_made = itertools.count()

            def read():
                counts = rows_of(paths, blocksize, round_=next(rounds_made))[1]
                assert int(client.compute(counts).result().sum()) == packets

            def idle():
                assert int(client.compute(waits_of(parts, per_part, next(rounds_made))).result().sum()) == parts
            read()  # workers warmed up
            idle()
            times = [(timed(read), timed(idle)) for _ in range(rounds)]
            rows.append((f"the dataframe on {workers} worker process{'es' if workers > 1 else ''}",
                         min(t for t, _ in times)))
            waits[workers] = min(t for _, t in times)
    print(f"{len(paths)} files, {total / 1e6:.0f} MB, {packets:,} housekeeping packets read; "
          f"blocksize {blocksize}, {parts} partitions")
    print("| decoding | packets/s | MB/s | time |\n|---|---:|---:|---:|")
    for name, seconds in rows:
        print(f"| {name} | {packets / seconds:,.0f} | {total / 1e6 / seconds:.0f} | {seconds:.3f} s |")
    print(f"2 workers against 1: {rows[-2][1] / rows[-1][1]:.2f} times as fast; {parts} tasks that only wait "
          f"{per_part * 1e3:.1f} ms each (a partition's time in this process): {waits[1] * 1e3:.0f} ms and "
          f"{waits[2] * 1e3:.0f} ms, {waits[1] / waits[2]:.2f} times (Dask's own scaling of such a round)")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--archive", default=os.path.join("build", "archive"), help="folder of capture files")
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--packets", type=int, default=750_000, help="packets per file")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    parser.add_argument("--blocksize", default="64 MiB")
    parser.add_argument("--compare", action="store_true", help="time in-process, 1 and 2 workers")
    parser.add_argument("--repeat", type=int, default=1, help="with --compare: keep the fastest of N rounds")
    args = parser.parse_args()

    paths = make_archive(args.archive, args.files, args.packets)
    if args.compare:
        compare(paths, args.blocksize, args.repeat)
        return
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = local_cluster(args.workers)
        client = Client(cluster)
    with client:
        result = run(client, paths, args.blocksize)
    hours = pd.to_datetime(result.index.levels[0], unit="s")
    print(result.set_index(result.index.set_levels(hours, level=0)).sort_index().to_string())


if __name__ == "__main__":
    main()

"""Remote archives: the archive of examples/parallel_decode.py read as one
Dask dataframe by a local cluster of worker processes, from local disk and
over HTTP from a server on 127.0.0.1 (tests/loopback_servers.py: the
standard library's threaded server, sending ranges with sendfile).

    scripts/setup test
    .venv/bin/python bench/remote.py                         # 4 files of 146 MB (584 MB), 2 workers
    .venv/bin/python bench/remote.py --files 2 --packets 1000000 --repeat 1

Each route is timed as the best of --repeat rounds after a warm-up round, and
every route must count the same rows. Besides the decoding, the transfer
alone is timed: the workers fetch the same files over HTTP in ranges of the
partition size and discard them, which is the most the HTTP route can reach
here. The archive is made in a temporary folder beside the build and deleted
at the end (--keep keeps it for another run).

The server, the client and the workers share the machine's cores: on a
machine of 2 cores, the server's sending competes with the workers'
decoding, as it would not with a real store.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import shutil
import sys
import tempfile
import time

from dask.distributed import Client, LocalCluster
from dask.utils import parse_bytes

import bitframe_capture.dask

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from loopback_servers import http_server  # noqa: E402


def example():
    found = importlib.util.spec_from_file_location("parallel_decode", os.path.join(HERE, "..", "examples",
                                                                                   "parallel_decode.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def fetch(url, begin, end):
    """A worker's ranged read of bytes [begin, end), its length only."""
    import fsspec

    fs, path = fsspec.core.url_to_fs(url)
    return len(fs.cat_file(path, start=begin, end=end))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--packets", type=int, default=5_000_000, help="packets per file")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", metavar="FOLDER", help="make (or use) the archive in FOLDER and keep it")
    args = parser.parse_args()

    decode = example()
    folder = args.keep or tempfile.mkdtemp(prefix="bench-remote-", dir=os.path.join(HERE, "..", "build"))
    try:
        paths = decode.make_archive(folder, args.files, args.packets)
        total = sum(os.path.getsize(p) for p in paths)
        load = os.getloadavg()
        with http_server(folder) as http, \
                LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                             dashboard_address=None) as cluster, Client(cluster) as client:
            urls = [f"{http}/{os.path.basename(p)}" for p in paths]

            def rows(sources, blocksize):
                frame = bitframe_capture.dask.read_columns(sources, decode.RECIPES, key=0x1A5,
                                                           blocksize=blocksize, **decode.FRAMING)
                return int(client.compute(frame.map_partitions(len)).result().sum()), frame.npartitions

            def transfer(blocksize):
                step = parse_bytes(blocksize)
                futures = [client.submit(fetch, url, begin, min(begin + step, size), pure=False)
                           for url, size in zip(urls, [os.path.getsize(p) for p in paths])
                           for begin in range(0, size, step)]
                return sum(client.gather(futures)), len(futures)

            routes = [
                ("local files, 64 MiB partitions", lambda: rows(paths, "64 MiB")),
                ("HTTP, 64 MiB partitions", lambda: rows(urls, "64 MiB")),
                ("local files, a partition per file", lambda: rows(paths, "1 GiB")),
                ("HTTP, a partition per file", lambda: rows(urls, "1 GiB")),
                ("HTTP transfer alone, 64 MiB ranges", lambda: transfer("64 MiB")),
            ]
            results = []
            for name, route in routes:
                count, parts = route()  # warm-up, and the count every round must give
                best = float("inf")
                for _ in range(args.repeat):
                    start = time.perf_counter()
                    again, _ = route()
                    best = min(best, time.perf_counter() - start)
                    assert again == count, (name, again, count)
                results.append((name, count, parts, best))
        rows_read = {count for name, count, _, _ in results if "transfer" not in name}
        assert len(rows_read) == 1, rows_read
        print(f"{len(paths)} files, {total / 1e6:.0f} MB, {rows_read.pop():,} housekeeping packets read; "
              f"{args.workers} worker processes, best of {args.repeat}; load average before "
              f"{load[0]:.1f} (1 min), {os.cpu_count()} cores")
        print("| route | tasks | MB/s | time |\n|---|---:|---:|---:|")
        for name, _, parts, seconds in results:
            print(f"| {name} | {parts} | {total / 1e6 / seconds:.0f} | {seconds:.2f} s |")
        local = {name.split(", ")[1]: seconds for name, _, _, seconds in results if name.startswith("local")}
        for name, _, _, seconds in results:
            if name.startswith("HTTP,"):
                cut = name.split(", ")[1]
                print(f"HTTP at {local[cut] / seconds:.2f} of the local speed with {cut}")
        print(f"load average after {os.getloadavg()[0]:.1f} (1 min)")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

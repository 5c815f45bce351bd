"""python -m bitframe_capture DEFINITION.xml CAPTURE... --out DIR

Decodes captures of CCSDS packets with an XTCE definition and writes one
Parquet file per container (pyarrow). See docs/xtce.md.
"""

from __future__ import annotations

import argparse
import mmap
import os
import sys
import time
from typing import Any

_BLOCK = 32 << 20  # bytes of packets decoded at a time

_EXAMPLE = """\
example:
  python -m bitframe_capture geolocation.xml day1.bin day2.bin --out columns/
  -> columns/JPSS_ATT_EPHEM.parquet, one row per packet of that container

Each capture is decoded in turn; the rows of a container from every capture
are written to one file, in the order the captures are given, with a
column "capture" naming the file each row came from.
"""


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m bitframe_capture",
        description="Decode captures of CCSDS packets with an XTCE definition into one Parquet file per container.",
        epilog=_EXAMPLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("definition", help="the XTCE document (XML)")
    parser.add_argument("captures", nargs="+", metavar="CAPTURE", help="files of packets back to back")
    parser.add_argument("--out", required=True, metavar="DIR", help="directory for the Parquet files (created)")
    parser.add_argument("--root", help="the container every packet starts from (default: found in the definition)")
    parser.add_argument("--skip-header-bytes", type=_count, default=0, metavar="N",
                        help="bytes before every packet that belong to no packet")
    parser.add_argument("--derived", action="store_true",
                        help="enumeration labels and calibrated values instead of raw values")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser.parse_args(argv)


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


class _Progress:
    """A one-line bar on stderr, drawn only for long runs on a terminal."""

    def __init__(self, total: int, quiet: bool) -> None:
        self.total, self.done = max(total, 1), 0
        self.started = time.monotonic()
        self.shown = False
        self.enabled = not quiet and sys.stderr.isatty()

    def advance(self, nbytes: int, name: str) -> None:
        self.done += nbytes
        if not self.enabled or (not self.shown and time.monotonic() - self.started < 1.0):
            return
        self.shown = True
        width = 30
        filled = int(width * self.done / self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {100 * self.done // self.total:3d}% "
                         f"{os.path.basename(name)[:40]:<40}")
        sys.stderr.flush()

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")


def main(argv: list[str] | None = None) -> int:
    args = _arguments(argv)
    try:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        print("the command line needs pyarrow: pip install 'bitframe[capture]'", file=sys.stderr)
        return 2
    import numpy as np

    from . import packet_offsets, xtce

    started = time.monotonic()
    try:
        definition = xtce.load(args.definition)
    except (OSError, ValueError) as error:
        print(f"{args.definition}: {error}", file=sys.stderr)
        return 1
    sizes = [os.path.getsize(path) for path in args.captures if os.path.isfile(path)]
    progress = _Progress(sum(sizes), args.quiet)
    tables: dict[str, list[Any]] = {}
    total_bytes = 0
    try:
        for path in args.captures:
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size == 0:
                    continue
                with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped, memoryview(mapped) as whole:
                    # Decoded in runs of whole packets, so that the bar moves within a long capture.
                    skip = args.skip_header_bytes
                    starts = packet_offsets(whole, length_field={"encoding": "unsigned", "bits": 16,
                                                                 "offset_bits": 32 + 8 * max(skip, 0)},
                                            length_adjust=7 + skip)
                    cuts = [int(starts[k]) for k in np.unique(np.searchsorted(starts, np.arange(0, size, _BLOCK)))
                            if k < len(starts)] + [size]
                    for begin, end in zip(cuts, cuts[1:]):
                        with whole[begin:end] as chunk:
                            try:
                                columns = definition.unpack_columns(chunk, root=args.root, skip_header_bytes=skip,
                                                                    derived=args.derived)
                            except ValueError as error:
                                if begin:  # offsets in the message count from the run's first byte
                                    raise ValueError(f"in the packets from byte {begin}: {error}") from None
                                raise
                        for container, fields in columns.items():
                            arrays = {name: _arrow(column, pa) for name, column in fields.items()}
                            count = len(next(iter(fields.values()))) if fields else 0
                            arrays["capture"] = pa.array([path] * count, pa.dictionary(pa.int32(), pa.string()))
                            tables.setdefault(container, []).append(pa.table(arrays))
                        progress.advance(end - begin, path)
            total_bytes += size
    except (OSError, ValueError) as error:
        progress.close()
        print(f"{path}: {error}", file=sys.stderr)
        return 1
    progress.close()
    os.makedirs(args.out, exist_ok=True)
    counts = []
    used: set[str] = set()
    for container, parts in tables.items():
        table = pa.concat_tables(parts, promote_options="permissive") if len(parts) > 1 else parts[0]
        name = _file_name(container)
        while name in used:  # two names that differ only in characters a file name may not hold
            name += "_"
        used.add(name)
        pq.write_table(table, os.path.join(args.out, f"{name}.parquet"))
        counts.append(f"{container} {table.num_rows:,}")
    elapsed = time.monotonic() - started
    print(f"{sum(t.num_rows for p in tables.values() for t in p):,} packets ({'; '.join(counts) or 'none'}), "
          f"{total_bytes:,} bytes from {len(args.captures)} capture(s) in {elapsed:.2f} s -> {args.out}")
    return 0


def _arrow(column: Any, pa: Any) -> Any:
    if column.dtype == object:  # binary fields: bytes
        return pa.array(column.tolist(), pa.binary())
    return pa.array(column)


def _file_name(container: str) -> str:
    # A container's name comes from the document: keep it a plain file name, never a path.
    safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in container).lstrip(".")
    return safe or "container"


if __name__ == "__main__":
    sys.exit(main())

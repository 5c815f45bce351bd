"""Capture decoding: bitframe_capture.unpack_columns against ccsdspy's
FixedLength.load, a Python loop over bitframe.unpack_parameters, and numpy's
structured dtype on a byte-aligned layout; and, on captures of packets of
mixed sizes framed by their length fields, packet_offsets, and
unpack_columns framing and decoding in one walk against framing first and
decoding after.

Each layout is a CCSDS space packet (6-byte primary header) with its own
fields, written as a ~50 MB capture of random field values with valid headers.
Every route's columns are checked equal to unpack_columns' before any timing.
The Python loop is timed on the first 2 MB only (it is the slow route).

Beside every layout stands "the limit": the time this machine needs, in the
same run, to write the columns' bytes into fresh memory (a new empty array
of the output's size in fresh pages, filled once) plus to read the capture
once. `x limit` is
unpack_columns' time over that, into fresh memory: 1.0 would be decoding
for free. `again x limit` is a call made after an earlier call's columns were
dropped, whose memory a large call takes again (bitframe_capture keeps it);
`out= x limit` is the same decode into the arrays of an earlier call (out=).
Both spare the clearing of fresh pages that the limit itself pays.

    .venv/bin/python bench/capture.py            # ~50 MB per layout
    .venv/bin/python bench/capture.py --mb 10    # shorter
    .venv/bin/python bench/capture.py --framing  # only the length-framed figures: packet_offsets, unpack_columns
    .venv/bin/python bench/capture.py --only bce --quick   # some layouts; no peers, threads or packing

Beside the two-thread figure it prints the machine's own two-copy scaling
(two threads each copying a buffer of the capture's size), which bounds what
a second thread can gain on the machine as it is loaded at the time.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import logging
import mmap
import os
import tempfile
import threading
import time
import tracemalloc

import numpy as np

import bitframe
import bitframe_capture
from bitframe_capture import _columns, _memory, pack_columns, packet_offsets, unpack_columns

import ccsdspy  # noqa: E402
from which_build import which_build  # noqa: E402
from ccsdspy import PacketField  # noqa: E402

# Its sequence-count warnings (the 14-bit count wraps in a long capture) are noise here.
logging.getLogger("ccsdspy").setLevel(logging.ERROR)

HEADER = [("version", 3), ("type", 1), ("sec_flag", 1), ("apid", 11), ("seq_flags", 2), ("seq_count", 14),
          ("length", 16)]


def item(name, encoding, bits, offset=None):
    d = {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False}
    if offset is not None:
        d["offset_bits"] = offset
    return d


class Layout:
    """Fields after the header: (name, kind, bits) with kind uint, int or str."""

    def __init__(self, name, fields):
        self.name = name
        self.fields = fields
        self.bits = 48 + sum(b for _, _, b in fields)
        assert self.bits % 8 == 0
        self.size = self.bits // 8

    def recipe(self):
        r = [item(n, "unsigned", b) for n, b in HEADER]
        enc = {"uint": "unsigned", "int": "twos_complement", "str": "us_ascii", "float": "ieee754_f32"}
        r += [item(n, enc[k] if not (k == "float" and b == 64) else "ieee754_f64", b) for n, k, b in self.fields]
        return r

    def ccsdspy(self):
        return ccsdspy.FixedLength([PacketField(n, k, b) for n, k, b in self.fields])

    def capture(self, megabytes, rng):
        """Random field bits with a valid primary header in every packet."""
        count = megabytes * 1_000_000 // self.size
        data = rng.integers(0, 256, (count, self.size), dtype=np.uint8)
        header = np.zeros((count, 6), np.uint8)
        header[:, 0] = 0x08  # version 0, telemetry, secondary header flag set, APID high bits 0
        header[:, 1] = 0x64  # APID 100
        header[:, 2] = 0xC0 | ((np.arange(count) >> 8) & 0x3F)
        header[:, 3] = np.arange(count) & 0xFF
        header[:, 4] = (self.size - 7) >> 8
        header[:, 5] = (self.size - 7) & 0xFF
        data[:, :6] = header
        start = 48  # printable ASCII in text fields, finite numbers in float fields
        for name, kind, bits in self.fields:
            if kind == "str":
                data[:, start // 8:(start + bits) // 8] = rng.integers(0x20, 0x7F, (count, bits // 8), dtype=np.uint8)
            if kind == "float":
                values = rng.normal(0, 1000, count).astype(f">f{bits // 8}")
                data[:, start // 8:(start + bits) // 8] = values.view(np.uint8).reshape(count, bits // 8)
            start += bits
        return data.tobytes(), count


def mixed_layout():
    # ~30 fields at odd widths, so most start and end inside a byte.
    widths = [3, 5, 11, 7, 13, 1, 9, 12, 16, 17, 6, 2, 24, 31, 4, 10, 14, 8, 19, 3, 21, 5, 15, 1, 7, 32, 12, 18, 6,
              20]
    fields = [(f"m{i}", "int" if i % 3 == 0 else "uint", w) for i, w in enumerate(widths)]
    pad = -sum(widths) % 8
    if pad:
        fields.append(("pad", "uint", pad))
    return Layout("(a) 30 mixed odd-width fields", fields)


def science_layout():
    return Layout("(b) 500 x 24-bit twos complement", [(f"s{i}", "int", 24) for i in range(500)])


def text_layout():
    fields = [("mode", "uint", 4), ("flags", "uint", 12), ("temp", "int", 16), ("label", "str", 16 * 8),
              ("count", "uint", 32)]
    return Layout("(c) text field + 4 numeric", fields)


def aligned_layout():
    fields = [("u8", "uint", 8), ("u16", "uint", 16), ("i16", "int", 16), ("u32", "uint", 32), ("i32", "int", 32),
              ("u32b", "uint", 32), ("i32b", "int", 32), ("u16b", "uint", 16), ("u8b", "uint", 8)]
    return Layout("(d) byte-aligned, 9 fields", fields)


def housekeeping_layout():
    # The shape of a real housekeeping packet: a time, status bits, 12-bit
    # temperatures, voltages and currents; 33 fields with the header.
    fields = [("time", "uint", 32), ("subsec", "uint", 16), ("mode", "uint", 4)]
    fields += [(f"flag{i}", "uint", 1) for i in range(4)] + [("state", "uint", 24)]
    fields += [(f"temp{i}", "int", 12) for i in range(6)] + [(f"volt{i}", "uint", 16) for i in range(4)]
    fields += [(f"curr{i}", "int", 16) for i in range(4)]
    fields += [("errors", "uint", 16), ("commands", "uint", 16), ("last_command", "uint", 16), ("crc", "uint", 32)]
    return Layout("(e) housekeeping, 33 fields, 51 B", fields)


def float_text_layout():
    # A real short packet: a header, floats and a text field; 19 fields.
    fields = [("time", "uint", 32), ("subsec", "uint", 16), ("status", "uint", 4), ("flags", "uint", 4),
              ("errors", "uint", 4), ("spare", "uint", 4)]
    fields += [(f"temp{i}", "float", 32) for i in range(3)] + [("voltage", "float", 32), ("current", "float", 32)]
    fields += [("label", "str", 64)]
    return Layout("(f) floats + text, 19 fields, 42 B", fields)


def long_science_layout():
    # A real science packet: a 16-bit counter, then 500 24-bit samples.
    fields = [("frame", "uint", 16)] + [(f"s{i}", "int", 24) for i in range(500)]
    return Layout("(g) science, 508 fields, 1508 B", fields)


LAYOUTS = {"a": mixed_layout, "b": science_layout, "c": text_layout, "d": aligned_layout, "e": housekeeping_layout,
           "f": float_text_layout, "g": long_science_layout}


def best(fn, repeat=3):
    """The best wall time of `repeat` calls, and the last call's result. Each
    result is dropped outside the timed region (freeing a million strs is
    not decoding)."""
    times = []
    for k in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        if k < repeat - 1:
            del result
    return min(times), result


def equal(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind in "OSUT" or b.dtype.kind in "OSUT":
        return [str(x) if not isinstance(x, bytes) else x.decode() for x in a.tolist()] == \
            [str(x) if not isinstance(x, bytes) else x.decode() for x in b.tolist()]
    return a.shape == b.shape and bool(np.all(a.astype(np.int64) == b.astype(np.int64)))


def output_bytes(columns):
    """The bytes of a call's columns: each array's elements, and for a text
    column the bytes of its strings beside them."""
    return sum(c.nbytes if c.dtype.kind != "T" else c.nbytes + int(np.strings.str_len(c).sum())
               for c in columns.values())


def fresh_empty(size):
    """A new uint8 array of `size` bytes in fresh pages: memory just mapped,
    offered huge pages as numpy offers its large arrays. (np.empty takes a
    large array from the C library's heap when the heap has a free stretch
    that big: after the peers' runs it often has, whose pages are faulted in
    already, and the limit was then a write into warm memory, 1.4 to 2 ms
    for 66 MB instead of 3 to 4.)"""
    huge = 2 << 20
    memory = mmap.mmap(-1, -(-size // huge) * huge, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        memory.madvise(mmap.MADV_HUGEPAGE)
    return np.frombuffer(memory, np.uint8)[:size]


def limit(data, out_bytes, repeat=5):
    """The least this machine needs for a decode of `data` into `out_bytes`
    of fresh columns: a new empty array of the output's size, in fresh
    pages, filled once, plus one pass reading the capture (a sum of its
    words, which runs at the speed memory delivers them). Best of `repeat`."""
    words = np.frombuffer(data, np.uint8)[:len(data) // 8 * 8].view(np.uint64)

    def once():
        out = fresh_empty(out_bytes)
        out.fill(0x5A)
        words.sum()
        return out

    return best(once, repeat)[0]


@contextlib.contextmanager
def fresh_memory():
    """Calls inside take no memory kept from an earlier call: a large call's
    columns get a new mapped block, as a program's first call does."""
    kept = _memory._KEPT
    _memory._KEPT = 0
    _memory._free.clear()
    try:
        yield
    finally:
        _memory._KEPT = kept


@contextlib.contextmanager
def numpy_memory():
    """Calls inside take their columns from numpy, as calls of less than
    `_memory.SMALLEST` bytes do (tracemalloc sees them)."""
    smallest = _memory.SMALLEST
    _memory.SMALLEST = 1 << 62
    try:
        yield
    finally:
        _memory.SMALLEST = smallest


def structured_dtype(layout):
    fmt = {("uint", 8): ">u1", ("uint", 16): ">u2", ("uint", 32): ">u4", ("int", 16): ">i2", ("int", 32): ">i4"}
    return np.dtype([("hdr", "V6")] + [(n, fmt[(k, b)]) for n, k, b in layout.fields])


def run_layout(layout, megabytes, rng, path, quick=False):
    data, count = layout.capture(megabytes, rng)
    with open(path, "wb") as f:
        f.write(data)
    mb = len(data) / 1e6
    recipe = layout.recipe()
    # The limit and the decode take turns, each keeping its best round, so
    # that both see the machine as loaded at the time.
    t_ours = t_limit = t_again = float("inf")
    ours = unpack_columns(data, recipe, packet_bytes=layout.size)
    out_bytes = output_bytes(ours)
    for _ in range(3):
        t_limit = min(t_limit, limit(data, out_bytes, repeat=2))
        del ours
        with fresh_memory():
            t, ours = best(lambda: unpack_columns(data, recipe, packet_bytes=layout.size), repeat=2)
        t_ours = min(t_ours, t)
        del ours
        # The second call takes the memory of the first, dropped before it.
        t, ours = best(lambda: unpack_columns(data, recipe, packet_bytes=layout.size), repeat=2)
        t_again = min(t_again, t)
    row = {"layout": layout.name, "MB": mb, "ours": mb / t_ours, "x limit": t_ours / t_limit,
           "limit": mb / t_limit, "again": t_again / t_limit}
    # Decoding again into the same arrays (out=): no fresh pages to clear.
    out = {name: column for name, column in ours.items() if column.dtype.kind != "T"}
    try:
        t_reuse, _ = best(lambda: unpack_columns(data, recipe, packet_bytes=layout.size, out=out))
        row["reuse"] = t_reuse / t_limit
    except TypeError:  # a build without out=
        pass
    if quick:
        return row, data, recipe

    # ccsdspy: columns checked equal, then timed (from memory, as ours).
    definition = layout.ccsdspy()
    theirs = definition.load(io.BytesIO(data))
    for name, _, _ in layout.fields:
        assert equal(ours[name], theirs[name]), (layout.name, name)
    t_ccsds, _ = best(lambda: definition.load(io.BytesIO(data)), repeat=2)

    # The Python loop over unpack_parameters, on the first 2 MB.
    n = min(count, 2_000_000 // layout.size)
    size = layout.size
    unpack = bitframe.unpack_parameters

    def loop():
        return [unpack(data[i * size:(i + 1) * size], 0, recipe) for i in range(n)]

    rows = loop()
    for name in list(ours)[::7]:
        assert [r[name] for r in rows[:1000]] == ours[name][:1000].tolist()
    t_loop, _ = best(loop, repeat=1)
    loop_mbs = n * size / 1e6 / t_loop

    row.update(ccsdspy=mb / t_ccsds, loop=loop_mbs)
    if layout.name.startswith("(d)"):
        dtype = structured_dtype(layout)

        def numpy_route():
            records = np.frombuffer(data, dtype)
            return {name: np.ascontiguousarray(records[name]) for name in dtype.names[1:]}

        theirs = numpy_route()
        for name in dtype.names[1:]:
            assert equal(ours[name], theirs[name])
        t_np, _ = best(numpy_route)
        row["numpy"] = mb / t_np

    # Peak memory of one call beyond its input: tracemalloc sees numpy's
    # arrays, but not the mapped memory that a large call's columns take when
    # it can be kept for reuse, so this call takes its columns from numpy.
    with numpy_memory():
        tracemalloc.start()
        tracemalloc.reset_peak()
        cols = unpack_columns(data, recipe, packet_bytes=layout.size)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    # A text column's strings live beside its array: counted by their length.
    row["peak/out"] = peak / output_bytes(cols)
    del cols
    return row, data, recipe


def two_ways(work, inputs, rounds=7):
    """How many times as fast `work` runs on two inputs in two threads as on
    both in turn in one thread. The ways take turns; each keeps its fastest
    round (the least disturbed by other work on a shared machine)."""

    def serial():
        for x in inputs:
            work(x)

    def parallel():
        workers = [threading.Thread(target=work, args=(x,)) for x in inputs]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    best = {serial: float("inf"), parallel: float("inf")}
    for _ in range(rounds):
        for way in best:
            t0 = time.perf_counter()
            way()
            best[way] = min(best[way], time.perf_counter() - t0)
    return best[serial] / best[parallel]


def threads(data, recipe, size):
    """Two threads decoding two captures, and the machine's own two-copy
    scaling beside it: two threads each copying a buffer of the capture's
    size (numpy copies without the interpreter lock), which bounds what any
    memory-bound work can gain from a second thread here and now."""
    copy = bytes(data)
    decoding = two_ways(lambda d: unpack_columns(d, recipe, packet_bytes=size), (data, copy))
    buffers = [(np.frombuffer(d, np.uint8), np.empty(len(d), np.uint8)) for d in (data, copy)]
    copying = two_ways(lambda pair: np.copyto(pair[1], pair[0]), buffers)
    return decoding, copying


def mixed_capture(megabytes, rng, low, high):
    """CCSDS packets of random bytes and sizes from `low` to `high` bytes,
    each with its length field; the capture and the packets' offsets."""
    sizes = rng.integers(low, high + 1, megabytes * 1_000_000 // low)
    ends = np.cumsum(sizes)
    sizes = sizes[:np.searchsorted(ends, megabytes * 1_000_000)]
    data = rng.integers(0, 256, int(sizes.sum()), dtype=np.uint8)
    starts = np.concatenate(([0], np.cumsum(sizes)[:-1]))
    data[starts + 4] = (sizes - 7) >> 8
    data[starts + 5] = (sizes - 7) & 0xFF
    return data.tobytes(), starts


CCSDS_LENGTH = {"encoding": "unsigned", "bits": 16, "offset_bits": 32}


def framing_figure(megabytes, rng, low=7, high=40, repeat=5):
    """packet_offsets on a capture of CCSDS packets of mixed sizes (`low` to
    `high` bytes): the walk over length fields, MB/s and packets/s."""
    capture, starts = mixed_capture(megabytes, rng, low, high)
    t, offsets = best(lambda: packet_offsets(capture, length_field=CCSDS_LENGTH, length_adjust=7), repeat)
    assert np.array_equal(offsets, starts)
    return (f"packet_offsets, {len(capture) / 1e6:.0f} MB of {low}- to {high}-byte packets framed by their length: "
            f"{len(capture) / 1e6 / t:.0f} MB/s, {len(starts) / t / 1e6:.1f} million packets/s")


def framed_decode_figure(capture, recipe, what, packet_bytes=None):
    """unpack_columns on a capture framed by its length fields: one walk that
    frames a block of packets and reads its columns while the block is in
    cache, against framing the whole capture first and reading it after (the
    route that key_field and out= take), and, for packets of one size,
    against packet_bytes; each beside the limit."""
    def one_walk():
        return unpack_columns(capture, recipe, length_field=CCSDS_LENGTH, length_adjust=7)

    def two_walks():
        with bitframe_capture._Held(capture) as view:
            index = bitframe_capture._frame(view, None, CCSDS_LENGTH, 7, "raise")
            return bitframe_capture._decode(view, recipe, index)

    routes = {"one walk": one_walk, "frame then decode": two_walks}
    if packet_bytes:
        routes["packet_bytes"] = lambda: unpack_columns(capture, recipe, packet_bytes=packet_bytes)
    ours = one_walk()
    for route in routes.values():
        theirs = route()
        assert all(equal(ours[n], theirs[n]) for n in ours)
        del theirs
    out_bytes = output_bytes(ours)
    del ours
    times = dict.fromkeys(routes, float("inf"))
    t_limit = float("inf")
    with fresh_memory():
        for _ in range(3):
            t_limit = min(t_limit, limit(capture, out_bytes, repeat=2))
            for name, route in routes.items():
                times[name] = min(times[name], best(route, repeat=2)[0])
    mb = len(capture) / 1e6
    return (f"unpack_columns, {mb:.0f} MB of {what} framed by their length: " +
            ", ".join(f"{name} {mb / t:.0f} MB/s ({t / t_limit:.2f} x limit)" for name, t in times.items()))


APID = {"encoding": "unsigned", "bits": 11, "offset_bits": 5}


def keyed_decode_figure(megabytes, rng):
    """unpack_columns with key_field on layout (e)'s packets under two APIDs
    (every fifth packet of the other), framed by their length: the walk that
    frames the packets and files them under their keys, against framing the
    whole capture, reading every key, grouping the packets and decoding each
    group (the route a refusal takes); beside the limit."""
    layout = housekeeping_layout()
    capture, _ = layout.capture(megabytes, rng)
    packets = np.frombuffer(capture, np.uint8).reshape(-1, layout.size).copy()
    packets[::5, 1] = 200
    capture = packets.tobytes()
    recipes = {100: layout.recipe(), 200: layout.recipe()}
    framing = {"length_field": CCSDS_LENGTH, "length_adjust": 7}

    def one_walk():
        return unpack_columns(capture, recipes, key_field=APID, **framing)

    def walks():
        with bitframe_capture._Held(capture) as view:
            index = bitframe_capture._frame(view, None, CCSDS_LENGTH, 7, "raise")
            key = bitframe_capture._framing_field(APID, "key_field")
            keys = np.empty(index.count, np.uint64)
            bitframe_capture._columns.decode(view, index.offsets, index.sizes, 0, index.count,
                                             [(key.descriptor(), bitframe_capture._U64, keys)], index.count)
            values, starts, order, offsets, sizes = bitframe_capture._columns.group(
                view, index.offsets, index.sizes, 0, index.count, keys)
            return {int(v): bitframe_capture._decode(
                view, recipes[int(v)], bitframe_capture._Index(int(b - a), 0, offsets[a:b], sizes[a:b]))
                for v, a, b in zip(values, starts[:-1], starts[1:])}

    ours, theirs = one_walk(), walks()
    assert list(ours) == [100, 200] and all(equal(ours[k][n], theirs[k][n]) for k in ours for n in ours[k])
    out_bytes = sum(output_bytes(c) for c in ours.values())
    del ours, theirs
    t_limit = t_one = t_walks = float("inf")
    with fresh_memory():
        for _ in range(3):
            t_limit = min(t_limit, limit(capture, out_bytes, repeat=2))
            t_one = min(t_one, best(one_walk, repeat=2)[0])
            t_walks = min(t_walks, best(walks, repeat=2)[0])
    mb = len(capture) / 1e6
    return (f"unpack_columns with key_field, {mb:.0f} MB of layout (e)'s packets under two APIDs: "
            f"one walk {mb / t_one:.0f} MB/s ({t_one / t_limit:.2f} x limit), "
            f"frame, read keys, group, decode {mb / t_walks:.0f} MB/s ({t_walks / t_limit:.2f} x limit)")


def framed_decode_figures(megabytes, rng):
    capture, _ = mixed_capture(megabytes, rng, 40, 120)
    # The header and 16 words from each packet's first 38 bytes.
    recipe = [item(name, "unsigned", bits) for name, bits in HEADER] + \
        [item(f"w{k}", "unsigned", 16) for k in range(16)]
    mixed = framed_decode_figure(capture, recipe, "40- to 120-byte packets, 23 columns")
    layout = housekeeping_layout()
    capture, _ = layout.capture(megabytes, rng)
    alike = framed_decode_figure(capture, layout.recipe(), f"layout {layout.name[:3]}'s {layout.size}-byte packets",
                                 layout.size)
    return [mixed, alike, keyed_decode_figure(megabytes, rng)]


def packing(layout, megabytes, rng):
    """pack_columns on the columns of a capture, against the same packets
    built row by row with pack_parameters (timed on the first 2 MB)."""
    data, count = layout.capture(megabytes, rng)
    recipe = [dict(it, value=0) for it in layout.recipe()]
    columns = unpack_columns(data, recipe, packet_bytes=layout.size)
    t_native, packed = best(lambda: pack_columns(recipe, columns))
    assert packed == data
    n = min(count, 2_000_000 // layout.size)
    rows = [[dict(it, value=columns[it["name"]][i].item()) for it in recipe] for i in range(n)]
    pack = bitframe.pack_parameters
    t_rows, built = best(lambda: b"".join(pack(r) for r in rows), repeat=1)
    assert built == data[:n * layout.size]
    return len(data) / 1e6 / t_native, n * layout.size / 1e6 / t_rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--framing", action="store_true", help="only the framing figures")
    parser.add_argument("--only", default="".join(LAYOUTS), help="the layouts to run, by letter (default: all)")
    parser.add_argument("--quick", action="store_true",
                        help="columns and the limit only: no peers, no threads, no packing")
    args = parser.parse_args()
    print(f"bitframe: {which_build()}")
    print(f"fields side by side in {_columns.row_lanes()} lanes (this processor runs: "
          f"{', '.join(_columns.runnable_lanes())}; bench/capture_lanes.py compares them)")
    rng = np.random.default_rng(2026)
    framing_lines = [framing_figure(args.mb * 2, rng), framing_figure(args.mb * 2, rng, 40, 120),
                     *framed_decode_figures(args.mb, rng)]
    if args.framing:
        print("\n".join(framing_lines))
        return
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        keep = None
        for letter in args.only:
            layout = LAYOUTS[letter]()
            row, data, recipe = run_layout(layout, args.mb, rng, os.path.join(tmp, "capture.bin"), args.quick)
            rows.append(row)
            if letter == "b":
                keep = (data, recipe, layout.size)
            del data
        if not args.quick:
            two_threads, two_copies = threads(*keep) if keep else (None, None)
            packed, rowwise = packing(mixed_layout(), args.mb, rng)

    print(f"\n{'layout':36} {'MB':>5} {'columns MB/s':>13} {'limit MB/s':>11} {'x limit':>8} {'again x limit':>14} "
          f"{'out= x limit':>13} "
          f"{'ccsdspy MB/s':>13} {'x ccsdspy':>10} {'loop MB/s':>10} {'x loop':>8} {'peak/out':>9}")
    for r in rows:
        reuse = f"{r['reuse']:13.2f}" if "reuse" in r else f"{'-':>13}"
        line = (f"{r['layout']:36} {r['MB']:5.0f} {r['ours']:13.0f} {r['limit']:11.0f} {r['x limit']:8.2f} "
                f"{r['again']:14.2f} {reuse}")
        if "ccsdspy" in r:
            line += (f" {r['ccsdspy']:13.0f} {r['ours'] / r['ccsdspy']:10.1f} {r['loop']:10.1f} "
                     f"{r['ours'] / r['loop']:8.0f} {r['peak/out']:9.2f}")
        print(line)
        if "numpy" in r:
            print(f"{'    numpy structured dtype':36} {'':5} {r['numpy']:13.0f} {'':11} "
                  f"{'x numpy ' + format(r['ours'] / r['numpy'], '.2f'):>10}")
    print()
    print("\n".join(framing_lines))
    if args.quick:
        return
    if keep:
        print(f"two threads on two captures (layout b): {two_threads:.2f}x one thread; "
              f"two threads copying two buffers of that size on this machine now: {two_copies:.2f}x one thread")
    print(f"pack_columns (layout a): {packed:.0f} MB/s; pack_parameters row by row {rowwise:.1f} MB/s "
          f"({packed / rowwise:.0f}x)")


if __name__ == "__main__":
    main()

"""Small archives of CCSDS packets for the Dask readers' tests, and the
dataframes they must read as (unpack_columns of each file, joined)."""

import os

import numpy as np
import pandas as pd

from bitframe_capture import pack_columns, packet_offsets, unpack_columns
from recipes import item

# A CCSDS primary header (APID at bit 5, packet length at bit 32) and a body.
HEADER = [item("version", "unsigned", 3), item("apid", "unsigned", 11, offset_bits=5),
          item("sequence", "unsigned", 14, offset_bits=18), item("length", "unsigned", 16, offset_bits=32)]
LENGTH_FIELD = {"encoding": "unsigned", "bits": 16, "byte_order": "big", "reverse_bits": False, "offset_bits": 32}
KEY_FIELD = {"encoding": "unsigned", "bits": 11, "byte_order": "big", "reverse_bits": False, "offset_bits": 5}
HOUSEKEEPING = HEADER + [item("time", "unsigned", 32, offset_bits=48), item("temperature", "twos_complement", 12),
                         item("mode", "us_ascii", 24), item("current", "ieee754_f32", 32, byte_order="little")]
SCIENCE = HEADER + [item("time", "unsigned", 32, offset_bits=48),
                    *[item(f"s{i}", "twos_complement", 24) for i in range(6)]]
RECIPES = {0x1A5: HOUSEKEEPING, 0x2B0: SCIENCE}
MIXED = {"length_field": LENGTH_FIELD, "length_adjust": 7, "key_field": KEY_FIELD}


def packet_size(recipe):
    running = end = 0
    for it in recipe:
        running = it.get("offset_bits", running) + it["bits"]
        end = max(end, running)
    return (end + 7) // 8


HK_BYTES = packet_size(HOUSEKEEPING)


def as_pack_recipe(recipe):
    return [{**it, "encoding": "ieee754"} if it["encoding"] == "ieee754_f32" else dict(it) for it in recipe]


def packets(recipe, apid, n, rng, first_time=0):
    size = packet_size(recipe)
    columns = {"version": np.zeros(n, np.int64), "apid": np.full(n, apid), "sequence": np.arange(n) % 16384,
               "length": np.full(n, size - 7), "time": first_time + np.arange(n)}
    for it in recipe:
        if it["name"] in columns:
            continue
        if it["encoding"] == "us_ascii":
            columns[it["name"]] = rng.choice(["SAF", "NOM", "DIA"], n).tolist()
        elif it["encoding"] == "ieee754_f32":
            columns[it["name"]] = rng.normal(size=n).astype(np.float32).astype(float)
        else:
            columns[it["name"]] = rng.integers(-2000, 2000, n)
    return pack_columns(as_pack_recipe(recipe), columns), size


def write_archive(root):
    """Three files of fixed-size housekeeping packets (hk*.bin), and two of
    housekeeping and science packets mixed (mixed*.bin)."""
    rng = np.random.default_rng(7)
    fixed = []
    for i, n in enumerate([1000, 1, 2500]):
        data, _ = packets(HOUSEKEEPING, 0x1A5, n, rng, first_time=10_000 * i)
        path = root / f"hk{i}.bin"
        path.write_bytes(data)
        fixed.append(path)
    mixed = []
    for i in range(2):
        hk, _ = packets(HOUSEKEEPING, 0x1A5, 700, rng)
        sci, _ = packets(SCIENCE, 0x2B0, 500, rng)
        # Interleaved in runs, so that partitions hold both kinds.
        hk_size, sci_size = len(hk) // 700, len(sci) // 500
        parts = []
        for j in range(0, 500, 50):
            parts.append(hk[j * hk_size:(j + 70) * hk_size])
            parts.append(sci[j * sci_size:(j + 50) * sci_size])
        path = root / f"mixed{i}.bin"
        path.write_bytes(b"".join(parts) + hk[500 * hk_size:])
        mixed.append(path)
    return fixed, mixed


def expected(paths, recipe, **framing):
    key = framing.pop("key", None)
    frames = []
    for path in paths:
        columns = unpack_columns(path.read_bytes(), recipe, **framing)
        if key is not None:
            columns = columns.get(key, unpack_columns(b"", recipe[key], **{
                k: v for k, v in framing.items() if k != "key_field"}))
        frames.append(pd.DataFrame(columns))
    return pd.concat(frames, ignore_index=True)


def check(frame, want, scheduler=None):
    """The dataframe computed equals `want`, with text as Arrow-backed strings."""
    got = frame.compute(scheduler=scheduler).reset_index(drop=True)
    assert list(got.columns) == list(want.columns) + ["file", "offset"]
    pd.testing.assert_frame_equal(got[list(want.columns)], want, check_dtype=False)
    for name in want.columns:
        if want[name].dtype != object and not pd.api.types.is_string_dtype(want[name].dtype):
            assert got[name].dtype == want[name].dtype, name
        else:  # text: pandas' Arrow-backed strings
            assert isinstance(got[name].dtype, pd.StringDtype) and got[name].dtype.storage == "pyarrow", name
            assert got[name].dtype == frame.dtypes[name], name  # as the lazy frame said
    return got


def liar(data, number, length):
    """`data` (mixed packets) with packet `number`'s length field set to `length`."""
    at = int(packet_offsets(data, length_field=LENGTH_FIELD, length_adjust=7)[number])
    return data[:at + 4] + length.to_bytes(2, "big") + data[at + 6:], at


def rewrite(path, change):
    """Changes a file as after a dataframe was planned: the same size with
    other bytes, a packet fewer, or a packet more; its modification time
    moves on by a second, however soon the change follows."""
    data = path.read_bytes()
    stat = path.stat()
    if change == "same size":
        data = data[HK_BYTES:] + data[:HK_BYTES]
    elif change == "shorter":
        data = data[:-HK_BYTES]
    else:
        data = data + data[:HK_BYTES]
    path.write_bytes(data)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))

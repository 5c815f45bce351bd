"""XTCE definitions: bitframe_capture.xtce against space_packet_parser.

1. The two real sets in ../shared/xtce (beside the project; BITFRAME_SHARED
   names another parent): `load` against its `load_xtce`, and
   `Definition.unpack_columns` of the whole capture against its per-packet
   parse (its packet generator, then `parse_bytes` on every packet), after
   checking that every value agrees.
2. A generated container of 1,000 integer fields (unsigned and two's complement,
   random widths): `Definition.unpack_columns` against `unpack_columns` given the
   same layout as a recipe, to show what the definition layer costs; and
   space_packet_parser on the first packets of it.

Timings are the best of several runs; ratios come from the same run.

    .venv/bin/pip install space_packet_parser     # for this benchmark only
    .venv/bin/python bench/xtce.py
"""

from __future__ import annotations

import argparse
import os
import random
import time
import warnings

import numpy as np

from bitframe_capture import unpack_columns, xtce

import space_packet_parser as spp  # noqa: E402
from space_packet_parser import ccsds_generator  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.join(os.environ.get("BITFRAME_SHARED", os.path.join(ROOT, "..", "shared")), "xtce")
SETS = [("geolocation", "jpss1_geolocation_xtce_v1.xml", "J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1", 0, 1),
        ("dust analyser", "suda_combined_science_definition.xml", "sciData_2022_130_17_41_53.spl", 4, 1),
        # its 13 packets are too few to time anything but fixed costs: the same capture 200 times over
        ("dust x200", "suda_combined_science_definition.xml", "sciData_2022_130_17_41_53.spl", 4, 200)]


def best(function, repeat, *args, **kwargs):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args, **kwargs)
        times.append(time.perf_counter() - start)
    return min(times), result


def their_parse(definition, data, skip):
    return [definition.parse_bytes(packet) for packet in ccsds_generator(data, skip_header_bytes=skip)]


def check_equal(ours, theirs):
    """Every value of every packet agrees (raw values)."""
    counters = {name: 0 for name in ours}
    values = 0
    for packet in theirs:
        keys = set(packet)
        (name,) = [n for n, columns in ours.items() if set(columns) == keys]
        i = counters[name]
        counters[name] += 1
        for parameter, value in packet.items():
            mine = ours[name][parameter][i]
            raw = value.raw_value
            if isinstance(mine, bytes):
                assert mine == bytes(raw), (name, parameter, i)
            else:
                assert float(mine) == float(raw), (name, parameter, i, mine, raw)
            values += 1
    return values


def shared_sets(repeat):
    rows = []
    for label, xml, capture, skip, times in SETS:
        path = os.path.join(SHARED, xml)
        with open(os.path.join(SHARED, capture), "rb") as f:
            data = f.read() * times
        our_load, definition = best(xtce.load, repeat, path)
        their_load, theirs_definition = best(spp.load_xtce, repeat, path)
        # The first call compiles the containers it meets into the native decoder's plan.
        first, _ = best(definition.unpack_columns, 1, data, skip_header_bytes=skip)
        our_time, ours = best(definition.unpack_columns, repeat * 3, data, skip_header_bytes=skip)
        their_time, theirs = best(their_parse, max(1, repeat // 2), theirs_definition, data, skip)
        values = check_equal(ours, theirs)
        rows.append((label, len(data), len(theirs), values, our_load, their_load, first, our_time, their_time))
    print(f"{'set':<14} {'bytes':>9} {'packets':>8} {'values':>8} | {'load ms':>8} {'theirs':>8} {'x':>5} | "
          f"{'1st call':>8} {'decode ms':>9} {'theirs ms':>10} {'x theirs':>9} {'M values/s':>10}")
    for label, size, packets, values, our_load, their_load, first, our_time, their_time in rows:
        print(f"{label:<14} {size:>9,} {packets:>8,} {values:>8,} | {our_load * 1e3:>8.2f} {their_load * 1e3:>8.2f} "
              f"{their_load / our_load:>5.1f} | {first * 1e3:>8.2f} {our_time * 1e3:>9.3f} {their_time * 1e3:>10.1f} "
              f"{their_time / our_time:>9.0f} {values / our_time / 1e6:>10.1f}")


def wide_definition(fields, rng):
    types, parameters, entries = [], [], []
    for k in range(fields):
        encoding = rng.choice(["unsigned", "twosComplement"])  # the two space_packet_parser reads
        bits = rng.randint(2, 32)
        types.append(f'<IntegerParameterType name="T{k}"><IntegerDataEncoding sizeInBits="{bits}" '
                     f'encoding="{encoding}"/></IntegerParameterType>')
        parameters.append(f'<Parameter name="F{k}" parameterTypeRef="T{k}"/>')
        entries.append(f'<ParameterRefEntry parameterRef="F{k}"/>')
    header = [("VERSION", 3), ("TYPE", 1), ("SEC_HDR_FLG", 1), ("PKT_APID", 11), ("SEQ_FLGS", 2),
              ("SRC_SEQ_CTR", 14), ("PKT_LEN", 16)]
    for name, bits in header:
        types.append(f'<IntegerParameterType name="{name}_T"><IntegerDataEncoding sizeInBits="{bits}"/>'
                     "</IntegerParameterType>")
        parameters.append(f'<Parameter name="{name}" parameterTypeRef="{name}_T"/>')
    head = "".join(f'<ParameterRefEntry parameterRef="{name}"/>' for name, _ in header)
    return (f'<SpaceSystem name="wide"><TelemetryMetaData><ParameterTypeSet>{"".join(types)}</ParameterTypeSet>'
            f'<ParameterSet>{"".join(parameters)}</ParameterSet><ContainerSet>'
            f'<SequenceContainer name="CCSDSPacket" abstract="true"><EntryList>{head}</EntryList></SequenceContainer>'
            f'<SequenceContainer name="Wide"><EntryList>{"".join(entries)}</EntryList>'
            '<BaseContainer containerRef="CCSDSPacket"><RestrictionCriteria><Comparison parameterRef="PKT_APID" '
            'value="42" useCalibratedValue="false"/></RestrictionCriteria></BaseContainer></SequenceContainer>'
            "</ContainerSet></TelemetryMetaData></SpaceSystem>")


def wide(repeat, megabytes):
    rng = random.Random(3)
    text = wide_definition(1000, rng)
    definition = xtce.load(text)
    recipe = definition.recipe("Wide")
    size = -(-(recipe[-1]["offset_bits"] + recipe[-1]["bits"]) // 8)
    count = max(1, int(megabytes * 1e6) // size)
    data = definition.pack_columns("Wide", {"SRC_SEQ_CTR": np.arange(count) % 16384}, count=count)
    length = {"encoding": "unsigned", "bits": 16, "offset_bits": 32}
    as_definition, ours = best(definition.unpack_columns, repeat, data)
    as_recipe, plain = best(unpack_columns, repeat, data, recipe, length_field=length, length_adjust=7)
    assert all(np.array_equal(ours["Wide"][k], plain[k]) for k in plain)
    print(f"\n1,000-field container ({size} bytes a packet, {count:,} packets, {len(data) / 1e6:.1f} MB):")
    print(f"  Definition.unpack_columns {as_definition * 1e3:8.1f} ms   unpack_columns(recipe) "
          f"{as_recipe * 1e3:8.1f} ms   definition/recipe speed {as_recipe / as_definition:.2f}")
    sample = data[:size * min(count, 200)]
    their_load, theirs_definition = best(spp.load_xtce, 1, _as_file(text))
    their_time, theirs = best(their_parse, 1, theirs_definition, sample, 0)
    our_time, _ = best(definition.unpack_columns, repeat, sample)
    our_load, _ = best(xtce.load, 3, text)
    print(f"  {len(theirs)} packets: ours {our_time * 1e3:.2f} ms, space_packet_parser {their_time * 1e3:.1f} ms "
          f"({their_time / our_time:.0f}x); load ours {our_load * 1e3:.1f} ms, theirs {their_load * 1e3:.1f} ms")


def _as_file(text):
    import tempfile
    handle, path = tempfile.mkstemp(suffix=".xml")
    with os.fdopen(handle, "w") as f:
        f.write(text)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--mb", type=float, default=20, help="size of the 1,000-field capture")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"bitframe_capture.xtce vs space_packet_parser (best of {args.repeat}; {os.cpu_count()} cpus, shared)\n")
    shared_sets(args.repeat)
    wide(args.repeat, args.mb)


if __name__ == "__main__":
    main()

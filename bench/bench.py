"""Benchmarks bitframe against the libraries users would otherwise pick.

    pip install .[bench] && python bench/bench.py [--quick]

Prints, for each layout, the median time per call of every library that can
express it and the ratio peer time / bitframe time (above 1.0: bitframe is
faster). Peers that are not installed are skipped.

  1. a 16-field bit-packed housekeeping packet, nothing byte-aligned after the
     first field (unsigned 1-16 bits, two's complement 12 and 16, binary32,
     binary64, a 4-byte UTF-8 text), pack and unpack;
  2. the same 16 fields byte-aligned, with struct as a peer;
  3. one 1 MiB raw field at bit offset 3, pack and unpack, in MB/s;
  4. the text codecs against the interpreter's own (bench/text_codecs.py).

bitframe's functions read their recipe of dicts on every call and take and
give fields by name; bitframe_capture.Layout reads it once (the compiled form). bitstruct and cbitstruct are timed in their dict forms (fields by
name, like bitframe) and in their tuple forms (fields by position, no names
at all); their "compiled" forms parse the format once, ahead of time.
"""

import argparse
import importlib
import os
import statistics
import struct
import sys
import timeit

import bitframe

sys.path.insert(0, os.path.dirname(__file__))
from which_build import which_build  # noqa: E402


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


bitstruct = optional("bitstruct")
bitstruct_c = optional("bitstruct.c")
cbitstruct = optional("cbitstruct")
bitstring = optional("bitstring")
construct = optional("construct")
try:
    from bitframe_capture import Layout
except ImportError:  # an older build: no compiled form
    Layout = None

# --- layouts --------------------------------------------------------------------

# (name, kind, bits, value); kinds: u unsigned, s two's complement, f float, t text
FIELDS_PACKED = [
    ("version", "u", 3, 5), ("type", "u", 1, 1), ("flag", "u", 1, 0), ("apid", "u", 10, 0x2A5),
    ("seq_flags", "u", 2, 3), ("seq_count", "u", 14, 9123), ("length", "u", 16, 40000), ("mode", "u", 5, 17),
    ("boots", "u", 9, 300), ("temp_a", "s", 12, -1200), ("temp_b", "s", 16, 31000), ("voltage", "f", 32, 28.25),
    ("energy", "f", 64, 1234.5678), ("status", "t", 32, "OKAY"), ("spare", "u", 6, 33), ("crc", "u", 13, 4321),
]
ALIGNED_WIDTH = {1: 8, 2: 8, 3: 8, 5: 8, 6: 8, 9: 16, 10: 16, 12: 16, 13: 16, 14: 16, 16: 16, 32: 32, 64: 64}
FIELDS_ALIGNED = [(n, k, b if k in "ft" else ALIGNED_WIDTH[b], v) for n, k, b, v in FIELDS_PACKED]
NAMES = [f[0] for f in FIELDS_PACKED]
VALUES = [f[3] for f in FIELDS_PACKED]


def recipes(fields):
    enc = {"u": "unsigned", "s": "twos_complement", "t": "utf8"}
    pack, unpack = [], []
    for name, kind, bits, value in fields:
        base = {"name": name, "bits": bits, "byte_order": "big", "reverse_bits": False}
        pack.append({**base, "encoding": "ieee754" if kind == "f" else enc[kind], "value": value})
        unpack.append({**base, "encoding": f"ieee754_f{bits}" if kind == "f" else enc[kind]})
    return pack, unpack


def bitstruct_format(fields):
    return "".join(f"{'t' if k == 't' else k}{b}" for _, k, b, _ in fields)


def bitstring_format(fields):
    kind = {"u": "uint", "s": "int", "f": "float", "t": "bytes"}
    return ", ".join(f"{kind[k]}:{b // 8 if k == 't' else b}" for _, k, b, _ in fields)


def bits_of(data):
    """A bitstring over bytes, across its API versions."""
    if hasattr(bitstring.Bits, "from_bytes"):
        return bitstring.Bits.from_bytes(data)
    return bitstring.Bits(bytes=data)


def construct_struct(fields):
    c = construct
    parts = []
    for name, kind, bits, _ in fields:
        if kind == "u":
            sub = c.BitsInteger(bits)
        elif kind == "s":
            sub = c.BitsInteger(bits, signed=True)
        elif kind == "f":
            sub = c.Bytewise(c.Float32b if bits == 32 else c.Float64b)
        else:
            sub = c.Bytewise(c.PaddedString(bits // 8, "utf8"))
        parts.append(name / sub)
    total = sum(f[2] for f in fields)
    if total % 8:
        parts.append(c.Padding(8 - total % 8))  # whole bytes, like the packet
    return c.BitStruct(*parts)


# --- timing ---------------------------------------------------------------------


def per_call(fn, quick):
    """Median seconds per call over repeated runs."""
    number = 1
    while True:
        t = timeit.timeit(fn, number=number)
        if t > (0.02 if quick else 0.1):
            break
        number *= 2
    runs = timeit.repeat(fn, number=number, repeat=3 if quick else 9)
    return statistics.median(runs) / number


def report(title, rows, unit="ns"):
    """rows: (label, seconds) with bitframe's first."""
    base = rows[0][1]
    print(f"\n{title}")
    for label, t in rows:
        shown = f"{t * 1e9:12.0f} ns" if unit == "ns" else f"{unit_rate(t):10.0f} MB/s"
        print(f"  {label:<34}{shown}   x{t / base:6.2f}")


MIB = 1 << 20


def unit_rate(t):
    return MIB / t / 1e6


def check(label, got, want):
    if got != want:
        raise SystemExit(f"{label}: result differs: {got!r} != {want!r}")


# --- the layouts ------------------------------------------------------------------


def layout_bits(fields, title, quick, with_struct=False):
    pack_recipe, unpack_recipe = recipes(fields)
    packet = bitframe.pack_parameters(pack_recipe)
    expected = dict(zip(NAMES, VALUES))
    decoded = bitframe.unpack_parameters(packet, 0, unpack_recipe)
    check("bitframe", {k: (round(v, 2) if isinstance(v, float) else v) for k, v in decoded.items()},
          {k: (round(v, 2) if isinstance(v, float) else v) for k, v in expected.items()})

    fmt = bitstruct_format(fields)
    bvalues = [v.encode() if isinstance(v, str) else v for v in VALUES]
    bvalues_t = VALUES
    packs = [("bitframe pack_parameters", lambda: bitframe.pack_parameters(pack_recipe))]
    unpacks = [("bitframe unpack_parameters", lambda: bitframe.unpack_parameters(packet, 0, unpack_recipe))]
    if Layout is not None:
        # The compiled form: the recipe read once, fields taken and given by name.
        unpack_layout, pack_layout = Layout(unpack_recipe), Layout(pack_recipe)
        check("Layout", unpack_layout.unpack(packet), decoded)
        check("Layout", pack_layout.pack(expected), packet)
        unpacks.append(("bitframe Layout.unpack", lambda: unpack_layout.unpack(packet)))
        packs += [("bitframe Layout.pack(values)", lambda: pack_layout.pack(expected)),
                  ("bitframe Layout.pack()", lambda: pack_layout.pack())]

    for label, mod in (("bitstruct.c", bitstruct_c), ("cbitstruct", cbitstruct)):
        if mod is None:
            continue
        check(label, mod.pack(fmt, *bvalues_t), packet)
        compiled = mod.compile(fmt) if hasattr(mod, "compile") else mod.CompiledFormat(fmt)
        # The dict forms take and give fields by name, as bitframe does.
        compiled_dict = mod.compile(fmt, NAMES) if hasattr(mod, "compile") else mod.CompiledFormatDict(fmt, NAMES)
        check(label, mod.pack_dict(fmt, NAMES, expected), packet)
        check(label, mod.unpack_dict(fmt, NAMES, packet), expected)
        packs += [(f"{label} pack_dict", lambda m=mod: m.pack_dict(fmt, NAMES, expected)),
                  (f"{label} compiled dict pack", lambda c=compiled_dict: c.pack(expected)),
                  (f"{label} pack (tuple)", lambda m=mod: m.pack(fmt, *bvalues_t)),
                  (f"{label} compiled pack (tuple)", lambda c=compiled: c.pack(*bvalues_t))]
        unpacks += [(f"{label} unpack_dict", lambda m=mod: m.unpack_dict(fmt, NAMES, packet)),
                    (f"{label} compiled dict unpack", lambda c=compiled_dict: c.unpack(packet)),
                    (f"{label} unpack (tuple)", lambda m=mod: m.unpack(fmt, packet)),
                    (f"{label} compiled unpack (tuple)", lambda c=compiled: c.unpack(packet))]
    if bitstruct is not None:
        packs.append(("bitstruct (Python) pack", lambda: bitstruct.pack(fmt, *bvalues_t)))
        unpacks.append(("bitstruct (Python) unpack", lambda: bitstruct.unpack(fmt, packet)))
    if bitstring is not None:
        bfmt = bitstring_format(fields)
        check("bitstring", bitstring.pack(bfmt, *bvalues).tobytes(), packet)
        packs.append(("bitstring pack", lambda: bitstring.pack(bfmt, *bvalues).tobytes()))
        unpacks.append(("bitstring unpack", lambda: bits_of(packet).unpack(bfmt)))
    if construct is not None:
        st = construct_struct(fields)
        cvalues = dict(zip(NAMES, VALUES))
        check("construct", st.build(cvalues), packet)
        packs.append(("construct build", lambda: st.build(cvalues)))
        unpacks.append(("construct parse", lambda: st.parse(packet)))
    if with_struct:
        sfmt = ">" + "".join({8: "B", 16: "H", 32: "I", 64: "Q"}[b] if k == "u" else
                             {16: "h"}[b] if k == "s" else {32: "f", 64: "d"}[b] if k == "f" else f"{b // 8}s"
                             for _, k, b, _ in fields)
        check("struct", struct.pack(sfmt, *bvalues), packet)
        packs.append(("struct.pack from the dict", lambda: struct.pack(sfmt, *[expected[n] if not isinstance(expected[n], str) else expected[n].encode() for n in NAMES])))
        packs.append(("struct.pack (positional)", lambda: struct.pack(sfmt, *bvalues)))
        unpacks.append(("struct.unpack + dict(zip())", lambda: dict(zip(NAMES, struct.unpack(sfmt, packet)))))
        compiled_struct = struct.Struct(sfmt)
        unpacks.append(("Struct.unpack + dict(zip())", lambda: dict(zip(NAMES, compiled_struct.unpack(packet)))))

    report(f"{title}: unpack", [(label, per_call(fn, quick)) for label, fn in unpacks])
    report(f"{title}: pack", [(label, per_call(fn, quick)) for label, fn in packs])


def layout_raw(quick):
    data = bytes(range(256)) * (MIB // 256)
    bits = 8 * MIB
    recipe = [{"name": "raw", "encoding": "binary", "bits": bits, "byte_order": "big", "reverse_bits": False,
               "offset_bits": 3, "value": data}]
    packet = bitframe.pack_parameters(recipe)
    # The parser has no "binary" encoding; ISO-8859-1 maps every byte to one character.
    read = [{"name": "raw", "encoding": "latin1", "bits": bits, "byte_order": "big", "reverse_bits": False,
             "offset_bits": 3}]
    check("bitframe raw", bitframe.unpack_parameters(packet, 0, read)["raw"].encode("latin-1"), data)
    packs = [("bitframe pack_parameters", lambda: bitframe.pack_parameters(recipe))]
    unpacks = [("bitframe unpack_parameters (latin1)", lambda: bitframe.unpack_parameters(packet, 0, read))]
    fmt = f"p3r{bits}"
    for label, mod in (("bitstruct.c", bitstruct_c), ("cbitstruct", cbitstruct)):
        if mod is None:
            continue
        try:
            check(label, mod.pack(fmt, data), packet)
        except Exception as e:  # noqa: BLE001 - a peer that cannot express the layout is skipped
            print(f"  ({label} cannot express a 1 MiB raw field: {e})")
            continue
        packs.append((f"{label} pack", lambda m=mod: m.pack(fmt, data)))
        unpacks.append((f"{label} unpack", lambda m=mod: m.unpack(fmt, packet)))
    if bitstring is not None:
        zeros3 = bitstring.Bits.from_zeros(3) if hasattr(bitstring.Bits, "from_zeros") else bitstring.Bits(3)
        check("bitstring", (zeros3 + bits_of(data)).tobytes(), packet)
        packs.append(("bitstring pack", lambda: (zeros3 + bits_of(data)).tobytes()))
        unpacks.append(("bitstring unpack", lambda: bits_of(packet)[3 : 3 + bits].tobytes()))
    report("1 MiB raw field at bit offset 3: unpack", [(l, per_call(f, quick)) for l, f in unpacks], unit="MB/s")
    report("1 MiB raw field at bit offset 3: pack", [(l, per_call(f, quick)) for l, f in packs], unit="MB/s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--skip-text", action="store_true", help="leave out the text codecs")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, bitframe from {bitframe.__file__}")
    print(f"bitframe: {which_build()}")
    print("ratio = peer time / bitframe time (above 1: bitframe is faster)")
    layout_bits(FIELDS_PACKED, "16 fields, bit-packed", args.quick)
    layout_bits(FIELDS_ALIGNED, "16 fields, byte-aligned", args.quick, with_struct=True)
    layout_raw(args.quick)
    if not args.skip_text:
        text = optional("text_codecs")
        if text is not None and hasattr(text, "main"):
            print("\nText codecs, ns per call (ratio = interpreter / bitframe)")
            text.main(["--repeat", "5"] if args.quick else [])


if __name__ == "__main__":
    main()

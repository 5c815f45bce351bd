"""Times unpack_parameters on one 1 MiB text field that starts inside a byte
against the same field on a byte boundary, for every text encoding.

The text is ASCII (or, with --sample latin, Western European text), encoded
by bitframe's own encoder for each encoding (so 1 Mi characters are 2 MiB of
UTF-16 and so on; the field is the whole encoded text). For each encoding it prints the time per call at bit offset 8
(whole bytes) and at bit offset 3, their ratio, and the budget 1.3 x aligned
+ two plain copies of the field (a copy: the field's bytes stored into an
existing buffer of that size, a bare memcpy); "ok" when the unaligned read is
within it. The three are timed in turns, round after round, in processor
time, and each keeps its fastest round: on a shared machine that is the
figure least disturbed by other work.

    .venv/bin/python bench/text_offsets.py [--repeat N] [--size BYTES]
"""

import argparse
import time
import timeit

import bitframe

ENCODINGS = ["utf8", "us_ascii", "iso_8859_1", "windows_1252", "utf16", "utf16le", "utf16be", "utf32",
             "utf32le", "utf32be"]
SAMPLES = {
    "ascii": "The quick brown fox jumps over the lazy dog; 0123456789 <tag attr=\"x\"/>\n",
    # Characters every encoding here but US-ASCII holds.
    "latin": "Grüße aus Köln, café crème à côté de l'hôtel, ñandú, smørrebrød, Þórsmörk. ",
}


def field(encoding, bits, offset):
    return {"name": "t", "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False,
            "offset_bits": offset}


def shifted(data, offset):
    """A packet holding `data` from bit `offset` on, zero bits around it."""
    total = (offset + 8 * len(data) + 7) // 8
    value = int.from_bytes(data, "big") << (8 * total - offset - 8 * len(data))
    return value.to_bytes(total, "big")


def calibrated(fn):
    # Processor time of this process: time spent waiting for a core that
    # other work holds is not counted.
    timer = timeit.Timer(fn, timer=time.process_time)
    number, took = timer.autorange()
    return timer, max(1, round(number * 0.01 / took))


def fastest(fns, repeat):
    """Each function's best time per call over `repeat` rounds that run them in turns."""
    timers = [calibrated(fn) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, (timer, number) in enumerate(timers):
            best[k] = min(best[k], timer.timeit(number) / number)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--sample", choices=sorted(SAMPLES), default="ascii")
    args = ap.parse_args()

    sample = SAMPLES[args.sample]
    text = (sample * (args.size // len(sample) + 1))[: args.size]
    print(f"{args.size} characters of {args.sample} text in each encoding")
    print(f"{'encoding':<14}{'bytes':>9}{'bit 8 (us)':>12}{'bit 3 (us)':>12}{'ratio':>8}{'2 copies':>10}"
          f"{'budget':>9}")
    for encoding in ENCODINGS:
        if not text.isascii() and encoding == "us_ascii":
            continue
        data = encoding_bytes(encoding, text)
        bits = 8 * len(data)
        calls = []
        for offset in (8, 3):
            packet = shifted(data, offset)
            recipe = [field(encoding, bits, offset)]
            assert bitframe.unpack_parameters(packet, 0, recipe)["t"] == text, (encoding, offset)
            calls.append(lambda packet=packet, recipe=recipe: bitframe.unpack_parameters(packet, 0, recipe))
        source, target = bytearray(data), bytearray(len(data))
        view = memoryview(target)

        def two_copies():
            view[:] = source
            view[:] = source

        aligned, unaligned, copies = fastest(calls + [two_copies], args.repeat)
        budget = 1.3 * aligned + copies
        verdict = "ok" if unaligned <= budget else "over"
        print(f"{encoding:<14}{len(data):>9}{aligned * 1e6:>12.0f}{unaligned * 1e6:>12.0f}"
              f"{unaligned / aligned:>8.2f}{copies * 1e6:>10.0f}{budget * 1e6:>9.0f}  {verdict}")


def encoding_bytes(encoding, text):
    encode = getattr(bitframe, f"encode_{encoding}")
    return encode(text)


if __name__ == "__main__":
    main()

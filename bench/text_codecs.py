"""Times bitframe's 20 text functions against the interpreter's own codecs.

For each function, each sample text that its character set can hold, and each
size (1 KiB and 1 MiB of UTF-8), it prints the median time per call of both
and the median ratio, interpreter time / bitframe time, over rounds that time
both back to back: 1.0 or more means bitframe is at least as fast. Decoders, both sides, are given the bytes that
bitframe's matching encoder makes of the sample. For encode_utf16 and
encode_utf32 the interpreter's plain utf-16/utf-32 write their mark and
units in native (little-endian) order, bitframe big-endian: the same work
less a byte swap.

    PYTHONPATH=build/release python bench/text_codecs.py [--repeat N] [--filter TEXT]
"""

import argparse
import statistics
import timeit

import bitframe

LATIN = "Grüße aus Köln, café crème à côté de l'hôtel, ñandú, smørrebrød, Þórsmörk. "
SAMPLES = {
    "ascii": "The quick brown fox jumps over the lazy dog; 0123456789 <tag attr=\"x\"/>\n",
    "latin": LATIN,
    "1252": "“Quoted” – naïve €12 ‘déjà vu’ … Œuvre ™ ",
    "cjk": "漢字とかな交じりの文章、中文句子，한국어 문장도 조금。",
    "emoji": "😀🚀🌍🎉👍🏽🧪🐍💡",
}
SIZES = {"1KiB": 1 << 10, "1MiB": 1 << 20}

# (bitframe name, interpreter codec, samples the character set can hold)
ALL = tuple(SAMPLES)
CODECS = [
    ("us_ascii", "ascii", ("ascii",)),
    ("iso_8859_1", "latin-1", ("ascii", "latin")),
    ("windows_1252", "cp1252", ("ascii", "latin", "1252")),
    ("utf8", "utf-8", ALL),
    ("utf16", "utf-16", ALL),
    ("utf16le", "utf-16-le", ALL),
    ("utf16be", "utf-16-be", ALL),
    ("utf32", "utf-32", ALL),
    ("utf32le", "utf-32-le", ALL),
    ("utf32be", "utf-32-be", ALL),
]


def sized(sample, size):
    """The sample repeated until its UTF-8 form holds `size` bytes (whole characters)."""
    text = sample * (size // len(sample.encode()) + 1)
    data = text.encode()[:size]
    return data.decode(errors="ignore")


def calibrated(stmt, env):
    """A timer and a number of calls that takes about 5 ms."""
    timer = timeit.Timer(stmt, globals=env)
    number, took = timer.autorange()  # at least 0.2 s
    return timer, max(1, round(number * 0.005 / took))


def measure(ours_stmt, theirs_stmt, env, repeat):
    """Median ns per call of each side, and the median of the rounds' ratios.

    Each round times both sides back to back, so that a burst of load on the
    machine hits both alike; the ratio of each round cancels it out.
    """
    (our_timer, our_number), (their_timer, their_number) = calibrated(ours_stmt, env), calibrated(theirs_stmt, env)
    ours, theirs, ratios = [], [], []
    for _ in range(repeat):
        o = our_timer.timeit(our_number) / our_number * 1e9
        t = their_timer.timeit(their_number) / their_number * 1e9
        ours.append(o)
        theirs.append(t)
        ratios.append(t / o)
    return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=31, help="timed rounds per case")
    parser.add_argument("--filter", default="", help="only functions whose name contains this")
    args = parser.parse_args(argv)
    print(f"{'function':22} {'text':6} {'size':5} {'bitframe ns':>13} {'python ns':>13} {'ratio':>7}")

    rows = []
    for name, codec, samples in CODECS:
        for direction in ("encode", "decode"):
            function = f"{direction}_{name}"
            if args.filter not in function:
                continue
            fn = getattr(bitframe, function)
            for sample in samples:
                for size_name, size in SIZES.items():
                    text = sized(SAMPLES[sample], size)
                    data = getattr(bitframe, f"encode_{name}")(text)
                    assert fn(data if direction == "decode" else text) == (text if direction == "decode" else data)
                    if direction == "encode":
                        env = {"f": fn, "x": text, "c": codec}
                        ours, theirs, ratio = measure("f(x)", "x.encode(c)", env, args.repeat)
                    else:
                        # Both decode the same bytes: the interpreter's plain utf-16
                        # and utf-32 follow bitframe's big-endian mark too.
                        assert data.decode(codec) == text
                        env = {"f": fn, "x": data, "c": codec}
                        ours, theirs, ratio = measure("f(x)", "x.decode(c)", env, args.repeat)
                    rows.append((function, sample, size_name, ours, theirs, ratio))
                    print(f"{function:22} {sample:6} {size_name:5} {ours:13,.0f} {theirs:13,.0f} {ratio:7.2f}",
                          flush=True)

    worst = min(rows, key=lambda r: r[5])
    print(f"\n{len(rows)} cases; ratio = median over rounds of interpreter ns / bitframe ns; "
          f"lowest {worst[5]:.2f} ({worst[0]} {worst[1]} {worst[2]})")


if __name__ == "__main__":
    main()

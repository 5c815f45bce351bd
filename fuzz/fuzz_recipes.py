"""Fuzzer for the shared recipe reader: random recipes with odd values, read
by every front end.

Each input seeds a random recipe of a few items. Their keys take ordinary
values most of the time and odd ones otherwise: IntEnum and numpy integers,
objects with __index__ (one that raises), floats, bools, negative and huge
numbers, misspelt or builder-only encodings, unknown byte orders, missing
keys, non-str names, dict subclasses. A few random packets of a few sizes
follow.

What counts as a finding (an AssertionError):
  - `_columns.compile` (the placement the capture functions use) refusing a
    recipe with another exception type or message than
    `bitframe.unpack_parameters` gives on a packet that holds the fields, or
    reading one that the parser refuses;
  - the compiled fields not naming, in order, what the parser returns;
  - `bitframe_capture.unpack_columns` of 0, 1 or many packets giving other
    values than the parser gives packet by packet, or raising another
    exception type or message than the parser raises for the first packet it
    refuses (or, with no packets, for a packet that holds the fields);
  - `unpack_columns` with a key field (packets framed by a length and read
    by key) giving other values than the parser gives each key's packets, or
    another error than the parser's for the lowest key's first refused one;
  - a `Layout` of a recipe that compiles unpacking a packet otherwise than
    the parser, or packing the values read from it otherwise than
    `bitframe.pack_parameters` of the recipe given those values;
  - anything but an ordinary Exception escaping (the internal fault derives
    from BaseException).

Run with atheris: python fuzz/fuzz_recipes.py [libFuzzer options]
(fuzz/run runs it too; tests/test_capture_recipes.py runs a short seeded
pass of the same checks.)
"""

from __future__ import annotations

import enum
import math
import random
import sys
from typing import Any

import numpy as np

import bitframe
from bitframe_capture import Layout, _columns, _unpack_columns, unpack_columns

MISSING = object()


class Width(enum.IntEnum):
    BYTE = 8
    WORD = 16


class Index:
    """Any object with __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class BadIndex:
    """An __index__ that raises."""

    def __index__(self) -> int:
        raise ArithmeticError("no index here")


class Item(dict):
    """A dict subclass; the readers take its stored keys, never its own lookups."""

    def __getitem__(self, key: Any) -> Any:
        raise AssertionError("read through the subclass's own lookup")

    def get(self, key: Any, default: Any = None) -> Any:
        raise AssertionError("read through the subclass's own get")


# Encodings with the widths their fields usually have.
_ENCODINGS = [
    ("unsigned", None), ("twos_complement", None), ("ones-complement", None), ("sign_magnitude", None),
    ("bcd", 8), ("bcd_signed", 16), ("packed_bcd", 12), ("packed-bcd-signed", 16),
    ("ieee754_f16", 16), ("ieee754_f32", 32), ("ieee754_f64", 64), ("ieee754_f128", 128),
    ("ieee754_1985_f32", 32), ("mil_std_1750a_f48", 48), ("ibm_f32", 32), ("ibm_f64", 64), ("dec_f32", 32),
    ("ti_f40", 40), ("utf8", 24), ("utf-16", 32), ("utf16le", 32), ("utf32be", 32), ("us_ascii", 16),
    ("latin1", 16), ("windows_1252", 8),
]
_ODD_ENCODINGS = ["UNSIGNED", "Twos_Complement", "unsgined", "ieee754", "binary", "ieee754-f32", "", "unsıgned",
                  3, None, b"unsigned"]
_ODD_NUMBERS = [Width.BYTE, Width.WORD, np.int8(8), np.uint64(16), np.int64(-1), Index(12), Index(2**40),
                BadIndex(), True, False, 8.0, 8.5, -1, -(2**63), 2**31, 2**32 + 8, 2**64, "8", None]
_ODD_ORDERS = ["BIG", "Little", "middle", "", "big ", 1, None]
_ODD_REVERSES = [np.True_, np.False_, 1, 0, "yes", None]
_ODD_NAMES = [7, None, b"x", ("t",), "", "é"]


def _odd(rng: random.Random, usual: Any, odd: list[Any], chance: float) -> Any:
    """`usual`, or now and then an odd value or the key left out."""
    roll = rng.random()
    if roll < chance:
        return rng.choice(odd)
    if roll < chance * 1.25:
        return MISSING
    return usual


def random_item(rng: random.Random, k: int, oddness: float) -> dict[Any, Any]:
    encoding, width = rng.choice(_ENCODINGS)
    bits = width if width is not None and rng.random() < 0.8 else rng.randint(0, 72)
    item: dict[Any, Any] = {
        "name": _odd(rng, rng.choice("abcd") if rng.random() < 0.3 else f"f{k}", _ODD_NAMES, oddness / 2),
        "encoding": _odd(rng, encoding, _ODD_ENCODINGS, oddness),
        "bits": _odd(rng, bits, _ODD_NUMBERS, oddness),
        "byte_order": _odd(rng, rng.choice(["big", "little"]), _ODD_ORDERS, oddness),
        "reverse_bits": _odd(rng, rng.random() < 0.2, _ODD_REVERSES, oddness),
    }
    if rng.random() < 0.3:
        item["offset_bits"] = _odd(rng, rng.randint(0, 96), _ODD_NUMBERS, 2 * oddness)
    item = {key: value for key, value in item.items() if value is not MISSING}
    return Item(item) if rng.random() < 0.1 else item


def random_recipe(rng: random.Random) -> list[Any]:
    """A few items; in some recipes every value is ordinary, in others many are odd."""
    oddness = rng.choice([0.0, 0.03, 0.15])
    return [random_item(rng, k, oddness) for k in range(rng.choice([0, 1, 2, 3, 3, 4, 6]))]


def _outcome(call: Any) -> tuple[Any, BaseException | None]:
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - compared whole by the caller
        return None, error


def _same_error(what: str, got: BaseException | None, want: BaseException | None) -> None:
    if got is None or want is None or type(got) is not type(want) or str(got) != str(want):
        raise AssertionError(f"{what}: {type(got).__name__}: {got} where the parser gives "
                             f"{type(want).__name__}: {want}")


def _beyond(error: BaseException | None) -> bool:
    """Whether the parser refused a field that lies beyond the packet."""
    return isinstance(error, ValueError) and "out of range for slice of length" in str(error)


def _key(value: Any) -> Any:
    """A value compared as itself; every NaN as one value. (A float16 column
    keeps a signalling NaN's pattern, which the parser's binary16 decoder
    makes quiet: both are NaN, their bits differ.)"""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


def check(rng: random.Random) -> None:
    """One random recipe through every reader. Raises AssertionError on a finding."""
    recipe = random_recipe(rng)
    compiled, compile_error = _outcome(lambda: _columns.compile(recipe))
    if compile_error is not None:
        # The first item compile refuses, and the parser on a packet that
        # holds the items before it and room for that one: reading them, it
        # must refuse that item with compile's exception, unless one of them
        # stopped it first (a value its decoder refuses, which depends on
        # the packet), or the item lies beyond even that room.
        first = next(p for p in range(1, len(recipe) + 1) if _outcome(lambda: _columns.compile(recipe[:p]))[1])
        before = _columns.compile(recipe[:first - 1])
        room = max((field[6] for field in before), default=0)
        if room <= 4096:
            packet = bytes(room + 64)
            if _outcome(lambda: bitframe.unpack_parameters(packet, 0, recipe[:first - 1]))[1] is None:
                error = _outcome(lambda: bitframe.unpack_parameters(packet, 0, recipe[:first]))[1]
                if not _beyond(error):
                    _same_error("compile", compile_error, error)
    need = max((field[6] for field in compiled), default=0) if compiled is not None else 0
    if compiled is not None and need <= 4096:
        check_layout(rng, recipe, max(1, need + rng.choice([0, 0, 1, -1])))
        if need <= 256:
            check_keyed(rng, recipe, need)

    # Captures of 0, 1 and a few packets, each a size near what the fields need.
    size = max(1, min(need, 4096) + rng.choice([0, 0, 0, 1, -1, 3]))
    for count in (0, 1, rng.randint(2, 6)):
        capture = rng.randbytes(size * count)
        columns, error = _outcome(lambda: unpack_columns(capture, recipe, packet_bytes=size))
        if count == 0:
            if compile_error is not None:
                _same_error("unpack_columns of 0 packets", error, compile_error)
            elif error is not None:
                raise AssertionError(f"unpack_columns of 0 packets: {type(error).__name__}: {error}")
            continue
        rows = []
        first_error = None
        for i in range(count):
            row, row_error = _outcome(lambda: bitframe.unpack_parameters(capture[i * size:(i + 1) * size], 0, recipe))
            if row_error is not None:
                first_error = row_error
                break
            rows.append(row)
        # Texts in Arrow's layout (the Dask reader's), the same way.
        arrow, arrow_error = _outcome(lambda: _unpack_columns(capture, recipe, size, None, 0, None, "raise", "raise",
                                                              None, True))
        if first_error is not None:
            _same_error(f"unpack_columns of {count} packets", error, first_error)
            _same_error(f"unpack_columns of {count} packets, Arrow texts", arrow_error, first_error)
            continue
        if error is not None or arrow_error is not None:
            raise AssertionError(f"unpack_columns of {count} packets: {error!r}, Arrow texts: {arrow_error!r}")
        if list(columns) != list(rows[0]) or list(arrow) != list(rows[0]):
            raise AssertionError(f"unpack_columns names {list(columns)}, the parser {list(rows[0])}")
        for name, column in columns.items():
            got = [_key(v) for v in column.tolist()]
            want = [_key(row[name]) for row in rows]
            if got != want:
                raise AssertionError(f"column {name!r}: {got} where the parser reads {want}")
            if isinstance(arrow[name], tuple):
                ends, data = arrow[name]
                texts = [bytes(data[ends[i]:ends[i + 1]]).decode() for i in range(len(ends) - 1)]
                if texts != want:
                    raise AssertionError(f"column {name!r} in Arrow's layout: {texts} where the parser reads {want}")


# A capture of packets framed by a 16-bit length (the packet's size less 3)
# and split by an 8-bit key: the walk that frames, keys and decodes.
KEYED_LENGTH = {"encoding": "unsigned", "bits": 16, "offset_bits": 0}
KEYED_KEY = {"encoding": "unsigned", "bits": 8, "offset_bits": 16}


def check_keyed(rng: random.Random, recipe: list[Any], need: int) -> None:
    """unpack_columns with key_field against the parser packet by packet:
    keys 1 and 2 read by the recipe, key 3 skipped; packets of sizes near
    what the fields need, keys in runs and interleaved, over one or more of
    the walk's blocks. Where the parser refuses a packet, the same error as
    the first refused packet of the lowest key that has one."""
    count = rng.choice([1, 5, 40, 5000])
    keys = [rng.choice([1, 1, 2, 3]) if rng.random() < 0.5 or k == 0 else 0 for k in range(count)]
    for k in range(1, count):
        keys[k] = keys[k] or keys[k - 1]
    packets = []
    changes = [0, 0, 0, 1, 2] + ([-1] if rng.random() < 0.3 else [])  # now and then a packet too short
    for key in keys:
        size = max(3, need + rng.choice(changes))
        body = rng.randbytes(size - 3) if rng.random() < 0.1 else bytes(size - 3)
        packets.append((size - 3).to_bytes(2, "big") + bytes([key]) + body)
    capture = b"".join(packets)
    columns, error = _outcome(lambda: unpack_columns(capture, {1: recipe, 2: recipe}, length_field=KEYED_LENGTH,
                                                     length_adjust=3, key_field=KEYED_KEY, unknown_keys="skip"))
    want: dict[int, list[dict[str, Any]]] = {}
    for key in (1, 2):
        for packet in (p for p, k in zip(packets, keys) if k == key):
            row, row_error = _outcome(lambda: bitframe.unpack_parameters(packet, 0, recipe))
            if row_error is not None:
                _same_error("unpack_columns with key_field", error, row_error)
                return
            want.setdefault(key, []).append(row)
    if error is not None:
        raise AssertionError(f"unpack_columns with key_field: {type(error).__name__}: {error}")
    if list(columns) != list(want):
        raise AssertionError(f"unpack_columns with key_field has keys {list(columns)}, the packets {list(want)}")
    for key, rows in want.items():
        for name, column in columns[key].items():
            if [_key(v) for v in column.tolist()] != [_key(row[name]) for row in rows]:
                raise AssertionError(f"key {key}, column {name!r}: other values than the parser reads")


def _same(what: str, got: tuple[Any, BaseException | None], want: tuple[Any, BaseException | None]) -> None:
    """The same value, or the same exception type and message."""
    if want[1] is not None:
        _same_error(what, got[1], want[1])
    elif got[1] is not None:
        raise AssertionError(f"{what}: {type(got[1]).__name__}: {got[1]} where the parser reads the packet")
    elif isinstance(want[0], dict):
        if list(got[0]) != list(want[0]) or any(_key(got[0][n]) != _key(want[0][n]) for n in want[0]):
            raise AssertionError(f"{what}: {got[0]} where the parser reads {want[0]}")
    elif got[0] != want[0]:
        raise AssertionError(f"{what}: {got[0]!r} where the builder packs {want[0]!r}")


def check_layout(rng: random.Random, recipe: list[Any], size: int) -> None:
    """A Layout of a recipe that compiles: unpack and pack(values) against the functions."""
    layout = Layout(recipe)
    for _ in range(2):
        packet = rng.randbytes(size)
        offset = rng.choice([0, 0, 0, 1, 7, 8])
        want = _outcome(lambda: bitframe.unpack_parameters(packet, offset, recipe))
        _same("Layout.unpack", _outcome(lambda: layout.unpack(packet, offset)), want)
        if want[1] is not None:
            continue
        values = want[0]
        given = [{**dict(item), "value": values[dict.get(item, "name")]} for item in recipe]
        _same("Layout.pack", _outcome(lambda: layout.pack(values)),
              _outcome(lambda: bitframe.pack_parameters(given)))


def test_one_input(data: bytes) -> None:
    check(random.Random(data))


def main() -> None:  # pragma: no cover - needs atheris
    import atheris
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":  # pragma: no cover
    main()

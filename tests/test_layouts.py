"""Field layouts checked both ways: packing the recipe gives the packet, and
unpacking the packet gives the values.

The named rows are layouts that a slip in the builder or the parser once got
wrong without any other test noticing. The generated rows cover every field
kind in both byte orders, reversed or not, at widths around 8, 64 and 72 bits
and start bits 0, 1 and 7, against the bit-by-bit model of tests/bit_model.py.
Every field is framed by fields of ones written before it, so a field that
writes or reads one bit too many shows.
"""

import math
import struct

import pytest

from bit_model import model_pack, model_unpack
from bitframe import pack_parameters, unpack_parameters
from recipes import item


def layout(pack_recipe, packet, values, unpack_recipe=None, pack_error=None, id=None):
    """One row. `unpack_recipe` defaults to the packing recipe without its
    values; `pack_error` is the message when packing refuses the recipe."""
    if unpack_recipe is None:
        unpack_recipe = [{k: v for k, v in it.items() if k != "value"} for it in pack_recipe]
    return pytest.param(pack_recipe, packet, unpack_recipe, values, pack_error, id=id)


def same(got, expected):
    """Equal values, floats compared by their bits (so NaN and -0.0 count)."""
    if isinstance(expected, float):
        return isinstance(got, float) and struct.pack(">d", got) == struct.pack(">d", expected)
    return got == expected


def check(pack_recipe, packet, unpack_recipe, values, pack_error):
    if pack_error is None:
        assert pack_parameters(pack_recipe).hex(" ") == packet.hex(" ")
    else:
        with pytest.raises(ValueError) as info:
            pack_parameters(pack_recipe)
        assert str(info.value) == pack_error
    got = unpack_parameters(packet, 0, unpack_recipe)
    assert list(got) == list(values)
    for name, value in values.items():
        assert same(got[name], value), (name, got[name], value)


NAMED = [
    # The 9th byte of a binary value is needed at a start of 1 even though
    # the field's 65 bits end inside its 9th byte.
    layout([item("pad", "unsigned", 1, 0), item("r", "binary", 65, b"\x01" + bytes(8), "little")],
           bytes(8) + b"\x40", {"pad": 0, "r": "\x01" + "\x00" * 8},
           [item("pad", "unsigned", 1), item("r", "latin1", 65, byte_order="little")], id="binary-65-little-ninth-source-byte"),
    # Reversed, 10 bits: the carry between bytes is 8 - 6 bits wide.
    layout([item("r", "binary", 10, b"\x02\xab", reverse_bits=True)], b"\xd5\x40", {"r": "\x03\x55"},
           [item("r", "latin1", 10)], id="binary-10-reversed-carry"),
    layout([item("r", "binary", 10, b"\x02\xab", "little", True)], b"\x55\xc0", {"r": "\x57\x01"},
           [item("r", "latin1", 10, byte_order="little")], id="binary-10-reversed-carry-little"),
    # Wider than 64 bits: the first 8 field bytes, and reversed, bit i of
    # them goes to bit (bits - 1 - i) mod 64.
    layout([item("a", "unsigned", 72, 1, reverse_bits=True)], b"\x80" + bytes(8), {"a": 0x100},
           pack_error="ValueError: Cannot encode 72 bits from a 64-bit value", id="wide-72-reversed"),
    layout([item("a", "unsigned", 72, 1)], b"\x80" + bytes(8), {"a": 0x8000000000000000},
           pack_error="ValueError: Cannot encode 72 bits from a 64-bit value", id="wide-72"),
    layout([item("a", "unsigned", 65, 1, reverse_bits=True)], b"\x80" + bytes(8), {"a": 0x100},
           pack_error="ValueError: Cannot encode 65 bits from a 64-bit value", id="wide-65-reversed"),
    # Its last bit lies past the first 8 field bytes (7 zero bits, then the field's first 57).
    layout([item("a", "unsigned", 65, 1)], bytes(8) + b"\x80", {"a": 0},
           pack_error="ValueError: Cannot encode 65 bits from a 64-bit value", id="wide-65-last-bit-unread"),
    # Ones' complement: the largest magnitude either sign may have.
    layout([item("o", "ones_complement", 8, 127), item("p", "ones_complement", 8, -127)], b"\x7f\x80",
           {"o": 127, "p": -127}, id="ones-complement-limits"),
    layout([item("o", "ones_complement", 64, 2**63 - 1), item("p", "ones_complement", 64, -(2**63 - 1))],
           b"\x7f" + b"\xff" * 7 + b"\x80" + bytes(7), {"o": 2**63 - 1, "p": -(2**63 - 1)},
           id="ones-complement-64-limits"),
]


# --- The generated rows -----------------------------------------------------

WIDTHS = [7, 8, 9, 63, 64, 65, 71, 72, 73]
STARTS = [0, 1, 7]
# A pattern with both its end bits set and no symmetry to hide a reversal.
PATTERN = 0xC3A5_96F1_0E7B_2D48_5A69_E1D2

FLOATS = {16: 0xC5A5, 32: 0xC1A5_A5A5, 64: 0xC01A_5A5A_5A5A_5A5B}
UNPACK_FLOAT = {16: "ieee754_f16", 32: "ieee754_f32"}


def pattern(n):
    return (PATTERN >> 2) % (1 << n) | 1 << (n - 1) | 1


def kind_field(kind, n, order, reverse):
    """One field: (packing item, unpacking item, the message when packing
    refuses it or None, and for numeric fields the pattern the packet holds)."""
    if kind == "unsigned":
        p = pattern(n)
        error = None if n <= 64 else f"ValueError: Cannot encode {n} bits from a 64-bit value"
        return (item("f", "unsigned", n, p & (2**64 - 1), order, reverse), item("f", "unsigned", n, None, order, reverse),
                error, p)
    if kind == "float":
        if n in FLOATS:
            value = struct.unpack({16: ">e", 32: ">f", 64: ">d"}[n], FLOATS[n].to_bytes(n // 8, "big"))[0]
            error = None
        else:
            value = -1.5
            error = f"ValueError: Unsupported IEEE 754 bit width: {n} (supported: 16, 32, 64, 128)"
        return (item("f", "ieee754", n, value, order, reverse),
                item("f", UNPACK_FLOAT.get(n, "ieee754_f64"), n, None, order, reverse), error,
                FLOATS.get(n, pattern(n)))
    size = -(-n // 8)
    if kind == "binary":
        # One byte more than the field needs, and ones above the field: fitting drops both.
        value = b"\xee" + (pattern(n) | (0xFF << n)).to_bytes(size + 1, "big")[1:]
        # Unpacking has no binary: the field's bytes come back as ISO-8859-1 text.
        return (item("f", "binary", n, value, order, reverse), item("f", "latin1", n, None, order, reverse),
                None, None)
    # Text: reverse_bits does nothing, so the reversed rows check the shorter
    # text (zero bits after it) and the others a longer one (its end kept).
    length = max(1, n // 8) if reverse else size + 1
    text = bytes((0xA7 + 29 * i) % 256 for i in range(length)).decode("latin-1")
    return (item("f", "iso_8859_1", n, text, order, reverse), item("f", "iso_8859_1", n, None, order, reverse),
            None, None)


def ones(name, n, offset):
    return item(name, "unsigned", n, (1 << n) - 1, offset_bits=offset)


def generated_row(kind, n, order, reverse, start):
    packing, unpacking, error, wide = kind_field(kind, n, order, reverse)
    packing, unpacking = dict(packing, offset_bits=start), dict(unpacking, offset_bits=start)
    # The ones after the field run to the end of its last byte and one byte more.
    after = ones("after", -(start + n) % 8 + 8, start + n)
    before = [ones("before", start, 0)] if start else []
    # The field is written last, over nothing of its own neighbours.
    pack_recipe = [after, *before, packing]
    unpack_recipe = [{k: v for k, v in it.items() if k != "value"} for it in (after, *before)] + [unpacking]
    if wide is not None:
        # The model lays out the whole pattern, even where packing refuses it.
        packet = model_pack([after, *before, dict(packing, encoding="unsigned", value=wide, reverse_bits=reverse)])
    else:
        packet = model_pack(pack_recipe)
    values = model_unpack(packet, 0, unpack_recipe)
    return layout(pack_recipe, packet, values, unpack_recipe, error,
                  id=f"{kind}-{n}-{order}{'-reversed' if reverse else ''}-at-{start}")


KIND_WIDTHS = {"unsigned": WIDTHS, "float": [7, 8, 9, 16, 32, 63, 64, 65, 72], "binary": WIDTHS,
               "text": WIDTHS}
GENERATED = [generated_row(kind, n, order, reverse, start)
             for kind, widths in KIND_WIDTHS.items() for n in widths for order in ("big", "little")
             for reverse in (False, True) for start in STARTS]


@pytest.mark.parametrize("pack_recipe, packet, unpack_recipe, values, pack_error", NAMED + GENERATED)
def test_layouts_both_ways(pack_recipe, packet, unpack_recipe, values, pack_error):
    check(pack_recipe, packet, unpack_recipe, values, pack_error)


def test_the_model_agrees_with_the_named_rows():
    # The named rows are written out by hand; the model must read them the same.
    for row in NAMED:
        pack_recipe, packet, unpack_recipe, values, pack_error = row.values
        if pack_error is None:
            assert model_pack(pack_recipe) == packet, row.id
        got = model_unpack(packet, 0, unpack_recipe)
        assert all(same(got[k], v) for k, v in values.items()), row.id


def test_float_rows_are_numbers():
    # A NaN would compare by its bits only; the generated floats are real numbers.
    for row in GENERATED:
        value = row.values[3]["f"]
        if isinstance(value, float):
            assert not math.isnan(value), row.id

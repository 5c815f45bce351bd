"""Packet building: layout, byte order, reversal, overwriting and every failure."""

import pytest

from bitframe import pack_parameters, unpack_parameters
from recipes import item, without


@pytest.mark.parametrize(
    "recipe, packet, values",
    [
        pytest.param([], b"", {}, id="empty"),
        pytest.param(
            [item("a", "unsigned", 3, 5), item("b", "unsigned", 5, 3), item("c", "unsigned", 12, 0xABC)],
            bytes([0xA3, 0xAB, 0xC0]), {"a": 5, "b": 3, "c": 0xABC}, id="worked-example"),
        pytest.param([item("a", "UNSIGNED", 8, 1, "Big")], b"\x01", {"a": 1}, id="case-insensitive"),
        pytest.param([item("a", "unsigned", 8, 1, reverse_bits=True)], b"\x80", {"a": 1}, id="reverse-8"),
        pytest.param([item("a", "unsigned", 4, 1, reverse_bits=True)], b"\x80", {"a": 1}, id="reverse-4"),
        pytest.param([item("a", "unsigned", 16, 0x1234)], b"\x12\x34", {"a": 0x1234}, id="big"),
        pytest.param([item("a", "unsigned", 16, 0x1234, "LiTtLe")], b"\x34\x12", {"a": 0x1234}, id="little"),
        pytest.param([item("a", "unsigned", 64, 2**64 - 1)], b"\xff" * 8, {"a": 2**64 - 1}, id="u64-max"),
        pytest.param([item("a", "unsigned", 0, 0), item("b", "unsigned", 8, 7)], b"\x07", {"a": 0, "b": 7},
                     id="zero-width"),
        pytest.param([item("a", "unsigned", True, 1)], b"\x80", {"a": 1}, id="bits-true-is-one"),
        pytest.param([item("a", "unsigned", 8, 1, type="int", description="x")], b"\x01", {"a": 1}, id="extra-keys"),
        pytest.param([item("t", "utf8", 24, "AB")], b"AB\x00", {"t": "AB\0"}, id="text-padded"),
        pytest.param([item("t", "utf8", 16, "ABC")], b"BC", {"t": "BC"}, id="text-keeps-its-end"),
        pytest.param([item("t", "utf8", 16, "AB", "little")], b"BA", {"t": "AB"}, id="text-little"),
        pytest.param([item("t", "utf8", 12, "AB")], b"\x14\x20", None, id="text-odd-width"),
        pytest.param([item("r", "binary", 12, b"\x01\x23\x45")], bytes([0b00110100, 0b01010000]), None,
                     id="binary-12"),
        pytest.param([item("r", "binary", 16, [1, 2])], b"\x01\x02", None, id="binary-list"),
        pytest.param([item("r", "binary", 24, bytearray(b"\x01"))], b"\x00\x00\x01", None, id="binary-short"),
        pytest.param([item("r", "binary", 4, b"\x0f", reverse_bits=True)], b"\xf0", None, id="binary-reversed"),
        pytest.param([item("f", "ieee754", 32, 1.0)], b"\x3f\x80\x00\x00", {"f": 1.0}, id="f32"),
        pytest.param([item("f", "IEEE-754", 64, 1.0)], b"\x3f\xf0" + b"\x00" * 6, {"f": 1.0}, id="f64"),
        pytest.param([item("f", "ieee754", 32, 1.0, "little")], b"\x00\x00\x80\x3f", {"f": 1.0}, id="f32-little"),
        pytest.param([item("s", "twos_complement", 12, -1), item("t", "sign-magnitude", 4, -1)],
                     b"\xff\xf9", {"s": -1, "t": -1}, id="signed"),
        pytest.param([item("o", "onescomplement", 8, -1)], b"\xfe", {"o": -1}, id="ones"),
        # A 0-bit signed field keeps nothing of its value and writes nothing.
        pytest.param([item("a", "unsigned", 4, 0xF), item("s", "twos_complement", 0, -5),
                      item("o", "ones_complement", 0, 7), item("b", "unsigned", 4, 0xA)], b"\xfa",
                     {"a": 0xF, "s": 0, "o": 0, "b": 0xA}, id="signed-zero-width"),
        # Overwriting: B is written over A's first byte, C over its second.
        pytest.param([item("A", "unsigned", 16, 0xFFFF), item("B", "unsigned", 8, 0x12, offset_bits=0),
                      item("C", "unsigned", 8, 0x34)], b"\x12\x34", {"A": 0x1234, "B": 0x12, "C": 0x34},
                     id="overwrite"),
        # A field at offset 4 rewrites bits 4-11; the next item starts at 12.
        pytest.param([item("A", "unsigned", 16, 0), item("B", "unsigned", 8, 0xFF, offset_bits=4),
                      item("C", "unsigned", 4, 0xF)], b"\x0f\xff", {"A": 0x0FFF, "B": 0xFF, "C": 0xF},
                     id="offset-then-running"),
        pytest.param([item("A", "unsigned", 8, 1, offset_bits=16)], b"\x00\x00\x01", {"A": 1}, id="gap-is-zero"),
        # More items than the builder keeps on its stack: 70 nibbles 0-F.
        pytest.param([item(f"n{i}", "unsigned", 4, i % 16) for i in range(70)],
                     bytes.fromhex("0123456789abcdef" * 4 + "012345"), {f"n{i}": i % 16 for i in range(70)},
                     id="seventy-items"),
    ],
)
def test_packets_both_ways(recipe, packet, values):
    assert pack_parameters(recipe) == packet
    assert pack_parameters(recipe=tuple(recipe)) == packet
    # ...and, where the fields read back (no padding, no raw bytes), the
    # other way: the packet unpacks to the values that were packed, or to
    # what overwriting left of them.
    if values is not None:
        assert unpack_parameters(packet, 0, [as_unpacking(it) for it in recipe]) == values


def as_unpacking(it):
    """The item as the parser names its encoding."""
    encoding = it["encoding"].lower()
    if encoding in ("ieee754", "ieee-754", "ieee_754"):
        encoding = f"ieee754_f{it['bits']}"
    encoding = {"sign-magnitude": "sign_magnitude", "twos-complement": "twos_complement",
                "ones-complement": "ones_complement"}.get(encoding, encoding)
    return {**without(it, "value"), "encoding": encoding}


def test_little_endian_odd_widths_keep_every_bit():
    # The value's bytes least significant first, then its top bits.
    assert pack_parameters([item("a", "unsigned", 12, 0xABC, "little")]) == bytes([0xBC, 0xA0])
    assert pack_parameters([item("a", "unsigned", 20, 0xABCDE, "little")]) == bytes([0xDE, 0xBC, 0xA0])
    assert pack_parameters([item("a", "unsigned", 5, 0b10110, "little")]) == bytes([0b10110000])
    assert pack_parameters([item("a", "binary", 12, b"\x0a\xbc", "little")]) == bytes([0xBC, 0xA0])


def err(recipe):
    with pytest.raises(ValueError) as info:
        pack_parameters(recipe)
    assert type(info.value) is ValueError
    assert info.value.__cause__ is None and info.value.__suppress_context__ is False
    return str(info.value)


BASE = item("x", "unsigned", 8, 1)

FAILURES = [
    pytest.param([5], "TypeError: 'int' object cannot be cast as 'dict'", id="not-a-dict"),
    pytest.param([without(BASE, "bits")], "KeyError: \"Recipe missing required field: 'bits'\"", id="no-bits"),
    pytest.param([without(BASE, "name")], "KeyError: \"Recipe missing required field: 'name'\"", id="no-name"),
    pytest.param([without(BASE, "reverse_bits")], "KeyError: \"Recipe missing required field: 'reverse_bits'\"",
                 id="no-reverse-bits"),
    pytest.param([without(item("sensor", "unsigned", 8), "value")],
                 "KeyError: \"Recipe item 'sensor' missing required field: 'value'\"", id="no-value"),
    pytest.param([{**BASE, "reverse_bits": 1}], "TypeError: 'int' object cannot be converted to 'bool'", id="reverse-1"),
    pytest.param([{**BASE, "offset_bits": None}], "TypeError: 'NoneType' object cannot be interpreted as an integer",
                 id="offset-none"),
    pytest.param([{**BASE, "bits": -1}], "OverflowError: out of range integral type conversion attempted",
                 id="bits-negative"),
    pytest.param([{**BASE, "bits": 2**32}], "OverflowError: out of range integral type conversion attempted",
                 id="bits-too-big"),
    pytest.param([{**BASE, "name": 5}], "TypeError: 'int' object cannot be converted to 'str'", id="name-int"),
    pytest.param([{**BASE, "encoding": "foo"}], "ValueError: Unsupported encoding type: foo", id="unsupported"),
    pytest.param([{**BASE, "encoding": "UTF-7"}], "ValueError: Unsupported encoding type: UTF-7", id="quoted-as-given"),
    pytest.param([{**BASE, "encoding": "latin1"}], "ValueError: Unsupported encoding type: latin1", id="parser-only"),
    pytest.param([{**BASE, "byte_order": "le"}], "ValueError: Invalid byte_order 'le': must be 'big' or 'little'",
                 id="byte-order"),
    pytest.param([{**BASE, "value": 256}], "ValueError: Value 256 is too large for 8 bits", id="too-large"),
    pytest.param([{**BASE, "bits": 0}], "ValueError: Value 1 is too large for 0 bits", id="zero-width-nonzero"),
    pytest.param([{**BASE, "bits": 65}], "ValueError: Cannot encode 65 bits from a 64-bit value", id="65-bits"),
    pytest.param([{**BASE, "value": -1}], "OverflowError: can't convert negative int to unsigned", id="negative"),
    pytest.param([item("f", "ieee754", 48, "not a float")],
                 "ValueError: Unsupported IEEE 754 bit width: 48 (supported: 16, 32, 64, 128)", id="ieee-width"),
    pytest.param([item("f", "ieee754", 128, 1.0)],
                 "NotImplementedError: IEEE 754 f128 encoding not yet implemented", id="ieee-128"),
    pytest.param([item("f", "ieee754", 32, "1.0")], "TypeError: must be real number, not str", id="ieee-value"),
    pytest.param([item("f", "ti", 32, 1.0)], "NotImplementedError: TI f32 encoding not yet implemented", id="ti-32"),
    pytest.param([item("f", "ti", 33, 1.0)], "ValueError: Unsupported TI float bit width: 33 (supported: 32, 40)",
                 id="ti-33"),
    pytest.param([item("f", "ti", 40, "x")], "TypeError: must be real number, not str", id="ti-40-converts"),
    pytest.param([item("f", "dec", 64, 1.0)], "NotImplementedError: DEC f64 encoding not yet implemented", id="dec"),
    pytest.param([item("f", "ibm", 16, 1.0)], "ValueError: Unsupported IBM float bit width: 16 (supported: 32, 64)",
                 id="ibm-width"),
    pytest.param([item("f", "mil-std-1750a", 48, 1.0)],
                 "NotImplementedError: MIL-STD-1750A f48 encoding not yet implemented", id="mil"),
    pytest.param([item("f", "mil_std_1750a", 64, 1.0)],
                 "ValueError: Unsupported MIL-STD-1750A bit width: 64 (supported: 32, 48)", id="mil-width"),
    pytest.param([item("f", "ieee754_1985", 80, 1.0)],
                 "NotImplementedError: IEEE 754-1985 f80 encoding not yet implemented", id="1985"),
    pytest.param([item("f", "ieee_754-1985", 16, 1.0)],
                 "ValueError: Unsupported IEEE 754-1985 bit width: 16 (supported: 32, 64, 80)", id="1985-width"),
    pytest.param([item("t", "utf8", 8, "\ud800")], "UnicodeEncodeError: 'utf-8' codec can't encode character "
                 "'\\ud800' in position 0: surrogates not allowed", id="surrogate"),
    pytest.param([item("r", "binary", 8, "ab")], "TypeError: 'str' object cannot be converted to a byte sequence",
                 id="binary-str"),
    pytest.param([item("r", "binary", 8, 5)], "TypeError: 'int' object cannot be converted to 'Sequence'",
                 id="binary-int"),
    pytest.param([item("r", "binary", 8, [256])], "OverflowError: out of range integral type conversion attempted",
                 id="binary-element"),
    pytest.param([item("s", "twos_complement", 8, 128)],
                 "ValueError: Value 128 out of range for 8 bits (range: -128 to 127)", id="codec-error"),
    pytest.param([item("o", "ones_complement", 8, 128)], "ValueError: Value 128 is too large for 8 bits",
                 id="ones-upper-limit"),
    pytest.param([item("o", "ones_complement", 8, -128)],
                 "ValueError: Value -128 is too large (magnitude) for 8 bits", id="ones-lower-limit"),
    # Check order within an item and across the two walks.
    pytest.param([{**BASE, "encoding": "foo", "byte_order": "x"}], "ValueError: Unsupported encoding type: foo",
                 id="encoding-before-byte-order"),
    pytest.param([{**BASE, "value": "x", "byte_order": "x"}],
                 "TypeError: 'str' object cannot be interpreted as an integer", id="value-before-byte-order"),
    pytest.param([without(BASE, "name"), without(BASE, "bits")],
                 "KeyError: \"Recipe missing required field: 'bits'\"", id="sizing-walk-first"),
    pytest.param([without(BASE, "name", "encoding")], "KeyError: \"Recipe missing required field: 'name'\"",
                 id="name-before-encoding"),
    pytest.param([{**BASE, "offset_bits": "x", "reverse_bits": 1}],
                 "TypeError: 'str' object cannot be interpreted as an integer", id="offset-read-when-sizing"),
]


@pytest.mark.parametrize("recipe, message", FAILURES)
def test_failures_arrive_as_value_error(recipe, message):
    assert err(recipe) == message


def test_names_get_the_full_unicode_lower_case_mapping():
    # U+212A KELVIN SIGN lower-cases to the ASCII letter k.
    assert pack_parameters([item("a", "PAC\u212aED_BCD", 8, 12)]) == b"\x12"
    # U+0130 lower-cases to i plus a combining dot, which is no accepted name.
    assert err([item("a", "B\u0130G", 8, 1)]) == "ValueError: Unsupported encoding type: B\u0130G"
    assert err([item("a", "unsigned", 8, 1, "B\u0130G")]) == (
        "ValueError: Invalid byte_order 'B\u0130G': must be 'big' or 'little'")


def test_recipe_argument_errors_are_not_wrapped():
    with pytest.raises(TypeError, match="^argument 'recipe': "):
        pack_parameters("abc")
    with pytest.raises(TypeError, match="^argument 'recipe': "):
        pack_parameters({"name": "x"})


def test_huge_packets_are_memory_errors():
    with pytest.raises(MemoryError, match="Packet too large to allocate"):
        pack_parameters([item("a", "unsigned", 8, 1, offset_bits=2**63)])
    # A field that would end past bit 2**64 - 1 cannot exist either.
    with pytest.raises(MemoryError, match="Packet too large to allocate"):
        pack_parameters([item("a", "unsigned", 8, 1, offset_bits=2**64 - 4)])
    with pytest.raises(MemoryError):
        pack_parameters([item("a", "unsigned", 8, 1, offset_bits=2**64 - 8), item("b", "unsigned", 8, 1)])


@pytest.mark.parametrize("offset", [0, 3, 8, 13])
@pytest.mark.parametrize("bits", [0, 1, 7, 8, 12, 64, 65, 200])
@pytest.mark.parametrize("value", [b"", b"\xab", bytes(range(1, 30))])
def test_binary_fields_against_an_integer_model(offset, bits, value):
    n = (bits + 7) // 8
    fitted = int.from_bytes(value[-n:] if n else b"", "big") & ((1 << bits) - 1)
    size = -(-(offset + bits) // 8)
    expected = (fitted << (size * 8 - offset - bits)).to_bytes(size, "big")
    assert pack_parameters([item("r", "binary", bits, value, offset_bits=offset)]) == expected
    # Written over a field of ones, it clears the bits the value does not set.
    ones = item("o", "binary", offset + bits, b"\xff" * (n + 2))
    framed = (((1 << offset) - 1) << bits | fitted) << (size * 8 - offset - bits)
    assert pack_parameters([ones, item("r", "binary", bits, value, offset_bits=offset)]) == framed.to_bytes(size, "big")

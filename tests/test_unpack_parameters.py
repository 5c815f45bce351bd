"""Packet parsing: positions, byte order, reversal, conversions and every failure."""

import math
import struct

import pytest
from hypothesis import given, strategies as st

from bitframe import pack_parameters, unpack_parameters
from recipes import item, without


@pytest.mark.parametrize(
    "packet, offset, recipe, result",
    [
        pytest.param(b"", 0, [], {}, id="empty"),
        pytest.param(b"", 10**6, [], {}, id="empty-recipe-any-offset"),
        pytest.param(b"\xa5", 0, [item("a", "unsigned", 4), item("b", "unsigned", 4)], {"a": 10, "b": 5}, id="nibbles"),
        pytest.param(b"\xab\xcd", 0, [item("a", "unsigned", 12, offset_bits=4)], {"a": 0xBCD}, id="offset-4"),
        pytest.param(b"\xab\xcd", 0, [item("a", "unsigned", 12)], {"a": 0xABC}, id="offset-0"),
        pytest.param(bytes(range(8)), 8, [item("a", "unsigned", 8, offset_bits=16), item("b", "unsigned", 8)],
                     {"a": 3, "b": 4}, id="offset-relative-to-base"),
        pytest.param(b"\x01\x02\x03", 8, [item("a", "unsigned", 8), item("b", "unsigned", 8)],
                     {"a": 2, "b": 3}, id="running-from-base"),
        pytest.param(b"\x01\x02", 0, [item("a", "unsigned", 8), item("a", "unsigned", 8)], {"a": 2}, id="same-name"),
        pytest.param(b"\x12\x34", 0, [item("a", "unsigned", 16)], {"a": 0x1234}, id="big"),
        pytest.param(b"\x12\x34", 0, [item("a", "unsigned", 16, byte_order="LITTLE")], {"a": 0x3412}, id="little"),
        pytest.param(b"\x12", 0, [item("a", "unsigned", 8, byte_order="little")], {"a": 0x12}, id="little-8"),
        pytest.param(b"\x01", 0, [item("a", "unsigned", 8, reverse_bits=True)], {"a": 0x80}, id="reverse-8"),
        pytest.param(b"\x10", 0, [item("a", "unsigned", 4, reverse_bits=True)], {"a": 0b1000}, id="reverse-4"),
        pytest.param(b"\xff", 0, [item("a", "twos_complement", 8)], {"a": -1}, id="twos"),
        pytest.param(b"\xff\xfe", 0, [item("a", "ones_complement", 8), item("b", "onescomplement", 8)],
                     {"a": 0, "b": -1}, id="ones"),
        pytest.param(b"\x81\x80", 0, [item("a", "sign_magnitude", 8), item("b", "signmagnitude", 8)],
                     {"a": -1, "b": 0}, id="sign-magnitude"),
        pytest.param(b"\x3c\x00", 0, [item("a", "ieee754_f16", 16)], {"a": 1.0}, id="f16"),
        pytest.param(b"\x3f\x80\x00\x00", 0, [item("a", "ieee754-f32", 32)], {"a": 1.0}, id="f32"),
        pytest.param(b"\x3f\x80", 0, [item("a", "ieee754_f32", 16)], {"a": struct.unpack(">f", b"\0\0\x3f\x80")[0]}, id="f32-any-width"),
        pytest.param(b"\xbf\xf0" + bytes(6), 0, [item("a", "ieee754_f64", 64)], {"a": -1.0}, id="f64"),
        pytest.param(b"ab\x00", 0, [item("t", "utf8", 24)], {"t": "ab\x00"}, id="text-keeps-padding"),
        pytest.param(b"ab", 0, [item("t", "UTF8", 16), item("u", "Utf-8", 16, offset_bits=0)],
                     {"t": "ab", "u": "ab"}, id="text-case"),
        pytest.param(b"ba", 0, [item("t", "utf8", 16, byte_order="little")], {"t": "ab"}, id="text-little"),
        pytest.param(b"\x06\x16\x20", 4, [item("t", "utf8", 16)], {"t": "ab"}, id="text-unaligned"),
        pytest.param(b"\xe9", 0, [item("t", "latin1", 8), item("u", "iso-8859-1", 8, offset_bits=0)],
                     {"t": "\xe9", "u": "\xe9"}, id="latin1"),
        pytest.param(b"\x00", 0, [item("z", "unsigned", 0), item("a", "unsigned", 8)], {"z": 0, "a": 0}, id="zero-width"),
        pytest.param(b"\x01", 0, [item("z", "unsigned", 0, offset_bits=8)], {"z": 0}, id="zero-width-at-end"),
        pytest.param(b"\xff", 4, [item("t", "twos_complement", 0), item("o", "ones_complement", 0),
                                   item("s", "sign_magnitude", 0)], {"t": 0, "o": 0, "s": 0}, id="signed-zero-width"),
        pytest.param(b"\x01", 0, [item("a", "unsigned", 8, value=99, type="float")], {"a": 1}, id="value-ignored"),
        pytest.param(b"\x00\x01\x02\x00", 0, [item("b", "bcd", 16, offset_bits=8), item("p", "packed-bcd", 8)],
                     {"b": 12, "p": 0}, id="bcd"),
    ],
)
def test_fields(request, packet, offset, recipe, result):
    got = unpack_parameters(packet, offset, recipe)
    assert got == result
    assert list(got) == list(result)
    assert unpack_parameters(packet_bytes=packet, offset_bits=offset, recipe=tuple(recipe)) == result
    # The rows whose values pack back into the very packet, checked that way too.
    if request.node.callspec.id in BOTH_WAYS:
        assert pack_parameters([as_packing(it, result[it["name"]]) for it in recipe]) == packet


BOTH_WAYS = {"nibbles", "big", "little", "little-8", "reverse-8", "reverse-4", "twos", "f16", "f32", "f64",
             "text-keeps-padding", "text-little", "latin1", "zero-width", "bcd"}


def as_packing(it, value):
    """The item as the builder names its encoding, with the value to pack."""
    encoding = it["encoding"].lower().replace("-", "_")
    if encoding.startswith("ieee754_f"):
        encoding = "ieee754"
    encoding = {"latin1": "iso_8859_1"}.get(encoding, encoding)
    return {**it, "encoding": encoding, "value": value}


def test_f16_nan_and_f32_signalling_nan_come_back_as_floats():
    got = unpack_parameters(b"\x7e\x00\x7f\x80\x00\x01", 0, [item("h", "ieee754_f16", 16), item("s", "ieee754_f32", 32)])
    assert math.isnan(got["h"]) and math.isnan(got["s"])


def test_wide_fields_use_their_first_eight_field_bytes():
    packet = bytes(range(1, 11))
    # 72 bits: the field bytes are 01..09, the value their first eight.
    assert unpack_parameters(packet, 0, [item("a", "unsigned", 72)]) == {"a": 0x0102030405060708}
    # 76 bits right-aligned in 10 field bytes: 0x0010203040506070 ...
    assert unpack_parameters(packet, 0, [item("a", "unsigned", 76)]) == {"a": 0x0010203040506070}
    assert unpack_parameters(packet, 0, [item("a", "unsigned", 72, byte_order="little")]) == {"a": 0x0908070605040302}


def test_name_key_reuses_exact_str_and_copies_subclasses():
    class S(str):
        pass

    name = "".join(["temp", "erature"])
    got = unpack_parameters(b"\x01\x02", 0, [item(name, "unsigned", 8), item(S("sub"), "unsigned", 8)])
    keys = list(got)
    assert keys[0] is name
    assert type(keys[1]) is str and keys[1] == "sub"


def err(packet, recipe, offset=0):
    with pytest.raises(ValueError) as info:
        unpack_parameters(packet, offset, recipe)
    assert type(info.value) is ValueError
    return str(info.value)


BASE = item("x", "unsigned", 8)

FAILURES = [
    pytest.param(b"\x00", [5], "TypeError: 'int' object cannot be cast as 'dict'", id="not-a-dict"),
    pytest.param(b"\x00", [without(BASE, "bits")], "KeyError: \"Recipe missing required field: 'bits'\"", id="no-bits"),
    pytest.param(b"\x00", [without(BASE, "encoding", "bits")],
                 "KeyError: \"Recipe missing required field: 'encoding'\"", id="encoding-before-bits"),
    pytest.param(b"\x00", [without(BASE, "reverse_bits")],
                 "KeyError: \"Recipe missing required field: 'reverse_bits'\"", id="no-reverse-bits"),
    pytest.param(b"\x00", [{**BASE, "reverse_bits": 1}], "TypeError: 'int' object cannot be converted to 'bool'",
                 id="reverse-1"),
    pytest.param(b"\x00", [{**BASE, "offset_bits": None}],
                 "TypeError: 'NoneType' object cannot be interpreted as an integer", id="offset-none"),
    pytest.param(b"\x00", [{**BASE, "byte_order": "network"}],
                 "ValueError: Invalid byte_order 'network': must be 'big' or 'little'", id="byte-order"),
    pytest.param(b"\x00", [{**BASE, "encoding": "utf_8"}], "ValueError: Unsupported encoding type: utf_8", id="utf_8"),
    pytest.param(b"\x00", [{**BASE, "encoding": "ascii"}], "ValueError: Unsupported encoding type: ascii", id="ascii"),
    pytest.param(b"\x00", [{**BASE, "encoding": "binary"}], "ValueError: Unsupported encoding type: binary",
                 id="binary-is-builder-only"),
    pytest.param(b"\x00", [{**BASE, "encoding": "x", "byte_order": "y"}],
                 "ValueError: Invalid byte_order 'y': must be 'big' or 'little'", id="byte-order-before-encoding"),
    pytest.param(b"\x00" * 16, [item("f", "ieee754_f128", 128)],
                 "ValueError: IEEE 754 f128 requires special handling for >64 bits (not yet implemented in "
                 "process_recipe)", id="f128"),
    pytest.param(b"\x00" * 16, [item("f", "ieee754-f128", 64)],
                 "ValueError: Unsupported IEEE 754 f128 bit width: 64 (supported: 128)", id="f128-64"),
    pytest.param(b"\x00" * 8, [item("f", "ti_f40", 40)], "NotImplementedError: TI f40 format not yet implemented",
                 id="ti-f40"),
    pytest.param(b"\x00" * 8, [item("f", "ti-f32", 32)], "NotImplementedError: TI f32 format not yet implemented",
                 id="ti-f32"),
    pytest.param(b"\x00" * 8, [item("f", "dec_f32", 32)], "NotImplementedError: DEC f32 format not yet implemented",
                 id="dec-f32"),
    pytest.param(b"\x00" * 8, [item("f", "ieee754_1985_f32", 32)],
                 "NotImplementedError: IEEE 754-1985 f32 format not yet implemented", id="1985-f32"),
    pytest.param(b"\x00" * 8, [item("f", "mil-std-1750a-f48", 48)],
                 "NotImplementedError: MIL-STD-1750A f48 format not yet implemented", id="mil-f48"),
    pytest.param(b"\x00" * 8, [item("f", "ibm-f64", 64)], "NotImplementedError: IBM f64 format not yet implemented",
                 id="ibm-f64"),
    pytest.param(b"\x1a", [item("b", "packed_bcd", 8)], "ValueError: Invalid BCD digit: 10 (must be 0-9)",
                 id="decoder-error"),
    pytest.param(b"\x00\x01", [BASE, without(BASE, "name")], "KeyError: \"Recipe missing required field: 'name'\"",
                 id="second-item"),
]


@pytest.mark.parametrize("packet, recipe, message", FAILURES)
def test_failures_arrive_as_value_error(packet, recipe, message):
    assert err(packet, recipe) == message


@pytest.mark.parametrize(
    "packet, offset, recipe, message",
    [
        pytest.param(b"\x00", 0, [item("a", "unsigned", 16)], "range end index 2 out of range for slice of length 1",
                     id="end"),
        pytest.param(b"\x00", 0, [item("a", "unsigned", 8, offset_bits=16)],
                     "range start index 2 out of range for slice of length 1", id="start"),
        pytest.param(b"\x00", 16, [item("a", "unsigned", 0)], "range start index 2 out of range for slice of length 1",
                     id="zero-width-past-end"),
        # The range check comes before the byte order and the encoding.
        pytest.param(b"\x00", 0, [item("a", "nonsense", 16, byte_order="sideways")],
                     "range end index 2 out of range for slice of length 1", id="before-other-checks"),
        # Positions past 2**64 are exact, not wrapped around.
        pytest.param(b"\x00" * 4, 2**64 - 8, [item("a", "unsigned", 8, offset_bits=16)],
                     f"range start index {(2**64 + 8) // 8} out of range for slice of length 4", id="no-wrap"),
        pytest.param(b"\x00" * 4, 2**64 - 1, [item("a", "unsigned", 8)],
                     f"range start index {(2**64 - 1) // 8} out of range for slice of length 4", id="huge-base"),
    ],
)
def test_a_field_beyond_the_packet_is_a_plain_value_error(packet, offset, recipe, message):
    with pytest.raises(ValueError) as info:
        unpack_parameters(packet, offset, recipe)
    assert str(info.value) == message


def test_argument_errors_are_not_wrapped():
    with pytest.raises(TypeError, match="^argument 'packet_bytes': "):
        unpack_parameters(bytearray(b"\x00"), 0, [])
    with pytest.raises(OverflowError):
        unpack_parameters(b"", -1, [])
    with pytest.raises(TypeError, match="^argument 'recipe': "):
        unpack_parameters(b"", 0, "recipe")


@pytest.mark.parametrize("offset", [0, 3, 8, 13])
@pytest.mark.parametrize("bits", [4, 8, 12, 64, 2056])
@pytest.mark.parametrize("byte_order", ["big", "little"])
@pytest.mark.parametrize("fill", [0x41, 0xE9])
def test_latin1_fields_anywhere(offset, bits, byte_order, fill):
    packet = bytes([fill]) * (offset // 8 + bits // 8 + 3)
    value = int.from_bytes(packet, "big") >> (len(packet) * 8 - offset - bits) & ((1 << bits) - 1)
    field = value.to_bytes((bits + 7) // 8, "big")
    field = field[::-1] if byte_order == "little" else field
    text = unpack_parameters(packet, 0, [item("t", "latin1", bits, byte_order=byte_order, offset_bits=offset)])["t"]
    assert text == field.decode("latin-1")
    # A str keeps the narrowest kind its characters allow.
    assert text.isascii() == field.isascii()


PYTHON_CODECS = {"latin1": "latin-1", "us_ascii": "ascii", "utf8": "utf-8", "utf16be": "utf-16-be",
                 "utf32le": "utf-32-le"}


@given(data=st.binary(max_size=300), lead=st.integers(0, 23), cut=st.integers(0, 7),
       encoding=st.sampled_from(sorted(PYTHON_CODECS)), byte_order=st.sampled_from(["big", "little"]),
       ascii_only=st.booleans())
def test_text_fields_at_any_bit_offset(data, lead, cut, encoding, byte_order, ascii_only):
    # Any content at any position and width: the field bytes are the field's
    # bits right-aligned in whole bytes, taken here with integer arithmetic.
    if ascii_only:
        data = bytes(b & 0x7F for b in data)
    bits = max(0, 8 * len(data) - cut)
    total = (lead + bits + 7) // 8 + 1
    field_value = int.from_bytes(data, "big") & ((1 << bits) - 1)
    packet = (field_value << (8 * total - lead - bits)).to_bytes(total, "big")
    field = field_value.to_bytes((bits + 7) // 8, "big")
    if byte_order == "little":
        field = field[::-1]
    recipe = [item("t", encoding, bits, byte_order=byte_order, offset_bits=lead)]
    try:
        expected = field.decode(PYTHON_CODECS[encoding])
    except UnicodeDecodeError:
        with pytest.raises(ValueError):
            unpack_parameters(packet, 0, recipe)
    else:
        got = unpack_parameters(packet, 0, recipe)["t"]
        assert got == expected
        # A str holds the narrowest kind its characters allow.
        assert got.isascii() == expected.isascii()


@pytest.mark.parametrize("offset", [3, 13])
@pytest.mark.parametrize("size", [40, 300])
@pytest.mark.parametrize("encoding, data", [
    pytest.param("latin1", bytes(i * 37 % 256 for i in range(300)), id="latin1-ramp"),
    pytest.param("us_ascii", bytes(i * 37 % 128 for i in range(300)), id="ascii-ramp"),
])
def test_long_text_fields_of_varied_bytes_at_odd_offsets(offset, size, encoding, data):
    # Long fields are shifted many bytes at a time: every byte must get its
    # neighbour's bits and nothing else, which a field of one repeated byte
    # cannot show.
    data = data[:size]
    bits = 8 * size
    total = (offset + bits + 7) // 8 + 1
    packet = (int.from_bytes(data, "big") << (8 * total - offset - bits)).to_bytes(total, "big")
    text = unpack_parameters(packet, 0, [item("t", encoding, bits, offset_bits=offset)])["t"]
    assert text == data.decode("latin-1")


def shifted_field(data, lead):
    """A packet holding the bytes `data` from bit `lead` on, zero bits around them."""
    bits = 8 * len(data)
    total = (lead + bits + 7) // 8 + 1
    return (int.from_bytes(data, "big") << (8 * total - lead - bits)).to_bytes(total, "big")


@pytest.mark.parametrize("encoding, good, bad", [
    pytest.param("utf8", "smørrebrød à côté ", b"\xc3\xa9" * 900 + b"\xff", id="utf8"),
    pytest.param("utf16be", "Grüße ☃ ", "é".encode("utf-16-be") * 900 + b"\xdc\x00", id="utf16be"),
    pytest.param("utf32le", "Köln 𝄞 ", "é".encode("utf-32-le") * 900 + b"\x00\xd8\x00\x00", id="utf32le"),
])
def test_long_unaligned_text_after_a_failed_one(encoding, good, bad):
    # Long unaligned fields are taken out into a buffer that later reads of
    # the same thread use again: after a refused field, fields shorter and
    # longer than it read exactly their own bytes, and the refusal is the one
    # that the same bytes give on a byte boundary.
    def read(data, lead):
        return unpack_parameters(shifted_field(data, lead), 0, [item("t", encoding, 8 * len(data), offset_bits=lead)])

    with pytest.raises(ValueError) as aligned:
        read(bad, 8)
    with pytest.raises(ValueError) as unaligned:
        read(bad, 3)
    assert str(unaligned.value) == str(aligned.value)
    codec = PYTHON_CODECS[encoding]
    for text in (good * 40, good * 400):
        assert read(text.encode(codec), 5) == {"t": text}


@pytest.mark.parametrize("encoding, codec", [("latin1", "latin-1"), ("utf8", "utf-8"), ("us_ascii", "ascii"),
                                             ("windows_1252", "cp1252")])
@pytest.mark.parametrize("at", [0, 63, 64, 65, 64 + 16383, 64 + 16384, -1])
@pytest.mark.parametrize("cut", [0, 3])
@pytest.mark.parametrize("byte_order", ["big", "little"])
def test_one_byte_above_ascii_anywhere_in_a_long_field(encoding, codec, at, cut, byte_order):
    # A long field is looked at for bytes above 0x7F piece by piece (the
    # first 64 bytes, then 16 KiB at a time): one in any piece, at either
    # edge of one or at the very end, must be seen.
    data = bytearray(b"k" * (64 + 16384 + 200))
    data[at] = 0xE9
    bits = 8 * len(data) - cut
    lead = 3
    total = (lead + bits + 7) // 8 + 1
    value = int.from_bytes(data, "big") & ((1 << bits) - 1)
    packet = (value << (8 * total - lead - bits)).to_bytes(total, "big")
    field = value.to_bytes(len(data), "big")
    field = field[::-1] if byte_order == "little" else field
    recipe = [item("t", encoding, bits, byte_order=byte_order, offset_bits=lead)]
    try:
        expected = field.decode(codec)
    except UnicodeDecodeError:
        with pytest.raises(ValueError):
            unpack_parameters(packet, 0, recipe)
    else:
        got = unpack_parameters(packet, 0, recipe)["t"]
        assert got == expected
        assert got.isascii() == expected.isascii()

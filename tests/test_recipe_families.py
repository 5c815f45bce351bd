"""One recipe per encoding family, packed and unpacked by the two engines."""

import math
import struct

import pytest

from bitframe import pack_parameters, unpack_parameters
from recipes import item

ROUND_TRIPS = [
    # (pack encoding, unpack encoding, bits, value, expected bytes or None)
    pytest.param("unsigned", "unsigned", 11, 0x5A5, None, id="unsigned"),
    pytest.param("twos-complement", "twos_complement", 12, -1000, None, id="twos"),
    pytest.param("ones_complement", "onescomplement", 9, -200, None, id="ones"),
    pytest.param("signmagnitude", "sign_magnitude", 10, -511, None, id="sign-magnitude"),
    pytest.param("bcd", "bcd", 24, 123, b"\x01\x02\x03", id="bcd"),
    pytest.param("bcdsigned", "bcd-signed", 24, -123, b"\xf1\xf2\xd3", id="bcd-signed"),
    pytest.param("packedbcd", "packed_bcd", 16, 1234, b"\x12\x34", id="packed-bcd"),
    pytest.param("packed-bcd-signed", "packed_bcd_signed", 16, -123, b"\x12\x3d", id="packed-bcd-signed"),
    pytest.param("ieee754", "ieee754_f16", 16, 1.5, b"\x3e\x00", id="f16"),
    pytest.param("ieee754", "ieee754_f32", 32, 0.1, struct.pack(">f", 0.1), id="f32"),
    pytest.param("ieee754", "ieee754_f64", 64, -2.5e-300, struct.pack(">d", -2.5e-300), id="f64"),
    pytest.param("utf-8", "utf8", 56, "h\u00e9\u20ac!", "h\u00e9\u20ac!".encode(), id="utf8"),
    pytest.param("utf16", "utf-16", 48, "ab", b"\xfe\xff\x00a\x00b", id="utf16"),
    pytest.param("utf_16_le", "utf16le", 32, "\U0001f600", "\U0001f600".encode("utf-16-le"), id="utf16le"),
    pytest.param("utf16be", "utf-16be", 32, "ab", b"\x00a\x00b", id="utf16be"),
    pytest.param("utf32", "utf32", 64, "a", b"\x00\x00\xfe\xff\x00\x00\x00a", id="utf32"),
    pytest.param("utf-32le", "utf32le", 32, "\U0001f600", "\U0001f600".encode("utf-32-le"), id="utf32le"),
    pytest.param("utf_32_be", "utf-32be", 32, "z", b"\x00\x00\x00z", id="utf32be"),
    pytest.param("usascii", "us-ascii", 24, "abc", b"abc", id="us-ascii"),
    pytest.param("iso8859-1", "latin1", 16, "\u00e9\u00ff", b"\xe9\xff", id="iso-8859-1"),
    pytest.param("windows1252", "windows-1252", 16, "\u20ac\u0178", b"\x80\x9f", id="windows-1252"),
]


@pytest.mark.parametrize("pack_as, unpack_as, bits, value, expected", ROUND_TRIPS)
def test_family_round_trip(pack_as, unpack_as, bits, value, expected):
    packet = pack_parameters([item("v", pack_as, bits, value)])
    if expected is not None:
        assert packet == expected
    got = unpack_parameters(packet, 0, [item("v", unpack_as, bits)])["v"]
    if isinstance(value, float) and bits < 64:
        assert got == struct.unpack(">e" if bits == 16 else ">f", struct.pack(">e" if bits == 16 else ">f", value))[0]
    else:
        assert got == value
    # The same field at an odd bit offset, with the bits around it set.
    framed = pack_parameters([item("pre", "unsigned", 5, 31), item("v", pack_as, bits, value),
                              item("post", "unsigned", 3, 7)])
    back = unpack_parameters(framed, 0, [item("pre", "unsigned", 5), item("v", unpack_as, bits),
                                         item("post", "unsigned", 3)])
    assert (back["pre"], back["post"]) == (31, 7)
    assert back["v"] == got or (isinstance(got, float) and math.isnan(got) and math.isnan(back["v"]))


def test_binary16_rounds_twice_in_the_builder():
    # 1 + 2**-11 + 2**-40 first rounds to binary32, leaving an exact tie that goes to even.
    assert pack_parameters([item("h", "ieee754", 16, 1 + 2**-11 + 2**-40)]) == b"\x3c\x00"


@pytest.mark.parametrize(
    "encoding, bits, value, message",
    [
        pytest.param("bcd", 8, -1, "ValueError: Cannot encode negative value in unsigned BCD", id="bcd-negative"),
        pytest.param("packed_bcd", 8, 100, "ValueError: Value 100 has too many digits for 2 BCD digits", id="digits"),
        pytest.param("us_ascii", 8, "\u00e9", "ValueError: Character '\u00e9' (U+00E9) is not valid US-ASCII",
                     id="ascii"),
        pytest.param("windows-1252", 8, "\u0100", "ValueError: Failed to encode to Windows-1252", id="cp1252"),
        pytest.param("bcd", 72, 1, "ValueError: Cannot encode 72 bits from a 64-bit value", id="bcd-wide"),
    ],
)
def test_codec_errors_inside_pack(encoding, bits, value, message):
    with pytest.raises(ValueError) as info:
        pack_parameters([item("v", encoding, bits, value)])
    assert str(info.value) == message


@pytest.mark.parametrize(
    "encoding, packet, message",
    [
        pytest.param("utf8", b"\xff", "ValueError: Invalid UTF-8 bytes: invalid utf-8 sequence of 1 bytes from index 0",
                     id="utf8"),
        pytest.param("utf-16", b"\xd8\x00", "ValueError: Invalid UTF-16 sequence: invalid utf-16: lone surrogate found",
                     id="utf16"),
        pytest.param("us-ascii", b"\x80", "ValueError: Invalid US-ASCII byte: 0x80 (must be <= 0x7F)", id="ascii"),
        pytest.param("bcd-signed", b"\xe3", "ValueError: Invalid zoned decimal signed byte: 0xE3 (expected 0x30-0x39, "
                     "0xC0-0xC9, 0xD0-0xD9, or 0xF0-0xF9)", id="zoned"),
    ],
)
def test_codec_errors_inside_unpack(encoding, packet, message):
    with pytest.raises(ValueError) as info:
        unpack_parameters(packet, 0, [item("v", encoding, 8 * len(packet))])
    assert str(info.value) == message

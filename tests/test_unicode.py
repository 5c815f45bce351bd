"""UTF-8, UTF-16 and UTF-32: encoders, decoders, byte order marks and errors.

Python's own codecs are the oracle wherever they agree with bitframe; where they
do not (the plain utf16/utf32 forms always write a big-endian mark and read
big-endian without one), the tables pin the behaviour.
"""

import struct

import pytest
from hypothesis import example, given, strategies as st

from bitframe import (
    decode_iso_8859_1,
    decode_us_ascii,
    decode_utf8,
    decode_utf16,
    decode_utf16be,
    decode_utf16le,
    decode_utf32,
    decode_utf32be,
    decode_utf32le,
    decode_windows_1252,
    encode_utf8,
    encode_utf16,
    encode_utf16be,
    encode_utf16le,
    encode_utf32,
    encode_utf32be,
    encode_utf32le,
)

H = bytes.fromhex
GRIN = "\U0001f600"

# (encoder, decoder, Python codec, mark that the encoder writes first)
PAIRS = [
    pytest.param(encode_utf8, decode_utf8, "utf-8", b"", id="utf8"),
    pytest.param(encode_utf16, decode_utf16, "utf-16-be", H("FEFF"), id="utf16"),
    pytest.param(encode_utf16be, decode_utf16be, "utf-16-be", b"", id="utf16be"),
    pytest.param(encode_utf16le, decode_utf16le, "utf-16-le", b"", id="utf16le"),
    pytest.param(encode_utf32, decode_utf32, "utf-32-be", H("0000FEFF"), id="utf32"),
    pytest.param(encode_utf32be, decode_utf32be, "utf-32-be", b"", id="utf32be"),
    pytest.param(encode_utf32le, decode_utf32le, "utf-32-le", b"", id="utf32le"),
]

ENCODED = [
    pytest.param(encode_utf8, "", "", id="utf8-empty"),
    pytest.param(encode_utf16, "", "FEFF", id="utf16-empty-has-mark"),
    pytest.param(encode_utf16be, "", "", id="utf16be-empty"),
    pytest.param(encode_utf32, "", "0000FEFF", id="utf32-empty-has-mark"),
    pytest.param(encode_utf32le, "", "", id="utf32le-empty"),
    pytest.param(encode_utf16, "A", "FEFF 0041", id="utf16-A"),
    pytest.param(encode_utf32, "A", "0000FEFF 00000041", id="utf32-A"),
    pytest.param(encode_utf8, GRIN, "F09F9880", id="utf8-astral"),
    pytest.param(encode_utf16be, GRIN, "D83D DE00", id="utf16be-astral"),
    pytest.param(encode_utf16le, GRIN, "3DD8 00DE", id="utf16le-astral"),
    pytest.param(encode_utf32be, GRIN, "0001F600", id="utf32be-astral"),
    pytest.param(encode_utf32le, GRIN, "00F60100", id="utf32le-astral"),
    pytest.param(encode_utf16, "\U0010ffff", "FEFF DBFF DFFF", id="utf16-last-scalar"),
    # A text that begins with U+FEFF keeps it behind the encoder's own mark.
    pytest.param(encode_utf16, "\ufeff", "FEFF FEFF", id="utf16-text-starts-with-mark"),
    pytest.param(encode_utf8, "\ufeffA", "EFBBBF41", id="utf8-writes-no-mark"),
    pytest.param(encode_utf16le, "\x00", "0000", id="utf16le-nul"),
]


@pytest.mark.parametrize("fn, text, expected", ENCODED)
def test_encode(fn, text, expected):
    assert fn(text) == H(expected)


DECODED = [
    pytest.param(decode_utf8, "", "", id="utf8-empty"),
    pytest.param(decode_utf8, "EFBBBF41", "\ufeffA", id="utf8-mark-is-a-character"),
    pytest.param(decode_utf8, "610062", "a\x00b", id="utf8-embedded-nul"),
    pytest.param(decode_utf16, "FEFF", "", id="utf16-be-mark-only"),
    pytest.param(decode_utf16, "FFFE", "", id="utf16-le-mark-only"),
    pytest.param(decode_utf16, "0041", "A", id="utf16-no-mark-is-big-endian"),
    pytest.param(decode_utf16, "4100", "\u4100", id="utf16-le-text-without-mark"),
    pytest.param(decode_utf16, "FFFE 4100", "A", id="utf16-le-mark"),
    pytest.param(decode_utf16, "FEFF FEFF", "\ufeff", id="utf16-second-mark-kept"),
    pytest.param(decode_utf16, "FFFE 3DD8 00DE", GRIN, id="utf16-le-mark-astral"),
    pytest.param(decode_utf16be, "", "", id="utf16be-empty"),
    pytest.param(decode_utf16be, "FEFF 0041", "\ufeffA", id="utf16be-keeps-mark"),
    pytest.param(decode_utf16be, "FFFE", "\ufffe", id="utf16be-reversed-mark"),
    pytest.param(decode_utf16le, "3DD8 00DE", GRIN, id="utf16le-astral"),
    pytest.param(decode_utf32, "0000FEFF", "", id="utf32-be-mark-only"),
    pytest.param(decode_utf32, "FFFE0000", "", id="utf32-le-mark-only"),
    pytest.param(decode_utf32, "FFFE0000 41000000", "A", id="utf32-le-mark"),
    pytest.param(decode_utf32, "00000041", "A", id="utf32-no-mark-is-big-endian"),
    pytest.param(decode_utf32, "0000FEFF 0000FEFF", "\ufeff", id="utf32-second-mark-kept"),
    pytest.param(decode_utf32be, "", "", id="utf32be-empty"),
    pytest.param(decode_utf32be, "0000FEFF", "\ufeff", id="utf32be-keeps-mark"),
    pytest.param(decode_utf32be, "0010FFFF", "\U0010ffff", id="utf32be-last-scalar"),
    pytest.param(decode_utf32le, "FFD70000 00E00000", "\ud7ff\ue000", id="utf32le-around-surrogates"),
]


@pytest.mark.parametrize("fn, data, expected", DECODED)
def test_decode(fn, data, expected):
    assert fn(H(data)) == expected


UTF16_LENGTH = "UTF-16 requires an even number of bytes"
UTF16_PLAIN_LENGTH = "UTF-16 requires an even number of bytes with at least 2 bytes"
UTF16_LONE = "Invalid UTF-16 sequence: invalid utf-16: lone surrogate found"
UTF32_LENGTH = "UTF-32 requires a multiple of 4 bytes"
UTF32_PLAIN_LENGTH = "UTF-32 requires a multiple of 4 bytes with at least 4 bytes"


def utf8_invalid(length, index):
    return f"Invalid UTF-8 bytes: invalid utf-8 sequence of {length} bytes from index {index}"


def utf8_incomplete(index):
    return f"Invalid UTF-8 bytes: incomplete utf-8 byte sequence from index {index}"


REFUSED = [
    pytest.param(decode_utf8, "FF", utf8_invalid(1, 0), id="utf8-not-a-lead"),
    pytest.param(decode_utf8, "6162E282", utf8_incomplete(2), id="utf8-incomplete"),
    pytest.param(decode_utf8, "EDA080", utf8_invalid(1, 0), id="utf8-surrogate"),
    pytest.param(decode_utf8, "C080", utf8_invalid(1, 0), id="utf8-overlong"),
    pytest.param(decode_utf8, "E080", utf8_invalid(1, 0), id="utf8-bad-second-at-end"),
    pytest.param(decode_utf8, "F4908080", utf8_invalid(1, 0), id="utf8-above-10ffff"),
    pytest.param(decode_utf8, "E228A1", utf8_invalid(1, 0), id="utf8-bad-second"),
    pytest.param(decode_utf8, "E28228", utf8_invalid(2, 0), id="utf8-bad-third"),
    pytest.param(decode_utf8, "F09F9841", utf8_invalid(3, 0), id="utf8-bad-fourth"),
    pytest.param(decode_utf8, "4180", utf8_invalid(1, 1), id="utf8-stray-continuation"),
    # The error after a long ASCII run, and after a valid multi-byte character.
    pytest.param(decode_utf8, "41" * 40 + "C3A9" + "F0", utf8_incomplete(42), id="utf8-index-after-run"),
    pytest.param(decode_utf16, "", UTF16_PLAIN_LENGTH, id="utf16-empty"),
    pytest.param(decode_utf16, "00", UTF16_PLAIN_LENGTH, id="utf16-one-byte"),
    pytest.param(decode_utf16, "FEFF00", UTF16_PLAIN_LENGTH, id="utf16-odd-with-mark"),
    pytest.param(decode_utf16, "FEFF DC00", UTF16_LONE, id="utf16-lone-after-mark"),
    pytest.param(decode_utf16be, "00", UTF16_LENGTH, id="utf16be-odd"),
    pytest.param(decode_utf16be, "D800", UTF16_LONE, id="utf16be-high-at-end"),
    pytest.param(decode_utf16le, "00D8", UTF16_LONE, id="utf16le-high-at-end"),
    pytest.param(decode_utf16le, "00DC 00D8", UTF16_LONE, id="utf16le-low-before-high"),
    pytest.param(decode_utf16le, "00D8 4100", UTF16_LONE, id="utf16le-high-then-letter"),
    pytest.param(decode_utf16le, "00D8 00D8 00DC", UTF16_LONE, id="utf16le-high-then-high"),
    pytest.param(decode_utf16be, "DC00 DC00", UTF16_LONE, id="utf16be-low-then-low"),
    pytest.param(decode_utf16le, "FFDB 00DC 00DC", UTF16_LONE, id="utf16le-pair-then-low"),
    pytest.param(decode_utf32, "", UTF32_PLAIN_LENGTH, id="utf32-empty"),
    pytest.param(decode_utf32, "0000", UTF32_PLAIN_LENGTH, id="utf32-two-bytes"),
    pytest.param(decode_utf32, "41000000", "Invalid UTF-32 codepoint: 0x41000000", id="utf32-le-text-read-be"),
    pytest.param(decode_utf32be, "000000", UTF32_LENGTH, id="utf32be-three-bytes"),
    pytest.param(decode_utf32be, "00000041 0000", UTF32_LENGTH, id="utf32be-six-bytes"),
    pytest.param(decode_utf32be, "00110000", "Invalid UTF-32 codepoint: 0x00110000", id="utf32be-above-10ffff"),
    pytest.param(decode_utf32be, "FFFE0000", "Invalid UTF-32 codepoint: 0xFFFE0000", id="utf32be-reversed-mark"),
    pytest.param(decode_utf32le, "00D80000", "Invalid UTF-32 codepoint: 0x0000D800", id="utf32le-surrogate"),
    pytest.param(decode_utf32le, "FFFFFFFF", "Invalid UTF-32 codepoint: 0xFFFFFFFF", id="utf32le-all-ones"),
    # Faults far into the input, after units that need no check.
    pytest.param(decode_utf16be, "0041" * 70 + "DC00 0041", UTF16_LONE, id="utf16be-late-lone-low"),
    pytest.param(decode_utf16le, "AC20" * 70 + "00D8", UTF16_LONE, id="utf16le-late-lone-high-in-wide-text"),
    pytest.param(decode_utf32le, "41000000" * 70 + "00D80000", "Invalid UTF-32 codepoint: 0x0000D800", id="utf32le-late-surrogate"),
    pytest.param(decode_utf32le, "00F60100" * 70 + "00001100", "Invalid UTF-32 codepoint: 0x00110000", id="utf32le-late-too-big"),
    # The first bad unit is named, not a later one.
    pytest.param(
        decode_utf32le, "41000000 FFDF0000 00001100", "Invalid UTF-32 codepoint: 0x0000DFFF", id="utf32le-first-bad-unit"
    ),
]


@pytest.mark.parametrize("fn, data, message", REFUSED)
def test_decode_refusals(fn, data, message):
    with pytest.raises(ValueError) as info:
        fn(H(data))
    assert type(info.value) is ValueError
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Properties against Python's codecs

# Texts with long ASCII runs between other characters, so that the word-at-a-time
# paths start and stop at every offset.
texts = st.lists(
    st.one_of(
        st.text(st.characters(max_codepoint=0x7F), min_size=1, max_size=40),
        st.text(st.characters(max_codepoint=0xFF), min_size=1, max_size=12),
        st.text(st.characters(codec="utf-8"), min_size=1, max_size=8),
    ),
    max_size=8,
).map("".join)


@pytest.mark.parametrize("encode, decode, codec, mark", PAIRS)
@given(text=texts)
@example(text="\ufeff" + GRIN)
@example(text="\x00\x7f\x80\xff\u0100\ud7ff\ue000\uffff\U00010000\U0010ffff")
@example(text=GRIN * 9 + "a" + "\U00010000\U0010ffff" * 3)
def test_round_trip_and_oracle(encode, decode, codec, mark, text):
    data = encode(text)
    assert data == mark + text.encode(codec)
    assert decode(data) == text


# UTF-8 that is mostly well-formed with faults dropped in: stray bytes, cut-off
# sequences, and bytes that are right for one lead and wrong for another.
utf8_pieces = st.one_of(
    st.characters(codec="utf-8").map(str.encode),
    st.characters(min_codepoint=0x80, codec="utf-8").map(lambda c: c.encode()[:-1]),
    st.binary(min_size=1, max_size=2),
    st.sampled_from([b"\xe0\x9f", b"\xed\xa0", b"\xf0\x8f", b"\xf4\x90", b"\xc1\xbf", b"\xf5", b"a" * 17]),
)


@given(st.lists(utf8_pieces, max_size=12).map(b"".join))
def test_utf8_faults_match_the_interpreter(data):
    # The interpreter's strict decoder reports the same maximal subpart:
    # `start` is the index, `end - start` the error length.
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.reason == "unexpected end of data":
            message = utf8_incomplete(error.start)
        else:
            message = utf8_invalid(error.end - error.start, error.start)
        with pytest.raises(ValueError, match=f"^{message}$"):
            decode_utf8(data)
    else:
        assert decode_utf8(data) == expected


def after_letters(units):
    # Often behind a long run of one letter (A, or the euro sign, above
    # U+00FF), so that the interesting units fall anywhere in a long input,
    # not only at its start.
    run = st.tuples(st.sampled_from([0x41, 0x20AC]), st.integers(0, 150))
    return st.tuples(run, units).map(lambda t: [t[0][0]] * t[0][1] + t[1])


# 16-bit units with plenty of surrogates, in either order.
utf16_units = after_letters(
    st.lists(st.one_of(st.integers(0, 0xFFFF), st.integers(0xD800, 0xDFFF), st.just(0xD83D), st.just(0xDE00)), max_size=24)
)


@pytest.mark.parametrize("decode, codec, fmt", [
    pytest.param(decode_utf16be, "utf-16-be", ">", id="be"),
    pytest.param(decode_utf16le, "utf-16-le", "<", id="le"),
])
@given(units=utf16_units, tail=st.binary(max_size=1))
def test_utf16_decoder_matches_the_interpreter(decode, codec, fmt, units, tail):
    data = struct.pack(f"{fmt}{len(units)}H", *units) + tail
    try:
        expected = data.decode(codec)
    except UnicodeDecodeError:
        with pytest.raises(ValueError) as info:
            decode(data)
        assert str(info.value) == (UTF16_LENGTH if tail else UTF16_LONE)
    else:
        assert decode(data) == expected


utf32_units = after_letters(
    st.lists(
        st.one_of(
            st.integers(0, 0x10FFFF),
            st.integers(0, 0xFFFF),
            st.integers(0xD800, 0xDFFF),
            st.integers(0x110000, 0xFFFFFFFF),
        ),
        max_size=12,
    )
)


@pytest.mark.parametrize("decode, codec, fmt", [
    pytest.param(decode_utf32be, "utf-32-be", ">", id="be"),
    pytest.param(decode_utf32le, "utf-32-le", "<", id="le"),
])
@given(units=utf32_units)
def test_utf32_decoder_matches_the_interpreter(decode, codec, fmt, units):
    data = struct.pack(f"{fmt}{len(units)}I", *units)
    try:
        expected = data.decode(codec)
    except UnicodeDecodeError as error:
        bad = units[error.start // 4]
        with pytest.raises(ValueError, match=f"^Invalid UTF-32 codepoint: 0x{bad:08X}$"):
            decode(data)
    else:
        assert decode(data) == expected


# ---------------------------------------------------------------------------
# Arguments

def test_subclasses_give_their_own_value():
    class Text(str):
        def __str__(self):
            return "other"

    class Data(bytes):
        pass

    assert encode_utf16le(Text("é€" + GRIN)) == "é€\U0001f600".encode("utf-16-le")
    assert decode_utf32be(Data(H("0001F600"))) == GRIN


# Long ASCII text takes a one-pass copy, which gives up at the first byte above
# 0x7F wherever it lies (before, at and after each 64-byte block's edges).
@pytest.mark.parametrize("decode, codec", [
    (decode_utf8, "utf-8"), (decode_us_ascii, "ascii"), (decode_iso_8859_1, "latin-1"),
    (decode_windows_1252, "cp1252"),
])
@pytest.mark.parametrize("size", [255, 300])
@pytest.mark.parametrize("at", [None, 0, 63, 64, 191, -1])
def test_long_ascii_text(decode, codec, size, at):
    data = bytearray(b"0123456789abcdef" * 63)[:size]
    if at is not None:
        data[at] = 0xE9
    data = bytes(data)
    try:
        expected = data.decode(codec)
    except UnicodeDecodeError:
        with pytest.raises(ValueError, match="0xE9|index"):
            decode(data)
    else:
        result = decode(data)
        assert result == expected
        assert result.isascii() == data.isascii()  # an ASCII str holds only ASCII

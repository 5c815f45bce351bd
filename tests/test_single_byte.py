"""US-ASCII, ISO-8859-1 and windows-1252.

Python's ascii, latin-1 and cp1252 codecs are the oracles. cp1252 differs from
the windows-1252 index on five bytes only: 81 8D 8F 90 9D, which it leaves
undefined and the index maps to the C1 controls of the same value.
"""

import pytest
from hypothesis import given, strategies as st

from bitframe import (
    decode_iso_8859_1,
    decode_us_ascii,
    decode_windows_1252,
    encode_iso_8859_1,
    encode_us_ascii,
    encode_windows_1252,
)

H = bytes.fromhex
C1_KEPT = "\x81\x8d\x8f\x90\x9d"
ENCODE_1252_FAILED = "Failed to encode to Windows-1252"
DECODE_1252_FAILED = "Failed to decode Windows-1252 bytes"


def cp1252_decode(data):
    return "".join(chr(b) if chr(b) in C1_KEPT else bytes([b]).decode("cp1252") for b in data)


def cp1252_encode(text):
    return b"".join(bytes([ord(c)]) if c in C1_KEPT else c.encode("cp1252") for c in text)


ENCODED = [
    pytest.param(encode_us_ascii, "", "", id="ascii-empty"),
    pytest.param(encode_us_ascii, "\x00\x7f", "007F", id="ascii-ends"),
    pytest.param(encode_iso_8859_1, "", "", id="latin1-empty"),
    pytest.param(encode_iso_8859_1, "\x85\xff", "85FF", id="latin1-c1-and-last"),
    pytest.param(encode_windows_1252, "", "", id="1252-empty"),
    pytest.param(encode_windows_1252, "\u20ac", "80", id="1252-euro"),
    pytest.param(encode_windows_1252, "\x81\x9d", "819D", id="1252-kept-c1"),
    pytest.param(encode_windows_1252, "é\u0178\u2122", "E99F99", id="1252-index"),
]


@pytest.mark.parametrize("fn, text, expected", ENCODED)
def test_encode(fn, text, expected):
    assert fn(text) == H(expected)


def not_valid(char, code, charset):
    return f"Character '{char}' (U+{code}) is not valid {charset}"


ENCODE_REFUSED = [
    pytest.param(encode_us_ascii, "aé", not_valid("é", "00E9", "US-ASCII"), id="ascii-latin"),
    pytest.param(encode_us_ascii, "x\U0001f600", not_valid("\U0001f600", "1F600", "US-ASCII"), id="ascii-astral"),
    pytest.param(encode_us_ascii, "a" * 37 + "\x80é", not_valid("\x80", "0080", "US-ASCII"), id="ascii-first-after-run"),
    pytest.param(encode_us_ascii, "\u0301", not_valid("\u0301", "0301", "US-ASCII"), id="ascii-combining-raw"),
    pytest.param(encode_iso_8859_1, "\u20ac", not_valid("\u20ac", "20AC", "ISO-8859-1"), id="latin1-euro"),
    pytest.param(encode_iso_8859_1, "ÿ\u0100", not_valid("\u0100", "0100", "ISO-8859-1"), id="latin1-0100"),
    pytest.param(encode_iso_8859_1, "é\U0010ffff", not_valid("\U0010ffff", "10FFFF", "ISO-8859-1"), id="latin1-astral"),
    pytest.param(encode_windows_1252, "\x80", ENCODE_1252_FAILED, id="1252-unmapped-c1"),
    pytest.param(encode_windows_1252, "\u0100", ENCODE_1252_FAILED, id="1252-0100"),
    pytest.param(encode_windows_1252, "\ufffd", ENCODE_1252_FAILED, id="1252-fffd"),
    pytest.param(encode_windows_1252, "€" * 9 + "\U0001f600", ENCODE_1252_FAILED, id="1252-bad-last"),
]


@pytest.mark.parametrize("fn, text, message", ENCODE_REFUSED)
def test_encode_refusals(fn, text, message):
    with pytest.raises(ValueError) as info:
        fn(text)
    assert type(info.value) is ValueError
    assert str(info.value) == message


DECODED = [
    pytest.param(decode_us_ascii, "", "", id="ascii-empty"),
    pytest.param(decode_us_ascii, "7F", "\x7f", id="ascii-7f"),
    pytest.param(decode_iso_8859_1, "", "", id="latin1-empty"),
    pytest.param(decode_iso_8859_1, "80FF", "\x80\xff", id="latin1-high"),
    pytest.param(decode_iso_8859_1, "EFBBBF", "ï»¿", id="latin1-no-mark-sniffing"),
    pytest.param(decode_windows_1252, "", "", id="1252-empty"),
    pytest.param(decode_windows_1252, "80 81 9F FF", "\u20ac\x81\u0178\xff", id="1252-index"),
    pytest.param(decode_windows_1252, "EFBB", "ï»", id="1252-short-utf8-mark"),
    pytest.param(decode_windows_1252, "EFBBBF 61", "a", id="1252-utf8-mark"),
    pytest.param(decode_windows_1252, "EFBBBF", "", id="1252-utf8-mark-only"),
    pytest.param(decode_windows_1252, "EFBBBF EFBBBF", "\ufeff", id="1252-utf8-second-mark"),
    pytest.param(decode_windows_1252, "FFFE 4100", "A", id="1252-utf16le-mark"),
    pytest.param(decode_windows_1252, "FEFF 0041", "A", id="1252-utf16be-mark"),
    pytest.param(decode_windows_1252, "FFFE", "", id="1252-utf16le-mark-only"),
    pytest.param(decode_windows_1252, "FEFF", "", id="1252-utf16be-mark-only"),
    pytest.param(decode_windows_1252, "FFFE FFFE", "\ufeff", id="1252-utf16-second-mark"),
    pytest.param(decode_windows_1252, "FF", "ÿ", id="1252-half-a-mark"),
]


@pytest.mark.parametrize("fn, data, expected", DECODED)
def test_decode(fn, data, expected):
    assert fn(H(data)) == expected


DECODE_REFUSED = [
    pytest.param(decode_us_ascii, "61 80 FF", "Invalid US-ASCII byte: 0x80 (must be <= 0x7F)", id="ascii-first-bad"),
    pytest.param(decode_us_ascii, "41" * 33 + "E9", "Invalid US-ASCII byte: 0xE9 (must be <= 0x7F)", id="ascii-after-run"),
    pytest.param(decode_windows_1252, "EFBBBF E9", DECODE_1252_FAILED, id="1252-bad-utf8"),
    pytest.param(decode_windows_1252, "FFFE 41", DECODE_1252_FAILED, id="1252-utf16-odd-byte"),
    pytest.param(decode_windows_1252, "FEFF D800", DECODE_1252_FAILED, id="1252-utf16-lone-surrogate"),
    pytest.param(decode_windows_1252, "FFFE 00DC", DECODE_1252_FAILED, id="1252-utf16le-lone-low"),
]


@pytest.mark.parametrize("fn, data, message", DECODE_REFUSED)
def test_decode_refusals(fn, data, message):
    with pytest.raises(ValueError) as info:
        fn(H(data))
    assert type(info.value) is ValueError
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Sweeps and properties against Python's codecs

BMP = [chr(c) for c in range(0x10000) if not 0xD800 <= c <= 0xDFFF]


@pytest.mark.parametrize("fn, oracle", [
    pytest.param(encode_us_ascii, lambda c: c.encode("ascii"), id="ascii"),
    pytest.param(encode_iso_8859_1, lambda c: c.encode("latin-1"), id="latin1"),
    pytest.param(encode_windows_1252, cp1252_encode, id="1252"),
])
def test_every_bmp_character(fn, oracle):
    for c in BMP:
        try:
            expected = oracle(c)
        except UnicodeEncodeError:
            with pytest.raises(ValueError):
                fn(c)
        else:
            assert fn(c) == expected, hex(ord(c))


def test_every_byte():
    # Bytes 0 to FF in one string (00 first, so no mark), and each on its own.
    every = bytes(range(256))
    assert decode_iso_8859_1(every) == every.decode("latin-1")
    assert decode_windows_1252(every) == cp1252_decode(every)
    for b in range(256):
        one = bytes([b])
        assert decode_windows_1252(one) == cp1252_decode(one)
        if b < 0x80:
            assert decode_us_ascii(one) == chr(b)
        else:
            with pytest.raises(ValueError, match=f"^Invalid US-ASCII byte: 0x{b:02X} "):
                decode_us_ascii(one)


def runs(alphabet):
    # Long ASCII runs between other characters, so that the word-at-a-time
    # paths start and stop at every offset.
    return st.lists(
        st.one_of(st.text(st.characters(max_codepoint=0x7F), min_size=1, max_size=40), st.text(alphabet, max_size=6)),
        max_size=8,
    ).map("".join)


LATIN1 = st.characters(max_codepoint=0xFF)
WINDOWS_1252 = st.sampled_from(cp1252_decode(bytes(range(256))))


@given(runs(st.characters(max_codepoint=0x7F)))
def test_ascii_round_trip(text):
    assert encode_us_ascii(text) == text.encode("ascii")
    assert decode_us_ascii(encode_us_ascii(text)) == text


@given(runs(LATIN1))
def test_latin1_round_trip(text):
    assert encode_iso_8859_1(text) == text.encode("latin-1")
    assert decode_iso_8859_1(encode_iso_8859_1(text)) == text


@given(runs(WINDOWS_1252))
def test_windows_1252_round_trip(text):
    data = encode_windows_1252(text)
    assert data == cp1252_encode(text)
    # Text whose bytes begin with a mark is read as UTF-8 or UTF-16 instead.
    if not data.startswith((b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")):
        assert decode_windows_1252(data) == text


@given(st.binary(max_size=80))
def test_windows_1252_decoder_matches_the_oracles(data):
    if data.startswith(b"\xef\xbb\xbf"):
        codec, rest = "utf-8", data[3:]
    elif data.startswith(b"\xff\xfe"):
        codec, rest = "utf-16-le", data[2:]
    elif data.startswith(b"\xfe\xff"):
        codec, rest = "utf-16-be", data[2:]
    else:
        assert decode_windows_1252(data) == cp1252_decode(data)
        return
    try:
        expected = rest.decode(codec)
    except UnicodeDecodeError:
        with pytest.raises(ValueError, match=f"^{DECODE_1252_FAILED}$"):
            decode_windows_1252(data)
    else:
        assert decode_windows_1252(data) == expected


@given(st.binary(max_size=80))
def test_ascii_decoder_matches_the_oracle(data):
    try:
        expected = data.decode("ascii")
    except UnicodeDecodeError as error:
        with pytest.raises(ValueError, match=f"^Invalid US-ASCII byte: 0x{data[error.start]:02X} "):
            decode_us_ascii(data)
    else:
        assert decode_us_ascii(data) == expected
    assert decode_iso_8859_1(data) == data.decode("latin-1")


# ---------------------------------------------------------------------------
# Arguments

def test_subclasses_give_their_own_value():
    class Text(str):
        def __str__(self):
            return "other"

    class Data(bytes):
        pass

    assert encode_windows_1252(Text("é€")) == b"\xe9\x80"
    assert encode_iso_8859_1(Text("é")) == b"\xe9"
    assert decode_windows_1252(Data(b"\x80")) == "\u20ac"

"""Packed and unpacked binary-coded decimal, unsigned and signed (zoned)."""

import pytest
from hypothesis import given, strategies as st

from bitframe import decode_packed_bcd, decode_unpacked_bcd, encode_packed_bcd, encode_unpacked_bcd

I64_MIN, I64_MAX, U64_MAX, U32_MAX = -(2**63), 2**63 - 1, 2**64 - 1, 2**32 - 1


# Reference encoders built from the decimal text of the value, independent of
# the digit arithmetic in the module.
def packed_oracle(value, bits, signed):
    text = str(abs(value)) + ("d" if value < 0 else "c" if signed else "")
    return int(text, 16)


def unpacked_oracle(value, bits, signed):
    digits = [int(c) for c in str(abs(value)).rjust(bits // 8, "0")]
    if not signed:
        return int.from_bytes(bytes(digits), "big")
    zones = [0xF0] * (len(digits) - 1) + [0xD0 if value < 0 else 0xC0]
    return int.from_bytes(bytes(z | d for z, d in zip(zones, digits)), "big")


ENCODED = [
    pytest.param(encode_packed_bcd, 123, 16, False, 0x0123, id="packed"),
    pytest.param(encode_packed_bcd, 123, 16, True, 0x123C, id="packed-signed"),
    pytest.param(encode_packed_bcd, -123, 16, True, 0x123D, id="packed-negative"),
    pytest.param(encode_packed_bcd, 0, 4, True, 0xC, id="packed-signed-sign-only"),
    pytest.param(encode_packed_bcd, 99, 11, False, 0x99, id="packed-partial-nibble"),
    pytest.param(encode_packed_bcd, 10**16 - 1, 64, False, 0x9999999999999999, id="packed-full-64"),
    pytest.param(encode_packed_bcd, -(10**15 - 1), 64, True, 0x999999999999999D, id="packed-signed-full-64"),
    pytest.param(encode_unpacked_bcd, 123, 24, False, 0x010203, id="unpacked"),
    pytest.param(encode_unpacked_bcd, 123, 32, True, 0xF0F1F2C3, id="zoned-leading-zero"),
    pytest.param(encode_unpacked_bcd, -123, 24, True, 0xF1F2D3, id="zoned-negative"),
    pytest.param(encode_unpacked_bcd, 7, 15, True, 0xC7, id="zoned-partial-byte"),
    pytest.param(encode_unpacked_bcd, 0, 64, True, 0xF0F0F0F0F0F0F0C0, id="zoned-zero-64"),
    pytest.param(encode_unpacked_bcd, 10**8 - 1, 64, False, 0x0909090909090909, id="unpacked-full-64"),
    # Wider than 64 bits: accepted while every digit lies in the low 64 bits.
    pytest.param(encode_packed_bcd, 10**16 - 1, 80, False, 0x9999999999999999, id="packed-80"),
    pytest.param(encode_packed_bcd, -(10**15 - 1), 128, True, 0x999999999999999D, id="packed-signed-128"),
    pytest.param(encode_packed_bcd, 5, U32_MAX, False, 5, id="packed-widest"),
    pytest.param(encode_unpacked_bcd, 10**8 - 1, 72, False, 0x0909090909090909, id="unpacked-72"),
    pytest.param(encode_unpacked_bcd, 1, U32_MAX, False, 1, id="unpacked-widest"),
]


@pytest.mark.parametrize("fn, value, bits, signed, pattern", ENCODED)
def test_encode(fn, value, bits, signed, pattern):
    assert fn(value, bits, signed) == pattern


PACKED_WIDTH = "bits must be >= 4 for packed BCD"
UNPACKED_WIDTH = "bits must be >= 8 for unpacked BCD"
NEGATIVE = "Cannot encode negative value in unsigned BCD"
ZONED_WIDE = "Signed unpacked BCD wider than 64 bits cannot be represented"


def digits(value, n, beyond_64=False):
    tail = " (a raw pattern holds 64 bits)" if beyond_64 else ""
    return f"Value {value} has too many digits for {n} BCD digits{tail}"


ENCODE_REFUSED = [
    pytest.param(encode_packed_bcd, 5, 3, False, PACKED_WIDTH, id="packed-width"),
    pytest.param(encode_packed_bcd, -1, 0, False, PACKED_WIDTH, id="packed-width-before-sign"),
    pytest.param(encode_unpacked_bcd, 5, 7, True, UNPACKED_WIDTH, id="unpacked-width"),
    pytest.param(encode_unpacked_bcd, -1, 7, False, UNPACKED_WIDTH, id="unpacked-width-before-sign"),
    pytest.param(encode_packed_bcd, -1, 8, False, NEGATIVE, id="packed-negative"),
    pytest.param(encode_unpacked_bcd, -1, 8, False, NEGATIVE, id="unpacked-negative"),
    pytest.param(encode_packed_bcd, -12345, 8, False, NEGATIVE, id="sign-before-digits"),
    pytest.param(encode_packed_bcd, 100, 8, False, digits(100, 2), id="packed-digits"),
    pytest.param(encode_packed_bcd, 1234, 16, True, digits(1234, 3), id="packed-signed-digits"),
    pytest.param(encode_packed_bcd, 5, 4, True, digits(5, 0), id="packed-signed-no-digits"),
    pytest.param(encode_packed_bcd, I64_MIN, 64, True, digits(I64_MIN, 15), id="packed-i64-min"),
    pytest.param(encode_unpacked_bcd, 100, 16, False, digits(100, 2), id="unpacked-digits"),
    pytest.param(encode_unpacked_bcd, -100, 23, True, digits(-100, 2), id="zoned-digits"),
    # Wider than 64 bits: digits that would land above bit 63 are refused,
    # naming how many digits the 64-bit pattern holds...
    pytest.param(encode_packed_bcd, 10**16, 80, False, digits(10**16, 16, True), id="packed-80-overfull"),
    pytest.param(encode_packed_bcd, -(10**15), 128, True, digits(-(10**15), 15, True), id="packed-signed-128-overfull"),
    pytest.param(encode_packed_bcd, I64_MIN, U32_MAX, True, digits(I64_MIN, 15, True), id="packed-widest-overfull"),
    pytest.param(encode_unpacked_bcd, 10**8, 72, False, digits(10**8, 8, True), id="unpacked-72-overfull"),
    # ...unless the field itself is too narrow, which is reported as usual.
    pytest.param(encode_packed_bcd, 10**18, 68, False, digits(10**18, 17), id="packed-68-field-too-narrow"),
    # Zoned bytes above bit 63 would be 0xF0: refused for every value, as a
    # width error, so before the digit count.
    pytest.param(encode_unpacked_bcd, 0, 72, True, ZONED_WIDE, id="zoned-72"),
    pytest.param(encode_unpacked_bcd, -(10**10), 72, True, ZONED_WIDE, id="zoned-72-width-before-digits"),
    pytest.param(encode_unpacked_bcd, 1, U32_MAX, True, ZONED_WIDE, id="zoned-widest"),
]


@pytest.mark.parametrize("fn, value, bits, signed, message", ENCODE_REFUSED)
def test_encode_refusals(fn, value, bits, signed, message):
    with pytest.raises(ValueError) as info:
        fn(value, bits, signed)
    assert type(info.value) is ValueError
    assert str(info.value) == message


SIGN_CODES = [
    pytest.param(decode_packed_bcd, 0x120 | s, 12, True, -12 if s in (0xB, 0xD) else 12, id=f"packed-sign-{s:X}")
    for s in range(0xA, 0x10)
]

DECODED = SIGN_CODES + [
    pytest.param(decode_packed_bcd, 0x0123, 16, False, 123, id="packed"),
    pytest.param(decode_packed_bcd, 0xF12, 8, False, 12, id="packed-above-field-ignored"),
    pytest.param(decode_packed_bcd, 0xC, 4, True, 0, id="packed-signed-sign-only"),
    pytest.param(decode_packed_bcd, 0xFF, 3, True, 0, id="packed-no-position"),
    pytest.param(decode_packed_bcd, 0x9999999999999999, 64, False, 10**16 - 1, id="packed-largest"),
    pytest.param(decode_packed_bcd, 0x9999999999999999, 100, False, 10**16 - 1, id="packed-wide-zero-digits"),
    pytest.param(decode_packed_bcd, 0x999999999999999D, U32_MAX, True, -(10**15 - 1), id="packed-signed-widest"),
    pytest.param(decode_unpacked_bcd, 0xFF01, 8, False, 1, id="unpacked-above-field-ignored"),
    pytest.param(decode_unpacked_bcd, 0xFF, 7, True, 0, id="unpacked-no-position"),
    pytest.param(decode_unpacked_bcd, 0x0909090909090909, 72, False, 10**8 - 1, id="unpacked-wide-zero-digits"),
    pytest.param(decode_unpacked_bcd, 0x313233, 24, True, 123, id="zoned-ascii"),
    pytest.param(decode_unpacked_bcd, 0xF1F2F3, 24, True, 123, id="zoned-ebcdic"),
    pytest.param(decode_unpacked_bcd, 0xF1F2C3, 24, True, 123, id="zoned-positive"),
    pytest.param(decode_unpacked_bcd, 0xF1F2D3, 24, True, -123, id="zoned-negative"),
    pytest.param(decode_unpacked_bcd, 0x3132D3, 24, True, -123, id="zoned-ascii-negative"),
    pytest.param(decode_unpacked_bcd, 0xF1F2F3F4F5F6F7C8, 64, True, 12345678, id="zoned-64"),
]


@pytest.mark.parametrize("fn, value, bits, signed, result", DECODED)
def test_decode(fn, value, bits, signed, result):
    assert fn(value, bits, signed) == result


SIGN_NIBBLE = "Invalid BCD sign nibble: expected 0xA-0xF for signed packed BCD"


def bad_digit(d):
    return f"Invalid BCD digit: {d} (must be 0-9)"


def bad_sign_byte(b):
    return f"Invalid zoned decimal signed byte: 0x{b} (expected 0x30-0x39, 0xC0-0xC9, 0xD0-0xD9, or 0xF0-0xF9)"


def bad_zoned_byte(b):
    return f"Invalid zoned decimal byte: 0x{b} (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"


DECODE_REFUSED = [
    pytest.param(decode_packed_bcd, 0x1239, 16, True, SIGN_NIBBLE, id="packed-sign-9"),
    pytest.param(decode_packed_bcd, 0x5, 4, True, SIGN_NIBBLE, id="packed-sign-only"),
    pytest.param(decode_packed_bcd, 0xA5, 8, True, SIGN_NIBBLE, id="sign-before-digits"),
    pytest.param(decode_packed_bcd, 0x1A, 8, False, bad_digit(10), id="packed-digit"),
    pytest.param(decode_packed_bcd, 0xF0, 8, False, bad_digit(15), id="packed-digit-15"),
    pytest.param(decode_packed_bcd, 0xBA, 8, False, bad_digit(10), id="packed-lowest-digit-first"),
    pytest.param(decode_packed_bcd, 0xEAC, 12, True, bad_digit(10), id="packed-signed-lowest-digit-first"),
    pytest.param(decode_unpacked_bcd, 0x313233, 24, False, bad_digit(51), id="unpacked-ascii"),
    pytest.param(decode_unpacked_bcd, 0x0A0B, 16, False, bad_digit(11), id="unpacked-lowest-digit-first"),
    pytest.param(decode_unpacked_bcd, 0x0102E3, 24, True, bad_sign_byte("E3"), id="zoned-sign-byte"),
    pytest.param(decode_unpacked_bcd, 0x3A, 8, True, bad_sign_byte("3A"), id="zoned-sign-byte-3A"),
    pytest.param(decode_unpacked_bcd, 0xCA, 8, True, bad_sign_byte("CA"), id="zoned-sign-byte-CA"),
    pytest.param(decode_unpacked_bcd, 0x05, 8, True, bad_sign_byte("05"), id="zoned-sign-byte-bare-digit"),
    pytest.param(decode_unpacked_bcd, 0x01E3, 16, True, bad_sign_byte("E3"), id="zoned-sign-byte-first"),
    pytest.param(decode_unpacked_bcd, 0x0133, 16, True, bad_zoned_byte("01"), id="zoned-byte"),
    pytest.param(decode_unpacked_bcd, 0xC1C3, 16, True, bad_zoned_byte("C1"), id="zoned-sign-zone-above"),
    pytest.param(decode_unpacked_bcd, 0x0102F3, 24, True, bad_zoned_byte("02"), id="zoned-lowest-byte-first"),
    # The ninth byte lies beyond the 64-bit pattern and reads as 0x00.
    pytest.param(decode_unpacked_bcd, 0xF1F2F3F4F5F6F7C8, 72, True, bad_zoned_byte("00"), id="zoned-72"),
]


@pytest.mark.parametrize("fn, value, bits, signed, message", DECODE_REFUSED)
def test_decode_refusals(fn, value, bits, signed, message):
    with pytest.raises(ValueError) as info:
        fn(value, bits, signed)
    assert type(info.value) is ValueError
    assert str(info.value) == message


FORMS = {
    "packed": (encode_packed_bcd, decode_packed_bcd, packed_oracle, 4, 4),
    "unpacked": (encode_unpacked_bcd, decode_unpacked_bcd, unpacked_oracle, 8, 8),
}


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
@pytest.mark.parametrize("form", FORMS)
@given(data=st.data())
def test_round_trip_every_width(form, signed, data):
    encode, decode, oracle, lowest, per_digit = FORMS[form]
    bits = data.draw(st.integers(lowest, 64), label="bits")
    places = bits // per_digit - (1 if signed and form == "packed" else 0)
    largest = 10**places - 1
    value = data.draw(st.integers(-largest if signed else 0, largest), label="value")

    pattern = encode(value, bits, signed)
    assert pattern == oracle(value, bits, signed)
    assert decode(pattern, bits, signed) == value
    # Bits above the field are not part of it.
    if bits < 64:
        junk = data.draw(st.integers(0, 2 ** (64 - bits) - 1), label="junk")
        assert decode(pattern | junk << bits, bits, signed) == value
    # One digit more than the field holds is refused.
    for outside in (largest + 1, -largest - 1) if signed else (largest + 1,):
        with pytest.raises(ValueError, match="has too many digits"):
            encode(outside, bits, signed)

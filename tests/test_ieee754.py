"""IEEE 754 binary16, binary32, binary64 and binary128 patterns.

Python's `struct` is the reference for binary16 ('e'), binary32 ('f') and
binary64 ('d'). NaNs are compared by bit pattern against the module's own rule
(sign kept, fraction kept at the top, quiet bit set), which `struct` does not
promise for every payload.
"""

import math
import struct

import pytest
from hypothesis import given, strategies as st

from bitframe import (
    decode_ieee754_f16,
    decode_ieee754_f32,
    decode_ieee754_f64,
    decode_ieee754_f128,
    encode_ieee754_f16,
    encode_ieee754_f32,
    encode_ieee754_f64,
    encode_ieee754_f128,
)

INF, NAN = math.inf, math.nan
U64_MAX = 2**64 - 1


def f64_bits(x):
    return struct.unpack(">Q", struct.pack(">d", x))[0]


def from_f64_bits(b):
    return struct.unpack(">d", struct.pack(">Q", b))[0]


def same_float(got, want):
    """Equal as bit patterns, so -0.0 differs from 0.0 and NaNs are compared exactly."""
    assert f64_bits(got) == f64_bits(want), (got, want)


def to_f32_pattern(x):
    """Reference narrowing binary64 -> binary32 for a non-NaN x."""
    try:
        return struct.unpack(">I", struct.pack(">f", x))[0]
    except OverflowError:  # rounds beyond the binary32 range
        return 0xFF800000 if x < 0 else 0x7F800000


def to_f16_pattern(x):
    """Reference binary64 -> binary32 -> binary16 for a non-NaN x: two roundings."""
    x32 = struct.unpack(">f", struct.pack(">I", to_f32_pattern(x)))[0]
    try:
        return struct.unpack(">H", struct.pack(">e", x32))[0]
    except OverflowError:  # rounds beyond the binary16 range
        return 0xFC00 if x32 < 0 else 0x7C00


# --- binary16 --------------------------------------------------------------


def test_f16_decode_every_pattern():
    for h in range(1 << 16):
        got = decode_ieee754_f16(h)
        same_float(decode_ieee754_f16(h | 0xFFFFFFFFFFFF0000), got)  # only bits 0-15 count
        sign, exponent, fraction = h >> 15, (h >> 10) & 0x1F, h & 0x3FF
        if exponent == 0x1F and fraction:
            assert f64_bits(got) == sign << 63 | 0x7FF8000000000000 | fraction << 42, hex(h)
        else:
            same_float(got, struct.unpack(">e", h.to_bytes(2, "big"))[0])


F16_ENCODED = [
    pytest.param(1.0, 0x3C00, id="one"),
    pytest.param(-2.0, 0xC000, id="minus-two"),
    pytest.param(-0.0, 0x8000, id="negative-zero"),
    pytest.param(65504.0, 0x7BFF, id="largest"),
    pytest.param(65519.0, 0x7BFF, id="below-overflow-tie"),
    pytest.param(65520.0, 0x7C00, id="overflow-tie-to-infinity"),
    pytest.param(1e10, 0x7C00, id="overflow"),
    pytest.param(1e300, 0x7C00, id="beyond-binary32"),
    pytest.param(-INF, 0xFC00, id="negative-infinity"),
    pytest.param(2**-24, 0x0001, id="smallest-subnormal"),
    pytest.param(2**-25, 0x0000, id="subnormal-tie-to-even-zero"),
    pytest.param(2**-25 + 2**-40, 0x0001, id="above-subnormal-tie"),
    pytest.param(3 * 2**-25, 0x0002, id="subnormal-tie-to-even-up"),
    pytest.param(2**-14 - 2**-25, 0x0400, id="largest-subnormal-carries-to-normal"),
    pytest.param(-1e-30, 0x8000, id="underflow-keeps-sign"),
    pytest.param(1e-45, 0x0000, id="binary32-subnormal"),
    # The narrowing to binary32 drops 2**-40 and leaves an exact tie, which
    # goes to even; rounding the double once would give 0x3C01.
    pytest.param(1 + 2**-11 + 2**-40, 0x3C00, id="double-rounding"),
    pytest.param(1 + 3 * 2**-11, 0x3C02, id="normal-tie-to-even-up"),
]


@pytest.mark.parametrize("value, pattern", F16_ENCODED)
def test_f16_encode(value, pattern):
    assert encode_ieee754_f16(value) == pattern
    assert to_f16_pattern(value) == pattern  # the reference agrees with the table


# NaNs as binary64 patterns: the binary16 result keeps the sign and the top
# ten fraction bits and is always quiet.
NAN_PATTERNS = [
    pytest.param(0x7FF8000000000000, id="default-quiet"),
    pytest.param(0xFFF8000000000000, id="negative-quiet"),
    pytest.param(0x7FF0000000000001, id="signalling-low-payload"),
    pytest.param(0x7FF4000000000000, id="signalling-top-payload"),
    pytest.param(0x7FF0040000000000, id="lowest-kept-bit"),
    pytest.param(0x7FF003FFFFFFFFFF, id="payload-below-kept-bits"),
    pytest.param(0xFFFFFFFFFFFFFFFF, id="all-ones"),
]


@pytest.mark.parametrize("bits", NAN_PATTERNS)
def test_nan_encoding(bits):
    nan = from_f64_bits(bits)
    sign, fraction = bits >> 63, bits & (2**52 - 1)
    assert encode_ieee754_f16(nan) == sign << 15 | 0x7E00 | fraction >> 42
    assert encode_ieee754_f32(nan) == sign << 31 | 0x7FC00000 | fraction >> 29
    assert encode_ieee754_f64(nan) == bits


@given(st.floats(allow_nan=False))
def test_f16_encode_matches_struct(x):
    assert encode_ieee754_f16(x) == to_f16_pattern(x)


@given(st.floats(allow_nan=False, width=32))
def test_f16_encode_binary32_inputs(x):
    assert encode_ieee754_f16(x) == to_f16_pattern(x)


def test_f16_encode_around_every_rounding_boundary():
    # For each pair of neighbouring binary16 values: the binary32 number halfway
    # between them (an exact tie) and its binary32 neighbours on either side.
    for h in range(0x7C00):
        low = struct.unpack(">e", h.to_bytes(2, "big"))[0]
        high = 65536.0 if h == 0x7BFF else struct.unpack(">e", (h + 1).to_bytes(2, "big"))[0]
        middle = struct.unpack(">I", struct.pack(">f", (low + high) / 2))[0]
        for bits in (middle - 1, middle, middle + 1):
            for sign in (0, 0x80000000):
                x = struct.unpack(">f", struct.pack(">I", sign | bits))[0]
                assert encode_ieee754_f16(x) == to_f16_pattern(x), hex(sign | bits)


# --- binary32 and binary64 -------------------------------------------------

F32_F64_ENCODED = [
    pytest.param(encode_ieee754_f32, 1.0, 1065353216, id="f32-one"),
    pytest.param(encode_ieee754_f32, 0.1, 1036831949, id="f32-tenth"),
    pytest.param(encode_ieee754_f32, 1e39, 0x7F800000, id="f32-overflow"),
    pytest.param(encode_ieee754_f32, -1e39, 0xFF800000, id="f32-negative-overflow"),
    pytest.param(encode_ieee754_f32, NAN, 0x7FC00000, id="f32-nan"),
    pytest.param(encode_ieee754_f32, 2**-149, 1, id="f32-smallest-subnormal"),
    pytest.param(encode_ieee754_f32, 2**-150, 0, id="f32-subnormal-tie-to-even"),
    pytest.param(encode_ieee754_f64, 1.0, 4607182418800017408, id="f64-one"),
    pytest.param(encode_ieee754_f64, 0.1, 4591870180066957722, id="f64-tenth"),
    pytest.param(encode_ieee754_f64, -0.0, 2**63, id="f64-negative-zero"),
    pytest.param(encode_ieee754_f64, NAN, 9221120237041090560, id="f64-nan"),
]


@pytest.mark.parametrize("fn, value, pattern", F32_F64_ENCODED)
def test_f32_f64_encode(fn, value, pattern):
    assert fn(value) == pattern


@given(st.floats(allow_nan=False))
def test_f32_encode_matches_struct(x):
    assert encode_ieee754_f32(x) == to_f32_pattern(x)


@given(st.integers(0, U64_MAX))
def test_f32_decode_matches_struct(value):
    got = decode_ieee754_f32(value)
    f = value & 0xFFFFFFFF  # only bits 0-31 count
    sign, exponent, fraction = f >> 31, (f >> 23) & 0xFF, f & 0x7FFFFF
    if exponent == 0xFF and fraction:
        assert f64_bits(got) == sign << 63 | 0x7FF8000000000000 | fraction << 29
    else:
        same_float(got, struct.unpack(">f", f.to_bytes(4, "big"))[0])


@given(st.integers(0, U64_MAX))
def test_f64_both_ways_bit_for_bit(bits):
    # Every pattern, NaN payloads and signalling NaNs included, comes back unchanged.
    x = decode_ieee754_f64(bits)
    assert f64_bits(x) == bits
    assert encode_ieee754_f64(x) == bits


DECODED = [
    pytest.param(decode_ieee754_f16, 15360, 1.0, id="f16-one"),
    pytest.param(decode_ieee754_f16, 80896, 1.0, id="f16-bit-16-ignored"),
    pytest.param(decode_ieee754_f16, 1, 5.960464477539063e-08, id="f16-smallest-subnormal"),
    pytest.param(decode_ieee754_f16, 31743, 65504.0, id="f16-largest"),
    pytest.param(decode_ieee754_f16, 31744, INF, id="f16-infinity"),
    pytest.param(decode_ieee754_f16, 32768, -0.0, id="f16-negative-zero"),
    pytest.param(decode_ieee754_f16, 32256, NAN, id="f16-nan"),
    pytest.param(decode_ieee754_f32, 1065353216, 1.0, id="f32-one"),
    pytest.param(decode_ieee754_f32, 5360320512, 1.0, id="f32-bit-32-ignored"),
    pytest.param(decode_ieee754_f32, 1036831949, 0.10000000149011612, id="f32-tenth"),
    pytest.param(decode_ieee754_f32, 1, 1.401298464324817e-45, id="f32-smallest-subnormal"),
    pytest.param(decode_ieee754_f32, 0x7F800001, NAN, id="f32-signalling-nan-quieted"),
    pytest.param(decode_ieee754_f64, 4607182418800017408, 1.0, id="f64-one"),
]


@pytest.mark.parametrize("fn, value, result", DECODED)
def test_decode(fn, value, result):
    got = fn(value)
    if math.isnan(result):
        assert math.isnan(got) and f64_bits(got) & 0x0008000000000000  # quiet
    else:
        same_float(got, result)


# --- binary128 -------------------------------------------------------------

QUIET_NAN = 0x7FF8000000000000

F128_DECODED = [
    pytest.param(0x3FFF0000000000000000000000000000, 1.0, id="one"),
    pytest.param(0xC0000000000000000000000000000000, -2.0, id="minus-two"),
    pytest.param(0x7FFF0000000000000000000000000000, INF, id="infinity"),
    pytest.param(0xFFFF0000000000000000000000000000, -INF, id="negative-infinity"),
    pytest.param(0, 0.0, id="zero"),
    pytest.param(2**127, -0.0, id="negative-zero"),
    pytest.param(1, 0.0, id="subnormal"),
    pytest.param(2**127 | 1, -0.0, id="negative-subnormal"),
    pytest.param(0x43FF0000000000000000000000000000, INF, id="exponent-above-binary64"),
    pytest.param(0xC3FF0000000000000000000000000000, -INF, id="negative-exponent-above-binary64"),
    pytest.param(0x7FFEFFFFFFFFFFFFFFFFFFFFFFFFFFFF, INF, id="largest-finite"),
    # The fraction is cut, not rounded up into the next power of two.
    pytest.param(0x43FEFFFFFFFFFFFFFFFFFFFFFFFFFFFF, 1.7976931348623157e308, id="largest-binary64"),
    pytest.param(0x3C010000000000000000000000000000, 2.2250738585072014e-308, id="smallest-normal-binary64"),
    pytest.param(0x3C00FFFFFFFFFFFFFFFFFFFFFFFFFFFF, 0.0, id="no-binary64-subnormals"),
    pytest.param(0xBC00FFFFFFFFFFFFFFFFFFFFFFFFFFFF, -0.0, id="negative-no-binary64-subnormals"),
    pytest.param(0x3FFF0000000000000800000000000001, 1.0, id="truncated-not-rounded"),
    pytest.param(0x3FFF0000000000001000000000000000, 1.0000000000000002, id="lowest-kept-bit"),
]


@pytest.mark.parametrize("value, result", F128_DECODED)
def test_f128_decode(value, result):
    same_float(decode_ieee754_f128(value), result)


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(0x7FFF8000000000000000000000000000, id="quiet"),
        pytest.param(0xFFFF8000000000000000000000000000, id="negative-quiet"),
        pytest.param(0x7FFF0000000000000000000000000001, id="signalling-low-payload"),
        pytest.param(0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF, id="all-ones"),
    ],
)
def test_f128_every_nan_is_the_positive_quiet_nan(value):
    assert f64_bits(decode_ieee754_f128(value)) == QUIET_NAN


@given(
    st.floats(allow_nan=False, allow_infinity=False).filter(lambda x: abs(x) >= 2.2250738585072014e-308),
    st.integers(0, 2**60 - 1),
)
def test_f128_widened_binary64_comes_back(x, low):
    # A normal binary64 widened to binary128 (exponent rebiased, fraction moved
    # to the top), with anything at all in the 60 bits that binary64 lacks.
    b = f64_bits(x)
    sign, exponent, fraction = b >> 63, (b >> 52) & 0x7FF, b & (2**52 - 1)
    wide = sign << 127 | (exponent - 1023 + 16383) << 112 | fraction << 60 | low
    same_float(decode_ieee754_f128(wide), x)


def test_f128_encode_refuses_after_converting():
    with pytest.raises(NotImplementedError) as info:
        encode_ieee754_f128(1.0)
    assert type(info.value) is NotImplementedError
    assert str(info.value) == "IEEE 754 f128 encoding not yet implemented"
    with pytest.raises(TypeError, match="^argument '_value': "):
        encode_ieee754_f128("1.0")
    with pytest.raises(TypeError, match="^argument 'value': "):
        encode_ieee754_f32("1.0")

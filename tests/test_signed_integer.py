"""Sign-magnitude, ones' complement and two's complement."""

import pytest
from hypothesis import given, strategies as st

from bitframe import (
    decode_ones_complement,
    decode_sign_magnitude,
    decode_twos_complement,
    encode_ones_complement,
    encode_sign_magnitude,
    encode_twos_complement,
)

I64_MIN, I64_MAX, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1

ENCODED = [
    pytest.param(encode_sign_magnitude, -1, 2, 3, id="sm-minus-one"),
    pytest.param(encode_sign_magnitude, -127, 8, 255, id="sm-min-8"),
    pytest.param(encode_sign_magnitude, 0, 8, 0, id="sm-zero-is-positive"),
    pytest.param(encode_sign_magnitude, -(2**63 - 1), 64, U64_MAX, id="sm-64"),
    pytest.param(encode_ones_complement, -1, 8, 254, id="oc-minus-one"),
    pytest.param(encode_ones_complement, -127, 8, 128, id="oc-min-8"),
    pytest.param(encode_ones_complement, -1, 64, U64_MAX - 1, id="oc-64-minus-one"),
    pytest.param(encode_ones_complement, I64_MAX, 64, I64_MAX, id="oc-64-max"),
    pytest.param(encode_ones_complement, 0, 1, 0, id="oc-1-bit-zero"),
    pytest.param(encode_twos_complement, -1, 8, 255, id="tc-minus-one"),
    pytest.param(encode_twos_complement, -128, 8, 128, id="tc-min-8"),
    pytest.param(encode_twos_complement, -1, 1, 1, id="tc-1-bit"),
    pytest.param(encode_twos_complement, -1, 64, U64_MAX, id="tc-64"),
    pytest.param(encode_twos_complement, I64_MIN, 64, 2**63, id="tc-64-min"),
    # A zero-width field has no sign bit and keeps nothing of any value.
    pytest.param(encode_ones_complement, 0, 0, 0, id="oc-0-bits"),
    pytest.param(encode_ones_complement, 1, 0, 0, id="oc-0-bits-positive"),
    pytest.param(encode_ones_complement, I64_MIN, 0, 0, id="oc-0-bits-i64-min"),
    pytest.param(encode_twos_complement, 0, 0, 0, id="tc-0-bits"),
    pytest.param(encode_twos_complement, -1, 0, 0, id="tc-0-bits-negative"),
    pytest.param(encode_twos_complement, I64_MAX, 0, 0, id="tc-0-bits-i64-max"),
]


@pytest.mark.parametrize("fn, value, bits, pattern", ENCODED)
def test_encode(fn, value, bits, pattern):
    assert fn(value, bits) == pattern


SM_WIDTH = "bits must be between 2 and 64 for sign-magnitude encoding"
OC_WIDTH = "bits must be <= 64 for ones' complement encoding"
TC_WIDTH = "bits must be <= 64 for two's complement encoding"

REFUSED = [
    pytest.param(encode_sign_magnitude, 2, 2, "Magnitude of 2 is too large for 2 bits", id="sm-too-big"),
    pytest.param(encode_sign_magnitude, -200, 8, "Magnitude of -200 is too large for 8 bits", id="sm-too-small"),
    pytest.param(encode_sign_magnitude, I64_MIN, 64, f"Magnitude of {I64_MIN} is too large for 64 bits", id="sm-i64-min"),
    pytest.param(encode_sign_magnitude, 5, 1, SM_WIDTH, id="sm-1-bit"),
    pytest.param(encode_sign_magnitude, 5, 65, SM_WIDTH, id="sm-65-bits"),
    pytest.param(encode_sign_magnitude, 0, 0, SM_WIDTH, id="sm-0-bits"),
    pytest.param(encode_ones_complement, 128, 8, "Value 128 is too large for 8 bits", id="oc-too-big"),
    pytest.param(encode_ones_complement, -128, 8, "Value -128 is too large (magnitude) for 8 bits", id="oc-too-small"),
    pytest.param(encode_ones_complement, I64_MIN, 64, f"Value {I64_MIN} is too large (magnitude) for 64 bits", id="oc-i64-min"),
    pytest.param(encode_ones_complement, 1, 1, "Value 1 is too large for 1 bits", id="oc-1-bit-one"),
    pytest.param(encode_ones_complement, -1, 1, "Value -1 is too large (magnitude) for 1 bits", id="oc-1-bit-minus"),
    pytest.param(encode_ones_complement, 10**9, 65, OC_WIDTH, id="oc-width-wins"),
    pytest.param(encode_twos_complement, 128, 8, "Value 128 out of range for 8 bits (range: -128 to 127)", id="tc-too-big"),
    pytest.param(encode_twos_complement, 1, 1, "Value 1 out of range for 1 bits (range: -1 to 0)", id="tc-1-bit"),
    pytest.param(encode_twos_complement, 0, 65, TC_WIDTH, id="tc-width-wins"),
]


@pytest.mark.parametrize("fn, value, bits, message", REFUSED)
def test_encode_refusals(fn, value, bits, message):
    with pytest.raises(ValueError) as info:
        fn(value, bits)
    assert type(info.value) is ValueError
    assert str(info.value) == message


DECODED = [
    pytest.param(decode_sign_magnitude, 128, 8, 0, id="sm-negative-zero"),
    pytest.param(decode_sign_magnitude, 129, 8, -1, id="sm-minus-one"),
    pytest.param(decode_sign_magnitude, 385, 8, -1, id="sm-high-bits-ignored"),
    pytest.param(decode_sign_magnitude, U64_MAX, 64, -(2**63 - 1), id="sm-64"),
    pytest.param(decode_ones_complement, 255, 8, 0, id="oc-negative-zero"),
    pytest.param(decode_ones_complement, 254, 8, -1, id="oc-minus-one"),
    pytest.param(decode_ones_complement, 128, 8, -127, id="oc-min"),
    pytest.param(decode_ones_complement, U64_MAX, 64, 0, id="oc-64-negative-zero"),
    pytest.param(decode_ones_complement, 2**63, 64, -(2**63 - 1), id="oc-64-min"),
    pytest.param(decode_ones_complement, U64_MAX, 70, 0, id="oc-wide-as-64"),
    pytest.param(decode_ones_complement, 256, 8, 256, id="oc-high-bits-kept"),
    pytest.param(decode_ones_complement, 510, 8, 255, id="oc-high-bits-subtracted"),
    pytest.param(decode_twos_complement, 128, 8, -128, id="tc-min"),
    pytest.param(decode_twos_complement, 255, 8, -1, id="tc-minus-one"),
    pytest.param(decode_twos_complement, U64_MAX, 64, -1, id="tc-64"),
    pytest.param(decode_twos_complement, U64_MAX, 70, -1, id="tc-wide-as-64"),
    pytest.param(decode_twos_complement, 256, 8, 256, id="tc-high-bits-kept"),
    pytest.param(decode_twos_complement, 511, 8, -1, id="tc-high-bits-dropped"),
    # Widths with no sign bit: an empty field is 0, and sign-magnitude reads
    # widths above 64 as 64 like the other two.
    pytest.param(decode_sign_magnitude, U64_MAX, 0, 0, id="sm-0-bits"),
    pytest.param(decode_ones_complement, U64_MAX, 0, 0, id="oc-0-bits"),
    pytest.param(decode_twos_complement, U64_MAX, 0, 0, id="tc-0-bits"),
    pytest.param(decode_sign_magnitude, U64_MAX, 100, -(2**63 - 1), id="sm-wide-as-64"),
]


@pytest.mark.parametrize("fn, value, bits, result", DECODED)
def test_decode(fn, value, bits, result):
    assert fn(value, bits) == result


@pytest.mark.parametrize(
    "fn", [encode_sign_magnitude, encode_ones_complement, encode_twos_complement,
           decode_sign_magnitude, decode_ones_complement, decode_twos_complement]
)
def test_negative_bits_is_an_overflow(fn):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        fn(0, -1)


PAIRS = {
    "sign_magnitude": (encode_sign_magnitude, decode_sign_magnitude, lambda n: (-(2 ** (n - 1) - 1), 2 ** (n - 1) - 1), 2),
    "ones_complement": (encode_ones_complement, decode_ones_complement, lambda n: (-(2 ** (n - 1) - 1), 2 ** (n - 1) - 1), 1),
    "twos_complement": (encode_twos_complement, decode_twos_complement, lambda n: (-(2 ** (n - 1)), 2 ** (n - 1) - 1), 1),
}


@pytest.mark.parametrize("form", PAIRS)
@given(data=st.data())
def test_round_trip_every_width(form, data):
    encode, decode, bounds, lowest = PAIRS[form]
    bits = data.draw(st.integers(lowest, 64))
    lo, hi = bounds(bits)
    value = data.draw(st.integers(lo, hi))
    pattern = encode(value, bits)
    assert 0 <= pattern < 2**bits
    assert decode(pattern, bits) == value
    # Just past the range is refused.
    for outside in (lo - 1, hi + 1):
        if I64_MIN <= outside <= I64_MAX:
            with pytest.raises(ValueError):
                encode(outside, bits)

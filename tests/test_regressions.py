"""Regression tests for what the sanitizer runs and the fuzzers found, one per
finding, named after what it showed. They assert the right result in any
build; under scripts/sanitize they also fail on the undefined behaviour or
memory error that the original fault caused. (Findings in the plain C++
codecs that Python cannot reach are kept as saved inputs in fuzz/regressions,
replayed by scripts/sanitize and fuzz/run.)"""

import pytest

from bitframe import pack_parameters, unpack_parameters
from recipes import item


@pytest.mark.parametrize("encoding, value", [
    pytest.param("unsigned", 0x0123456789ABCDEF, id="unsigned"),
    pytest.param("twos_complement", -2, id="twos-complement"),
    pytest.param("sign_magnitude", -(2**62), id="sign-magnitude"),
])
def test_a_64_bit_little_endian_field_reads_back_without_an_oversized_shift(encoding, value):
    # Reading the "little" layout of a 64-bit field shifted a zero-width
    # remainder left by 64 bits: undefined, though harmless on x86.
    recipe = [item("a", encoding, 64, value, "little")]
    packet = pack_parameters(recipe)
    assert unpack_parameters(packet, 0, recipe) == {"a": value}
    assert unpack_parameters(b"\x00" + packet, 8, recipe) == {"a": value}

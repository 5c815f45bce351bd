"""Random integer recipes against an independent bit-string model of the packet."""

from hypothesis import given, settings, strategies as st

from bitframe import pack_parameters, unpack_parameters
from bit_model import model_pack, model_shift, model_unpack
from recipes import item

RANGES = {
    "unsigned": lambda n: (0, 2**n - 1),
    "twos_complement": lambda n: (-(2 ** (n - 1)), 2 ** (n - 1) - 1),
    "ones_complement": lambda n: (-(2 ** (n - 1) - 1), 2 ** (n - 1) - 1),
    "sign_magnitude": lambda n: (-(2 ** (n - 1) - 1), 2 ** (n - 1) - 1),
}


@st.composite
def recipes(draw):
    items = []
    for i in range(draw(st.integers(0, 12))):
        encoding = draw(st.sampled_from(sorted(RANGES)))
        n = draw(st.integers(2 if encoding == "sign_magnitude" else 1, 64))
        lo, hi = RANGES[encoding](n)
        it = item(f"f{i}", encoding, n, draw(st.integers(lo, hi)), draw(st.sampled_from(["big", "little"])),
                  draw(st.booleans()))
        if draw(st.integers(0, 4)) == 0:
            it["offset_bits"] = draw(st.integers(0, 300))
        items.append(it)
    return items


@settings(max_examples=300)
@given(recipes(), st.integers(0, 24))
def test_pack_and_unpack_match_the_model(recipe, base):
    packet = pack_parameters(recipe)
    assert packet == model_pack(recipe)
    # Read back at a base offset: shift the packet by `base` bits.
    shifted = model_shift(packet, base)
    assert unpack_parameters(shifted, base, recipe) == model_unpack(shifted, base, recipe)


@given(st.integers(1, 64), st.data())
def test_every_width_round_trips_in_both_byte_orders(n, data):
    value = data.draw(st.integers(0, 2**n - 1))
    for order in ("big", "little"):
        for reverse in (False, True):
            it = item("v", "unsigned", n, value, order, reverse)
            packet = pack_parameters([item("pad", "unsigned", 3, 5), it])
            assert unpack_parameters(packet, 0, [item("pad", "unsigned", 3), it]) == {"pad": 5, "v": value}


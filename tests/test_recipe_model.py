"""Random integer recipes against an independent bit-string model of the packet."""

from hypothesis import given, settings, strategies as st

from bitframe import pack_parameters, unpack_parameters
from recipes import item

RANGES = {
    "unsigned": lambda n: (0, 2**n - 1),
    "twos_complement": lambda n: (-(2 ** (n - 1)), 2 ** (n - 1) - 1),
    "ones_complement": lambda n: (-(2 ** (n - 1) - 1), 2 ** (n - 1) - 1),
    "sign_magnitude": lambda n: (-(2 ** (n - 1) - 1), 2 ** (n - 1) - 1),
}


def to_pattern(encoding, value, n):
    if encoding == "unsigned":
        return value
    if value >= 0:
        return value
    if encoding == "twos_complement":
        return 2**n + value
    if encoding == "ones_complement":
        return 2**n - 1 + value
    return 2 ** (n - 1) - value  # sign-magnitude


def from_pattern(encoding, p, n):
    negative = n > 0 and p >> (n - 1) & 1
    if encoding == "unsigned" or not negative:
        return p if encoding != "sign_magnitude" else p & (2 ** (n - 1) - 1)
    if encoding == "twos_complement":
        return p - 2**n
    if encoding == "ones_complement":
        return p - (2**n - 1)
    return -(p & (2 ** (n - 1) - 1))


def field_bits(pattern, n, little, reverse):
    """The field as a string of '0'/'1', first bit first."""
    s = format(pattern, f"0{n}b") if n else ""
    if reverse:
        s = s[::-1]
    if little:
        # Least significant byte first, then the top n % 8 bits.
        v = int(s, 2) if s else 0
        whole, rest = divmod(n, 8)
        s = "".join(format(v >> (8 * k) & 0xFF, "08b") for k in range(whole))
        s += format(v >> (8 * whole), f"0{rest}b") if rest else ""
    return s


def unfield(bits, n, little, reverse):
    s = bits
    if little:
        whole, rest = divmod(n, 8)
        v = sum(int(s[8 * k : 8 * k + 8], 2) << (8 * k) for k in range(whole))
        if rest:
            v |= int(s[8 * whole :], 2) << (8 * whole)
        s = format(v, f"0{n}b") if n else ""
    if reverse:
        s = s[::-1]
    return int(s, 2) if s else 0


def model_pack(recipe):
    size, pos = 0, 0
    for it in recipe:
        start = it.get("offset_bits", pos)
        pos = start + it["bits"]
        size = max(size, pos)
    packet = ["0"] * (-(-size // 8) * 8)
    pos = 0
    for it in recipe:
        start = it.get("offset_bits", pos)
        n = it["bits"]
        bits = field_bits(to_pattern(it["encoding"], it["value"], n), n, it["byte_order"] == "little", it["reverse_bits"])
        packet[start : start + n] = bits
        pos = start + n
    s = "".join(packet)
    return bytes(int(s[i : i + 8], 2) for i in range(0, len(s), 8))


def model_unpack(packet, base, recipe):
    s = "".join(format(b, "08b") for b in packet)
    out, pos = {}, base
    for it in recipe:
        start = base + it["offset_bits"] if "offset_bits" in it else pos
        n = it["bits"]
        p = unfield(s[start : start + n], n, it["byte_order"] == "little", it["reverse_bits"])
        out[it["name"]] = from_pattern(it["encoding"], p, n)
        pos = start + n
    return out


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


def model_shift(packet, base):
    s = "0" * base + "".join(format(b, "08b") for b in packet)
    s += "0" * (-len(s) % 8)
    return bytes(int(s[i : i + 8], 2) for i in range(0, len(s), 8))

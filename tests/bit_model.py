"""An independent model of the packet layout, one bit at a time.

A packet is a str of '0' and '1', first bit first; a field is a slice of it.
Nothing here uses the module: each encoding's field bits are worked out from
the layout rules in docs/layouts.md with Python ints, strs and struct.
"""

import struct


def bit_string(data):
    return "".join(format(b, "08b") for b in data)


def from_bit_string(bits):
    """Bytes of a bit string, zero bits added to fill the last byte."""
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i : i + 8], 2) for i in range(0, len(bits), 8))


# --- Integer patterns -------------------------------------------------------

def to_pattern(encoding, value, n):
    if encoding == "unsigned" or value >= 0:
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


# --- One field's bits -------------------------------------------------------

def field_bits(pattern, n, little, reverse):
    """The field of an n-bit pattern as a bit string, first bit first."""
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
    """The n-bit pattern a field's bit string holds: field_bits undone."""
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


def numeric_field_value(bits, n, little, reverse):
    """The 64-bit value unpacking reads from a numeric field's bit string.

    Up to 64 bits, the pattern. Wider: the first 8 of the field's bytes (the
    unreversed pattern right-aligned in whole bytes, most significant first);
    reversed, bit i of those 64 bits goes to bit (n - 1 - i) mod 64.
    """
    if n <= 64:
        return unfield(bits, n, little, reverse)
    whole = unfield(bits, n, little, False)
    v = int.from_bytes(whole.to_bytes(-(-n // 8), "big")[:8], "big")
    if not reverse:
        return v
    r = 0
    for i in range(64):
        if v >> i & 1:
            r |= 1 << ((n - 1 - i) % 64)
    return r


FLOAT_FORMATS = {16: ">e", 32: ">f", 64: ">d"}
UNPACK_FLOAT = {"ieee754_f16": 16, "ieee754_f32": 32, "ieee754_f64": 64}


def float_pattern(value, n):
    return int.from_bytes(struct.pack(FLOAT_FORMATS[n], value), "big")


def text_field_bits(data, n, little):
    """Encoded bytes fill the field from its start: a longer encoding keeps
    its last n bits, a shorter one is followed by zero bits."""
    s = bit_string(data[::-1] if little else data)
    return s[-n:] if n and len(s) >= n else s + "0" * (n - len(s))


def text_field_bytes(bits, n, little):
    """The bytes a text field's bit string decodes from: right-aligned."""
    data = from_bit_string("0" * (-n % 8) + bits) if n else b""
    return data[::-1] if little else data


TEXT_CODECS = {"iso_8859_1": "latin-1", "latin1": "latin-1", "utf8": "utf-8", "us_ascii": "ascii"}


def pack_field(it):
    """The bit string pack_parameters writes for one recipe item."""
    enc, n = it["encoding"], it["bits"]
    little, reverse = it["byte_order"] == "little", it["reverse_bits"]
    if enc in TEXT_CODECS:
        return text_field_bits(it["value"].encode(TEXT_CODECS[enc]), n, little)
    if enc == "binary":
        size = -(-n // 8)
        fitted = bytes(it["value"])[-size:] if size else b""
        pattern = int.from_bytes(fitted, "big") & ((1 << n) - 1)
    elif enc == "ieee754":
        pattern = float_pattern(it["value"], n)
    else:
        pattern = to_pattern(enc, it["value"], n)
    return field_bits(pattern, n, little, reverse)


def unpack_field(bits, it):
    """The value unpack_parameters reads from one field's bit string."""
    enc, n = it["encoding"], it["bits"]
    little, reverse = it["byte_order"] == "little", it["reverse_bits"]
    if enc in TEXT_CODECS:
        return text_field_bytes(bits, n, little).decode(TEXT_CODECS[enc])
    if n > 64 and enc not in ("unsigned", *UNPACK_FLOAT):
        raise NotImplementedError("the model reads only unsigned and float fields wider than 64 bits")
    v = numeric_field_value(bits, n, little, reverse)
    if enc in UNPACK_FLOAT:
        width = UNPACK_FLOAT[enc]
        return struct.unpack(FLOAT_FORMATS[width], (v & ((1 << width) - 1)).to_bytes(width // 8, "big"))[0]
    return from_pattern(enc, v & (2**64 - 1), min(n, 64))


# --- Whole packets ----------------------------------------------------------

def model_pack(recipe, field=pack_field):
    """The packet of a recipe: fields in order, later ones over earlier ones."""
    placed, pos = [], 0
    for it in recipe:
        start = it.get("offset_bits", pos)
        placed.append((start, field(it)))
        pos = start + it["bits"]
    size = max((start + len(bits) for start, bits in placed), default=0)
    packet = ["0"] * size
    for start, bits in placed:
        packet[start : start + len(bits)] = bits
    return from_bit_string("".join(packet))


def model_unpack(packet, base, recipe, value=unpack_field):
    s = bit_string(packet)
    out, pos = {}, base
    for it in recipe:
        start = base + it["offset_bits"] if "offset_bits" in it else pos
        n = it["bits"]
        out[it["name"]] = value(s[start : start + n], it)
        pos = start + n
    return out


def model_shift(packet, base):
    """The packet moved `base` bits later, behind zero bits."""
    return from_bit_string("0" * base + bit_string(packet))

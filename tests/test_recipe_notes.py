"""Notes on recipe failures: which item, which key, and what a name that is
not accepted may have meant. The messages themselves are pinned elsewhere;
here they must stay exactly as they are, with the notes beside them."""

import pytest

from bitframe import pack_parameters, unpack_parameters
from recipes import Alias, item

PACKET = bytes(8)


def pack(*items):
    return lambda: pack_parameters(list(items))


def unpack(*items, packet=PACKET):
    return lambda: unpack_parameters(packet, 0, list(items))


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


@pytest.mark.parametrize("call, message, notes", [
    pytest.param(pack(item("a", "unsigned", 8, 1), item("apid", "unsigned", 11, 4096)),
                 "ValueError: Value 4096 is too large for 11 bits", ["recipe item 1 ('apid'), key 'value'"],
                 id="value-too-large"),
    pytest.param(pack(item("x", "unsinged", 8, 1)), "ValueError: Unsupported encoding type: unsinged",
                 ["recipe item 0 ('x'), key 'encoding'", "did you mean 'unsigned'?"], id="misspelt"),
    pytest.param(pack(item("x", "ASCII", 8, "a")), "ValueError: Unsupported encoding type: ASCII",
                 ["recipe item 0 ('x'), key 'encoding'", "did you mean 'us_ascii'?"], id="ascii"),
    pytest.param(pack(item("x", "latin-1", 8, "a")), "ValueError: Unsupported encoding type: latin-1",
                 ["recipe item 0 ('x'), key 'encoding'", "did you mean 'iso_8859_1'?"], id="latin-1-packing"),
    pytest.param(unpack(item("x", "latin-1", 8)), "ValueError: Unsupported encoding type: latin-1",
                 ["recipe item 0 ('x'), key 'encoding'", "did you mean 'latin1'?"], id="latin-1-unpacking"),
    pytest.param(pack(item("x", "latin1", 8, "a")), "ValueError: Unsupported encoding type: latin1",
                 ["recipe item 0 ('x'), key 'encoding'", "'latin1' is an unpacking name; packing names it 'iso_8859_1'"],
                 id="unpacking-name-packed"),
    pytest.param(pack(item("x", "ieee754_f32", 32, 1.0)), "ValueError: Unsupported encoding type: ieee754_f32",
                 ["recipe item 0 ('x'), key 'encoding'",
                  "'ieee754_f32' is an unpacking name; packing names the family and takes the width from bits: 'ieee754'"],
                 id="float-format-packed"),
    pytest.param(unpack(item("x", "ieee754", 32)), "ValueError: Unsupported encoding type: ieee754",
                 ["recipe item 0 ('x'), key 'encoding'", "'ieee754' is a packing name; unpacking names the width: 'ieee754_f32'"],
                 id="float-family-unpacked"),
    pytest.param(unpack(item("x", "ti", 33)), "ValueError: Unsupported encoding type: ti",
                 ["recipe item 0 ('x'), key 'encoding'", "'ti' is a packing name; unpacking names the width: 'ti_f32' or 'ti_f40'"],
                 id="float-family-odd-width"),
    pytest.param(unpack(item("x", "binary", 8)), "ValueError: Unsupported encoding type: binary",
                 ["recipe item 0 ('x'), key 'encoding'",
                  "'binary' is a packing name; to read raw bytes, unpack them as 'latin1' text"], id="binary-unpacked"),
    pytest.param(unpack(item("x", "bogus", 8)), "ValueError: Unsupported encoding type: bogus",
                 ["recipe item 0 ('x'), key 'encoding'"], id="no-guess"),
    pytest.param(pack(item("x", "unsigned", 8, 1, "LE")), "ValueError: Invalid byte_order 'LE': must be 'big' or 'little'",
                 ["recipe item 0 ('x'), key 'byte_order'", "did you mean 'little'?"], id="byte-order-le"),
    pytest.param(unpack(item("x", "unsigned", 8, byte_order="big-endian")),
                 "ValueError: Invalid byte_order 'big-endian': must be 'big' or 'little'",
                 ["recipe item 0 ('x'), key 'byte_order'", "did you mean 'big'?"], id="byte-order-big-endian"),
    pytest.param(unpack(item("a", "unsigned", 4), item("b", "unsigned", 16), packet=b"\0"),
                 "range end index 3 out of range for slice of length 1",
                 ["recipe item 1 ('b')", "the field 'b' needs bytes 0 to 2 (16 bits from bit 4); the packet has 1 byte"],
                 id="beyond-packet"),
    pytest.param(unpack(item("a", "unsigned", 8, offset_bits=64)),
                 "range end index 9 out of range for slice of length 8",
                 ["recipe item 0 ('a')", "the field 'a' needs byte 8 (8 bits from bit 64); the packet has 8 bytes"],
                 id="beyond-packet-one-byte"),
    pytest.param(pack(without(item("a", "unsigned", 8, 1), "bits")),
                 "KeyError: \"Recipe missing required field: 'bits'\"", ["recipe item 0 ('a'), key 'bits'"],
                 id="missing-bits"),
    pytest.param(pack(item("a", "unsigned", 8)), "KeyError: \"Recipe item 'a' missing required field: 'value'\"",
                 ["recipe item 0 ('a'), key 'value'"], id="missing-value"),
    pytest.param(pack(without(item("a", "unsigned", 8, 1), "name")),
                 "KeyError: \"Recipe missing required field: 'name'\"", ["recipe item 0, key 'name'"], id="no-name"),
    pytest.param(pack(item("a", "unsigned", 8, 1), 7), "TypeError: 'int' object cannot be cast as 'dict'",
                 ["recipe item 1"], id="not-a-dict"),
    pytest.param(unpack({**without(item("a", "unsigned", 8), "bits"), Alias(): "8"}),
                 "TypeError: 'str' object cannot be interpreted as an integer",
                 ["recipe item 0 ('a'), key 'bits'"], id="careful-reader"),
    pytest.param(unpack(item("a", "bcd", 8), packet=b"\xff"),
                 "ValueError: Invalid BCD digit: 255 (must be 0-9)",
                 ["recipe item 0 ('a')"], id="decoding-fails"),
])
def test_failures_name_the_item_and_key(call, message, notes):
    with pytest.raises(Exception) as raised:
        call()
    assert str(raised.value) == message
    assert raised.value.__notes__ == notes


def test_a_successful_call_leaves_no_trace():
    recipe = [item("a", "unsigned", 8, 1)]
    assert pack_parameters(recipe) == b"\x01"
    assert unpack_parameters(b"\x01", 0, recipe) == {"a": 1}

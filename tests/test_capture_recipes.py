"""Recipes read by the capture functions as the parser reads them: whatever
the packet count, a recipe the parser refuses is refused with the parser's
own exception, and one it reads is read, odd values included."""

import enum

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import bitframe
from bitframe_capture import pack_columns, unpack_columns


class Width(enum.IntEnum):
    BYTE = 8
    WORD = 16


class Index:
    """Any object with __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Item(dict):
    """A dict subclass whose own lookups the readers ignore."""

    def __getitem__(self, key):
        raise AssertionError("read through dict's own lookup")


def base(name, bits=8, **changes):
    it = {"name": name, "encoding": "unsigned", "bits": bits, "byte_order": "big", "reverse_bits": False}
    it.update(changes)
    return {k: v for k, v in it.items() if v is not MISSING}


MISSING = object()

# One item's odd value, and whether the parser reads it.
ODD = [
    ("bits", Width.WORD), ("bits", np.int64(12)), ("bits", Index(5)), ("bits", 8.0), ("bits", MISSING),
    ("bits", -1), ("encoding", "unsgined"), ("encoding", "TWOS_COMPLEMENT"), ("encoding", 3),
    ("byte_order", "middle"), ("byte_order", "LITTLE"), ("offset_bits", 8.5), ("offset_bits", np.uint8(3)),
    ("offset_bits", Index(2)), ("reverse_bits", np.True_), ("reverse_bits", 1), ("name", MISSING), ("name", 7),
]


def parser_outcome(packet, recipe):
    try:
        return bitframe.unpack_parameters(packet, 0, recipe), None
    except Exception as error:  # noqa: BLE001 - compared whole below
        return None, error


def same_exception(caught, expected):
    assert type(caught) is type(expected)
    assert str(caught) == str(expected)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.sampled_from(ODD), min_size=0, max_size=3), st.integers(0, 3), st.booleans(), st.data())
def test_capture_reads_a_recipe_as_the_parser_does(odd, count, subclass, data):
    recipe = [base("a"), base("b", 4)]
    for key, value in odd:
        at = data.draw(st.integers(0, len(recipe) - 1))
        changed = {**recipe[at], key: value}
        recipe[at] = {k: v for k, v in changed.items() if v is not MISSING}
    if subclass:
        recipe = [Item(it) for it in recipe]
    size = 16
    packets = [bytes(data.draw(st.binary(min_size=size, max_size=size))) for _ in range(count)]
    capture = b"".join(packets)
    # Zero packets: what the parser says of any packet large enough.
    row, error = parser_outcome(bytes(size), recipe)
    if error is None and count:
        rows = [bitframe.unpack_parameters(p, 0, recipe) for p in packets]
        columns = unpack_columns(capture, recipe, packet_bytes=size)
        assert list(columns) == list(rows[0])
        for name, column in columns.items():
            assert column.tolist() == [r[name] for r in rows]
    elif error is None:
        assert list(unpack_columns(capture, recipe, packet_bytes=size)) == list(row)
    else:
        with pytest.raises(Exception) as caught:
            unpack_columns(capture, recipe, packet_bytes=size)
        same_exception(caught.value, error)
        notes = getattr(caught.value, "__notes__", [])
        expected = getattr(error, "__notes__", [])
        assert notes[:len(expected)] == expected


@pytest.mark.parametrize(("change", "message"), [
    ({"bits": MISSING}, "KeyError: \"Recipe missing required field: 'bits'\""),
    ({"bits": 8.0}, "TypeError: 'float' object cannot be interpreted as an integer"),
    ({"encoding": "unsgined"}, "ValueError: Unsupported encoding type: unsgined"),
])
@pytest.mark.parametrize("count", [0, 1])
def test_refused_recipes_give_the_parsers_message_for_any_count(change, message, count):
    recipe = [base("a", **change)]
    with pytest.raises(ValueError) as caught:
        unpack_columns(bytes(2 * count), recipe, packet_bytes=2)
    assert str(caught.value) == message


def test_intenum_widths_decode():
    recipe = [base("a", Width.BYTE), base("b", Index(16), encoding="twos_complement")]
    capture = bytes([1, 0xFF, 0xFE, 2, 0, 5])
    columns = unpack_columns(capture, recipe, packet_bytes=3)
    assert columns["a"].tolist() == [1, 2] and columns["b"].tolist() == [-2, 5]
    assert list(unpack_columns(b"", recipe, packet_bytes=3)) == ["a", "b"]


def test_text_columns_pack_back():
    recipe = [base("n", 8), base("t", 32, encoding="us_ascii")]
    columns = {"n": np.arange(3, dtype=np.uint8), "t": ["ab", "cdef", ""]}
    capture = pack_columns([{**it, "value": 0 if it["name"] == "n" else ""} for it in recipe], columns)
    back = unpack_columns(capture, recipe, packet_bytes=5)
    assert back["t"].dtype.kind == "T"
    again = pack_columns([{**it, "value": 0 if it["name"] == "n" else ""} for it in recipe], back)
    assert again == capture

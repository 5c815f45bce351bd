"""Recipes read by the capture functions as the parser reads them: whatever
the packet count, a recipe the parser refuses is refused with the parser's
own exception, and one it reads is read, odd values included."""

import enum
import os
import random
import sys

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


def layout_outcome(recipe, packets):
    from bitframe_capture import Layout
    try:
        layout = Layout(recipe)
    except Exception as error:  # noqa: BLE001 - a recipe the parser refuses, refused when compiled
        # Keys that cannot be read are refused when the layout is made; an
        # unknown name in an earlier item is only refused when it is used,
        # so the parser may name that one first.
        expected = parser_outcome(packets[0], recipe)[1]
        assert type(error) is type(expected)
        return
    for packet in packets:
        row, error = parser_outcome(packet, recipe)
        if error is None:
            assert layout.unpack(packet) == row
        else:
            with pytest.raises(Exception) as caught:
                layout.unpack(packet)
            same_exception(caught.value, error)
            assert getattr(caught.value, "__notes__", []) == getattr(error, "__notes__", [])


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
    # The compiled form, made once, reads each packet as the parser does.
    layout_outcome(recipe, packets or [bytes(size)])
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


def test_layout_equals_the_functions_it_compiles():
    from bitframe_capture import Layout
    recipe = [base("a", Index(3)), base("b", 13, encoding="twos_complement", byte_order="little"),
              base("c", 16, encoding="us_ascii", offset_bits=Width.WORD), base("d", 8, reverse_bits=np.True_)]
    values = {"a": 5, "b": -1000, "c": "hi", "d": 3}
    layout = Layout([{**it, "value": values[it["name"]]} for it in recipe])
    packet = layout.pack()
    assert packet == bitframe.pack_parameters([{**it, "value": values[it["name"]]} for it in recipe])
    assert layout.unpack(packet) == bitframe.unpack_parameters(packet, 0, recipe) == values
    assert layout.unpack(b"\0" + packet, 8) == values
    assert layout.unpack(layout.pack({"b": 7, "c": "yo"})) == {**values, "b": 7, "c": "yo"}
    assert layout.pack() == packet  # values given once do not stay
    with pytest.raises(ValueError, match="'e'"):
        layout.pack({"e": 1})
    columns = {"a": np.array([1, 2], np.uint8), "b": np.array([-3, 4]), "c": ["xy", "yz"], "d": [0, 1]}
    capture = layout.pack_columns(columns)
    back = layout.unpack_columns(capture, packet_bytes=len(packet))
    assert {k: v.tolist() for k, v in back.items()} == {k: list(v) for k, v in columns.items()}
    assert unpack_columns(capture, layout, packet_bytes=len(packet)).keys() == back.keys()


def test_layout_is_a_snapshot():
    import pickle
    from bitframe_capture import Layout
    recipe = [base("a", 8, value=1), base("b", 8, value=2)]
    layout = Layout(recipe)
    recipe[0]["bits"] = 16
    recipe.append(base("c", 8, value=3))
    assert layout.pack() == b"\x01\x02"
    assert pickle.loads(pickle.dumps(layout)).pack() == b"\x01\x02"
    # Unreadable keys raise when the layout is made; unknown names when used.
    with pytest.raises(ValueError, match="missing required field: 'bits'"):
        Layout([base("a", MISSING)])
    with pytest.raises(ValueError, match="Unsupported encoding type: unsgined"):
        Layout([base("a", encoding="unsgined")]).unpack(b"\0")


def test_text_columns_stay_valid_text_while_the_capture_is_written():
    # Another thread rewrites the capture between all-ASCII and all-0xFF
    # bytes while a latin-1 column is decoded: each text may be torn, but
    # every element must be valid text (one read of each field's bytes).
    import threading
    size, count = 16, 200_000
    capture = np.full(size * count, ord("A"), np.uint8)
    ascii_bytes, high = capture.copy(), np.full_like(capture, 0xFF)
    recipe = [base("t", 8 * size, encoding="latin1")]
    stop = threading.Event()

    def write():
        while not stop.is_set():
            np.copyto(capture, high)
            np.copyto(capture, ascii_bytes)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(5):
            column = unpack_columns(capture, recipe, packet_bytes=size)["t"]
            for text in column.astype(object):
                text.encode("utf-8")
    finally:
        stop.set()
        writer.join()


@pytest.mark.parametrize("vandal", ["clear", "replace_name", "drop_recipe_item"])
def test_recipes_changed_while_they_are_read_never_crash(vandal):
    # A width whose __index__ empties or rewrites the item being read (and
    # frees what the reader had looked at): the compiled form is read from
    # what is there, or fails cleanly with the engines' exception.
    from bitframe_capture import Layout
    from recipes import Alias
    from recipes import Index as Acting

    def build():
        recipe = [base("a", 8), base("b", 8)]
        victim = recipe[1]

        def act():
            if vandal == "clear":
                victim.clear()
            elif vandal == "replace_name":
                victim["name"] = "".join(["fresh", "name"])
                victim[Alias()] = 4
            else:
                recipe.pop()
        recipe[1]["bits"] = Acting(8, act)
        return recipe

    for make in (Layout, lambda r: unpack_columns(b"", r, packet_bytes=2),
                 lambda r: unpack_columns(b"\1\2", r, packet_bytes=2)):
        try:
            make(build())
        except ValueError as error:
            assert "Recipe" in str(error) or "changed" in str(error) or "KeyError" in str(error)


def test_random_recipes_read_alike_everywhere():
    """A short seeded run of the recipe fuzz target: random recipes with odd
    values through compile, unpack_columns and the parser."""
    fuzz = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz")
    sys.path.insert(0, fuzz)
    try:
        import fuzz_recipes  # noqa: PLC0415
    finally:
        sys.path.remove(fuzz)
    for seed in range(400):
        fuzz_recipes.check(random.Random(seed))

"""Layout, the compiled form of a recipe: its unpack and pack equal the
functions they stand for, results and exceptions alike, and nothing a value
or a mapping does while it is converted can crash them."""

import collections
import gc
import math
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import bitframe
from bitframe_capture import Layout
from recipes import Index, run_in_threads


def item(name, encoding="unsigned", bits=8, **changes):
    it = {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False}
    it.update(changes)
    return it


def outcome(call):
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - compared whole below
        return None, error


def assert_same(got, want):
    (value, error), (want_value, want_error) = got, want
    if want_error is None:
        assert error is None, error
        assert _equal(value, want_value)
        return
    assert error is not None, f"returned {value!r}, expected {want_error!r}"
    assert type(error) is type(want_error)
    assert str(error) == str(want_error)
    assert getattr(error, "__notes__", []) == getattr(want_error, "__notes__", [])


def _equal(a, b):
    # Decoded dicts compare NaNs as equal (a decoded NaN is a new float).
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(_equal(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def unpacked_alike(recipe, packet, offset=0):
    want = outcome(lambda: bitframe.unpack_parameters(packet, offset, recipe))
    made, error = outcome(lambda: Layout(recipe))
    if error is not None:
        assert_same((None, error), want)
        return
    assert_same(outcome(lambda: made.unpack(packet, offset)), want)
    assert_same(outcome(lambda: made.unpack(packet, offset_bits=offset)), want)


def packed_alike(recipe, values=None):
    def function():
        given = values or {}
        for name in given:
            if name not in {it["name"] for it in recipe}:
                raise ValueError(f"no item of the layout is named {name!r}")
        return bitframe.pack_parameters([{**it, "value": given[it["name"]]} if it["name"] in given else it
                                         for it in recipe])
    made, error = outcome(lambda: Layout(recipe))
    if error is not None:
        assert_same((None, error), outcome(function))
        return
    assert_same(outcome(lambda: made.pack(values)), outcome(function))


# Fields of every kind the native walk reads and writes, with a value each.
KINDS = [
    ("unsigned", "unsigned", 13, 4321), ("twos_complement", "twos_complement", 12, -1200),
    ("ones_complement", "ones_complement", 9, -7), ("sign_magnitude", "sign_magnitude", 7, -3),
    ("bcd", "bcd", 8, 9), ("packed_bcd", "packed_bcd", 12, 123), ("f16", "ieee754_f16", 16, 1.5),
    ("f32", "ieee754_f32", 32, 28.25), ("f64", "ieee754_f64", 64, -1234.5678), ("mil", "mil_std_1750a_f32", 32, 3.0),
    ("text", "utf8", 32, "OKAY"), ("latin", "latin1", 24, "h\xe9!"), ("utf16", "utf16le", 32, "\u20ac!"),
]
BUILDER_NAME = {"ieee754_f16": "ieee754", "ieee754_f32": "ieee754", "ieee754_f64": "ieee754",
                "mil_std_1750a_f32": "mil_std_1750a"}


@st.composite
def recipes(draw):
    n = draw(st.integers(0, 6))
    recipe = []
    for i in range(n):
        name, encoding, bits, value = draw(st.sampled_from(KINDS))
        it = item(draw(st.sampled_from([name, f"{name}{i}", "dup"])), encoding, bits,
                  byte_order=draw(st.sampled_from(["big", "little", "LITTLE", "middle"])),
                  reverse_bits=draw(st.booleans()), value=value)
        if draw(st.booleans()):
            it["offset_bits"] = draw(st.integers(0, 80))
        if draw(st.integers(0, 9)) == 0:
            it["encoding"] = draw(st.sampled_from(["unsgined", "ieee754_f128", "binary"]))
        recipe.append(it)
    return recipe


@settings(max_examples=300, deadline=None)
@given(recipes(), st.binary(max_size=24), st.integers(0, 20))
def test_unpack_equals_unpack_parameters(recipe, packet, offset):
    unpacked_alike(recipe, packet, offset)


@settings(max_examples=300, deadline=None)
@given(recipes(), st.data())
def test_pack_equals_pack_parameters(recipe, data):
    for it in recipe:
        it["encoding"] = BUILDER_NAME.get(it["encoding"], it["encoding"])
        if not data.draw(st.integers(0, 4)):
            del it["value"]
    names = [it["name"] for it in recipe] + ["nobody"]
    values = data.draw(st.none() | st.dictionaries(st.sampled_from(names), st.sampled_from(
        [0, 1, 300, -5, 2.5, "OK", "h\xe9!", b"x", None, Index(3)])))
    packed_alike(recipe, values)


BIG = item("a", "unsigned", 16)
REFUSED_UNPACKS = [
    pytest.param([BIG], b"\x01", 0, id="short packet"),
    pytest.param([BIG], b"\x01\x02", 1, id="offset past the end"),
    pytest.param([BIG], bytearray(b"\x01\x02"), 0, id="packet not bytes"),
    pytest.param([BIG], b"\x01\x02", -1, id="negative offset"),
    pytest.param([BIG], b"\x01\x02", 2**64, id="offset beyond 64 bits"),
    pytest.param([BIG], b"\x01\x02", "0", id="offset not an int"),
    pytest.param([item("a", "bcd", 8)], b"\xff", 0, id="not a BCD digit"),
    pytest.param([item("a", "ieee754_f128", 128)], bytes(16), 0, id="binary128"),
    pytest.param([item("a", "utf8", 16)], b"\xff\xfe", 0, id="not UTF-8"),
    pytest.param([item("a", "us_ascii", 8)], b"\xc1", 0, id="not ASCII"),
    pytest.param([item("a", encoding="unsgined")], b"\0", 0, id="unknown encoding"),
    pytest.param([item("a", byte_order="middle")], b"\0", 0, id="unknown byte order"),
    pytest.param([item("a"), item("b", offset_bits=2**64 - 1)], b"\0", 0, id="field past bit 2**64"),
]


@pytest.mark.parametrize(("recipe", "packet", "offset"), REFUSED_UNPACKS)
def test_unpack_refuses_as_the_function_does(recipe, packet, offset):
    unpacked_alike(recipe, packet, offset)
    with pytest.raises(Exception):  # noqa: B017, PT011 - each row is one the function refuses
        bitframe.unpack_parameters(packet, offset, recipe)


def valued(name, value, encoding="unsigned", bits=8, **changes):
    return item(name, encoding, bits, value=value, **changes)


REFUSED_PACKS = [
    pytest.param([valued("a", 256)], None, id="too large"),
    pytest.param([valued("a", 1)], {"a": -1}, id="negative unsigned"),
    pytest.param([valued("a", 1)], {"a": "one"}, id="str for an int"),
    pytest.param([valued("a", 1)], {"a": 2.0}, id="float for an int"),
    pytest.param([item("a")], None, id="no value"),
    pytest.param([item("a"), valued("b", 1)], {"b": 2}, id="no value for an item not given"),
    pytest.param([valued("a", 1)], {"b": 2}, id="a name no item has"),
    pytest.param([valued("a", 1)], {"a": 1, 7: 2}, id="a key not a str"),
    pytest.param([valued("a", 1, byte_order="middle")], None, id="unknown byte order"),
    pytest.param([valued("a", 1, encoding="ieee754_f32", bits=32)], None, id="a parser encoding"),
    pytest.param([valued("a", "\xe9", encoding="us_ascii")], None, id="not ASCII"),
    pytest.param([valued("a", "abc", encoding="utf8", bits=16)], None, id="text too long"),
    pytest.param([valued("a", 1.0, encoding="ieee754", bits=24)], None, id="no 24-bit float"),
    pytest.param([valued("a", 1e300, encoding="ieee754", bits=32)], None, id="float beyond binary32"),
    pytest.param([valued("a", b"toolong", encoding="binary", bits=16)], None, id="bytes too long"),
    pytest.param([valued("a", 1, offset_bits=2**64 - 4)], None, id="packet too large"),
    pytest.param([valued("a", 1)], [("a", 2)], id="values not a mapping"),
]


@pytest.mark.parametrize(("recipe", "values"), REFUSED_PACKS)
def test_pack_refuses_as_the_function_does(recipe, values):
    packed_alike(recipe, values)


def test_any_mapping_gives_the_values():
    recipe = [valued("a", 1), valued("b", 2, "twos_complement", 12, byte_order="little"), valued("a", 3)]
    layout = Layout(recipe)
    expected = bitframe.pack_parameters([{**it, "value": 9 if it["name"] == "a" else it["value"]} for it in recipe])
    for values in ({"a": 9}, collections.OrderedDict(a=9), collections.ChainMap({"a": 9}), {"a": Index(9)}):
        assert layout.pack(values) == expected
    assert layout.pack({}) == layout.pack(None) == layout.pack() == bitframe.pack_parameters(recipe)
    assert layout.unpack(expected) == {"a": 9, "b": 2}


def test_values_that_run_code_while_packed_never_crash():
    # A value's __index__ empties the mapping, drops the last reference to
    # the layout but the call's own, and packs and unpacks with it again:
    # every value was picked and held before any of it ran.
    recipe = [valued(name, 0, bits=8) for name in "abcd"]
    held = [Layout(recipe)]
    values = {name: Index(i + 1) for i, name in enumerate("abcd")}

    def vandal():
        values.clear()
        layout = held.pop()
        gc.collect()
        assert layout.unpack(b"\1\2\3\4") == {"a": 1, "b": 2, "c": 3, "d": 4}
        assert layout.pack({"a": 7}) == b"\7\0\0\0"

    values["b"] = Index(2, vandal)
    assert held[0].pack(values) == b"\1\2\3\4"

    # Plain values before it are borrowed from the mapping until then: the
    # ones after it must still be held when it has emptied the mapping.
    recipe = [valued(name, 0, bits=16) for name in "abcd"]
    values = {name: int(str(1000 + i)) for i, name in enumerate("abcd")}  # held by the mapping alone
    values["c"] = Index(1002, lambda: (values.clear(), gc.collect()))
    assert Layout(recipe).pack(values) == bytes.fromhex("03e8 03e9 03ea 03eb")
    # A value that fails after code has run is reported as the function
    # reports it for the values as they were picked.
    values = {"a": Index(1, lambda: values.clear()), "b": -1}
    with pytest.raises(ValueError, match="recipe item 1") as caught:
        Layout(recipe).pack(values)
    assert "OverflowError" in str(caught.value) or "negative" in str(caught.value)


def test_bad_calls():
    layout = Layout([valued("a", 1)])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'packet'"):
        layout.unpack()
    with pytest.raises(TypeError, match="unexpected keyword argument 'offset'"):
        layout.unpack(b"\0", offset=3)
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        layout.pack({}, {})
    with pytest.raises(TypeError, match="multiple values for argument 'packet'"):
        layout.unpack(b"\0", packet=b"\0")
    assert layout.pack(values={"a": 4}) == b"\4"


def test_layouts_pickle_and_share_across_threads():
    recipe = [valued(name, i, "twos_complement", 7 + i) for i, name in enumerate("abcdef")]
    layout = pickle.loads(pickle.dumps(Layout(recipe)))
    assert type(layout) is Layout and layout.names == list("abcdef")
    packet = bitframe.pack_parameters(recipe)
    failures = []

    def work(k):
        for i in range(2000):
            values = {"a": (i + k) % 64 - 32}
            got = layout.unpack(layout.pack(values))
            if got != {**dict(zip("abcdef", range(6))), **values}:
                failures.append(got)

    run_in_threads(work, 4)
    assert not failures
    assert layout.pack() == packet

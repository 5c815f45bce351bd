"""Regression tests for what the sanitizer runs and the fuzzers found, one per
finding, named after what it showed. They assert the right result in any
build; under scripts/sanitize they also fail on the undefined behaviour or
memory error that the original fault caused. (Findings in the plain C++
codecs that Python cannot reach are kept as saved inputs in fuzz/regressions,
replayed by scripts/sanitize and fuzz/run.)"""

import pytest

from bitframe import pack_parameters, unpack_parameters
from recipes import item, without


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


# Python code that runs inside a call (a key's __eq__ during a dict lookup, a
# value's __index__, another thread meanwhile) may change or free any part of
# the recipe. What the engines read before it must not be used after it.

class HookKey(str):
    """A str key whose comparison runs an action (a lookup of an equal key calls it)."""

    __hash__ = str.__hash__

    def __new__(cls, text, action=None):
        key = super().__new__(cls, text)
        key.action = action
        return key

    def __eq__(self, other):
        if self.action:
            action, self.action = self.action, None  # once: a lookup may compare again
            action()
        return str.__eq__(self, other)


@pytest.mark.parametrize("first, replacement, expected", [
    # The replaced float is freed: reading the old one was a use after free.
    pytest.param(item("a", "ieee754", 32, float("1.5")), 2.5, "4020000002", id="freed-float"),
    pytest.param(item("a", "unsigned", 8, 1), 255, "ff02", id="replaced-int"),
])
def test_pack_reads_a_value_replaced_by_a_keys_eq_afresh(first, replacement, expected):
    def replace():
        first["value"] = replacement
    second = item("b", "unsigned", None, 2)
    del second["bits"]
    second[HookKey("bits", replace)] = 8
    assert pack_parameters([first, second]).hex() == expected


def test_pack_while_another_thread_replaces_a_value():
    import sys
    import threading

    from recipes import Alias

    first = item("a", "ieee754", 32, 0.0)
    second = item("b", "unsigned", None, 2)
    del second["bits"]
    second[Alias()] = 8
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            first["value"] = float(i)
            i += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=churn)
    thread.start()
    try:
        for _ in range(20000):
            packet = pack_parameters([first, second])
            value = unpack_parameters(packet, 0, [item("a", "ieee754_f32", 32)])["a"]
            assert packet[4] == 2 and value == int(value) >= 0
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("careful", [False, True], ids=["plain-item", "careful-item"])
@pytest.mark.parametrize("key, new, was, now", [
    ("bits", 16, "8 bits at bit 8", "16 bits at bit 8"),
    ("offset_bits", 4, "8 bits at bit 8", "8 bits at bit 4"),
])
def test_pack_refuses_an_item_resized_during_the_call(careful, key, new, was, now):
    # The packet is sized before any value is converted; writing a field that
    # has since grown or moved would cut it (01 00 instead of 01 ff or 01 00 ff).
    from recipes import Index

    second = item("b", "unsigned", 8, 0xFF)
    if careful:  # read key by key, not by the one-pass reader
        del second["bits"]
        second[HookKey("bits")] = 8

    def resize():
        second[key] = new
    first = item("a", "unsigned", 8, Index(1, resize))
    with pytest.raises(ValueError) as raised:
        pack_parameters([first, second])
    assert str(raised.value) == (f"RuntimeError: Recipe item 1 ('b') changed during the call: it is {now} "
                                 f"but was {was} when the packet was sized")


def test_pack_names_the_byte_order_it_read_though_the_value_dropped_it():
    # The byte order is read before the value converts and reported after it:
    # the str must still be held when the value's __index__ has replaced it.
    from recipes import Index

    order = "".join(["mid", "dle"])  # a str only the item holds
    d = item("a", "unsigned", 8, None, order)

    def drop():
        d["byte_order"] = "big"
    d["value"] = Index(1, drop)
    del order
    with pytest.raises(ValueError, match=r"Invalid byte_order 'middle'"):
        pack_parameters([d])


def test_a_name_freed_by_a_keys_eq_is_not_matched_by_its_old_address():
    # Names matched earlier in a call are remembered by str object. A key's
    # __eq__ may free such a str and make another one, which the allocator
    # then places at the same address: it must be matched afresh.
    class Plain(dict):  # read in one pass but never remembered between calls
        pass

    stale = 0
    for _ in range(50):
        first = Plain(item("a", "".join(["twos_", "complement"]), 8))
        second = without(item("b", "unsigned", 8), "name")
        parts = ["nonsense", "_encodi"]  # as long as "twos_complement"

        def swap():
            first["encoding"] = "unsigned"
            second["encoding"] = "".join(parts)
        second[HookKey("name", swap)] = "b"
        try:
            unpack_parameters(b"\x00\x00", 0, [first, second])
            stale += 1
        except ValueError as e:
            assert str(e) == "ValueError: Unsupported encoding type: nonsense_encodi"
    assert stale == 0

"""Items used again: the engines remember unchanged item dicts between calls,
so every change to a remembered item must show in the next call exactly as
it would for an item never seen before (a dict subclass, never remembered)."""

import random
import subprocess
import sys
import textwrap

import pytest
from recipes import Alias, Index, item

from bitframe import pack_parameters, unpack_parameters


class Unremembered(dict):
    pass


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return type(e), str(e)


def both(d):
    packet = b"\xa5\x5a\xc3\x3c"
    return outcome(pack_parameters, [d]), outcome(unpack_parameters, packet, 0, [d])


def _set(key, value):
    return lambda d: d.__setitem__(key, value)


def _del(key):
    return lambda d: d.__delitem__(key)


CHANGES = {
    "bits": _set("bits", 12),
    "bits under an equal non-str key": lambda d: d.__setitem__(Alias(), 4),
    "encoding": _set("encoding", "twos_complement"),
    "encoding refused": _set("encoding", "ascii"),
    "name": _set("name", "b"),
    "byte order": lambda d: d.update(bits=16, byte_order="little"),
    "byte order bad": _set("byte_order", "network"),
    "reverse_bits": _set("reverse_bits", True),
    "offset added": _set("offset_bits", 3),
    "offset by setdefault": lambda d: d.setdefault("offset_bits", 8),
    "key removed": _del("byte_order"),
    "bits popped": lambda d: d.pop("bits"),
    "last key popped": lambda d: d.popitem(),
    "cleared and refilled": lambda d: (d.clear(), d.update(item("z", "utf8", 16, "hi"))),
    "merged": lambda d: d.__ior__({"bits": 5, "encoding": "sign_magnitude"}),
    "reinitialised": lambda d: d.__init__(bits=3),
    "non-str key added": _set(1, "one"),
    "value replaced": _set("value", 200),
    "value by update": lambda d: d.update(value=17),
    "value not plain": _set("value", Index(9)),
    "value of the wrong type": _set("value", "seven"),
    "value removed": _del("value"),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_changed_item_reads_as_a_new_one(change):
    d = item("a", "unsigned", 8, 7)
    both(d)
    both(d)  # remembered by now
    change(d)
    expected = both(Unremembered(d))
    assert both(d) == expected
    assert both(d) == expected  # and remembered again


def test_new_values_in_a_remembered_item():
    d = item("a", "unsigned", 16, 0, byte_order="little")
    recipe = [item("h", "unsigned", 8, 0xAB), d]
    for v in (1, 0x1234, 0xFFFF, Index(5), 0x10000, 3):
        d["value"] = v
        assert outcome(pack_parameters, recipe) == outcome(pack_parameters, [Unremembered(x) for x in recipe])


def test_items_made_anew_for_every_call():
    # Freed dicts' memory is soon reused for new ones: a new item at a
    # remembered item's address must never be taken for it.
    rng = random.Random(7)
    encodings = ["unsigned", "twos_complement", "sign_magnitude", "ones_complement"]
    for _ in range(3000):
        recipe = [
            item(f"f{i}", rng.choice(encodings), rng.choice([4, 8, 12, 16]), rng.randrange(8),
                 rng.choice(["big", "little"]))
            for i in range(rng.randrange(1, 5))
        ]
        fresh = [Unremembered(d) for d in recipe]
        packet = outcome(pack_parameters, recipe)
        assert packet == outcome(pack_parameters, fresh)
        if isinstance(packet, bytes):
            assert unpack_parameters(packet, 0, recipe) == unpack_parameters(packet, 0, fresh)


def test_many_items_remembered_changed_and_freed():
    # Enough items to fill the memo past its largest size, most of them used
    # again, some changed and some freed between calls.
    rng = random.Random(11)

    def new_item(i):
        return item(f"f{i}", rng.choice(["unsigned", "twos_complement", "sign_magnitude"]), rng.choice([8, 12, 16]),
                    byte_order=rng.choice(["big", "little"]), offset_bits=rng.randrange(0, 64))

    pool = [new_item(i) for i in range(6000)]
    packet = bytes(rng.randrange(256) for _ in range(16))
    for _ in range(10):
        recipe = pool[:]
        got = outcome(unpack_parameters, packet, 0, recipe)
        assert got == outcome(unpack_parameters, packet, 0, [Unremembered(d) for d in recipe])
        for i in rng.sample(range(len(pool)), 600):
            pool[i] = new_item(i)
        for d in rng.sample(pool, 200):
            d["bits"] = rng.choice([4, 9, 16])


class Telemetry:
    def __init__(self):
        self.name, self.encoding, self.bits, self.byte_order, self.reverse_bits = "a", "unsigned", 8, "big", False
        self.value = 5


def test_an_objects_dict_changed_through_its_attributes():
    # Attribute stores change an object's __dict__ without going through the
    # dict; the result must follow them all the same.
    objects = [Telemetry() for _ in range(3)]
    for round_ in range(50):  # long enough for the stores to be specialised
        for obj in objects:
            d = vars(obj)
            assert both(d) == both(Unremembered(d))
            obj.bits = 8 + round_ % 9
            obj.value = round_
            obj.byte_order = "little" if round_ % 3 else "big"


def test_engines_called_while_the_interpreter_shuts_down():
    # Exit handlers registered before the import run after the memo has
    # stopped; items remembered earlier and changed since must read anew.
    script = textwrap.dedent("""
        import atexit
        def late():
            d["bits"] = 16
            print(bitframe.pack_parameters([d]).hex(), bitframe.unpack_parameters(b"\\x12\\x34", 0, [d]))
        atexit.register(late)
        import bitframe
        d = {"name": "a", "encoding": "unsigned", "bits": 8, "byte_order": "big", "reverse_bits": False, "value": 7}
        for _ in range(3):
            bitframe.pack_parameters([d]), bitframe.unpack_parameters(b"\\x12\\x34", 0, [d])
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["0007", "{'a':", "4660}"]

"""Memory and reference checks: every function, on its success path and on each
kind of failure, and both recipe engines with ordinary and hostile recipes,
called many times while the process's allocations stay steady.

A decoding loop runs for months: one object or buffer kept per call would be
fatal. Each case is called a few hundred times to warm up (interned strings, the
exception types made on first use), then again; afterwards the live
allocations (sys.getallocatedblocks()) must not have grown by anything like
one block per call, and every object the case holds must have the reference
count it started with.
"""

import ctypes
import gc
import inspect
import sys

import pytest

import bitframe
from recipes import Alias, item

ROUNDS = 300
# sys.getallocatedblocks() counts pymalloc's blocks. Under the raw allocator
# (PYTHONMALLOC=malloc, as in the sanitizer run) it counts nothing; there the
# reference counts are still checked, with fewer calls, and AddressSanitizer
# watches the native heap.
PYMALLOC = sys.getallocatedblocks() > 0
if not PYMALLOC:
    ROUNDS = 30
TOLERANCE = ROUNDS // 20
IMMORTAL = sys.getrefcount(None)  # the reference count every immortal object reports


def objects_in(value, seen=None):
    """The containers and other non-immortal objects a case holds, to check their reference counts."""
    seen = {} if seen is None else seen
    if id(value) in seen or sys.getrefcount(value) >= IMMORTAL:
        return seen
    seen[id(value)] = value
    if isinstance(value, dict):
        for k, v in value.items():
            objects_in(k, seen)
            objects_in(v, seen)
    elif isinstance(value, (list, tuple)):
        for v in value:
            objects_in(v, seen)
    return seen


def assert_steady(call, expected, held=()):
    """Calls `call` many times; it must raise `expected` (or succeed when None)
    every time, without growing the allocations or any held object's refcount.
    A call marked `cyclic` makes reference cycles of its own (classes, closures
    over the recipe), which only a full collection frees."""
    cyclic = getattr(call, "cyclic", False)

    def once():
        if expected is None:
            call()
            return
        try:
            call()
        except expected:
            return
        raise AssertionError(f"no {expected.__name__} raised")

    def growth(rounds):
        # Garbage from one call (such as a cycle through an exception's
        # traceback) stays in the youngest generation until the collection
        # after the loop.
        gc.collect(2 if cyclic else 0)
        gc.disable()
        try:
            before = sys.getallocatedblocks()
            for _ in range(rounds):
                once()
            gc.collect(2 if cyclic else 0)
            return sys.getallocatedblocks() - before
        finally:
            gc.enable()

    objects = list(objects_in(list(held)).values())
    # The first round settles one-off allocations (caches, the exception types
    # made on first use). A window of calls can still end a few dozen blocks
    # up whatever its length (the interpreter's free lists), so what counts is
    # how much more a window of twice the calls adds: one block kept per call
    # shows up as ROUNDS blocks. A cache of the interpreter's can also settle
    # late, so a case gets three tries; a leak of one block in twenty calls
    # fails all three.
    growth(ROUNDS)
    refcounts = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        grown = growth(2 * ROUNDS) - growth(ROUNDS)
        if grown < TOLERANCE:
            break
    assert not PYMALLOC or grown < TOLERANCE, f"allocations grew by {grown} more over {2 * ROUNDS} calls than over {ROUNDS}"
    assert [sys.getrefcount(o) for o in objects] == refcounts, "a reference was kept or dropped"


def test_the_check_sees_a_kept_object_and_a_kept_reference():
    # The checks below are only as good as this: under either allocator an
    # object kept per call, or one reference kept per call, must fail them.
    kept = []
    if PYMALLOC:
        with pytest.raises(AssertionError, match="allocations grew"):
            assert_steady(lambda: kept.append(object()), None)
    held = [1.5]
    with pytest.raises(AssertionError, match="reference was kept"):
        assert_steady(lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(held)), None, held=(held,))


# --- the stand-alone functions ------------------------------------------------------


class Index:
    """An int-like object; with an exception class, its __index__ raises a new one."""

    def __init__(self, value, error=None):
        self.value, self.error = value, error

    def __index__(self):
        if self.error:
            raise self.error("from __index__")
        return self.value


class Floaty:
    def __float__(self):
        raise ArithmeticError("no float")


# Per argument kind: a good value, and the failures its conversion can have.
U64 = (2**64 - 1, [("x", TypeError), (-1, OverflowError), (2**64, OverflowError),
                   (Index(0, RuntimeError), RuntimeError)])
I64 = (-5, [(1.5, TypeError), (2**63, OverflowError), (Index(0, LookupError), LookupError)])
U32 = (8, [(None, TypeError), (-1, OverflowError), (2**32, OverflowError)])
U128 = (2**127 + 5, [("x", TypeError), (-1, ValueError), (2**128, OverflowError)])
F64 = (-1.5e300, [("x", TypeError), (10**400, OverflowError), (Floaty(), ArithmeticError)])
F32 = (65504.0, F64[1])
BOOL = (True, [(1, TypeError), (None, TypeError)])
BYTES = (b"\xef\xbb\xbfabc", [(bytearray(b"a"), TypeError), ("a", TypeError)])
TEXT = ("h\xe9llo \u20ac", [(b"a", TypeError), ("\ud800", UnicodeEncodeError)])

# Arguments that the function accepts, where the kinds' good values are not.
GOOD = {
    "decode_unpacked_bcd": [0x0102, 16, False], "decode_packed_bcd": [0x12C, 12, True],
    "decode_us_ascii": [b"abc"], "decode_utf16": [b"\xff\xfea\x00"], "decode_utf16le": [b"a\x00\xac\x20"],
    "decode_utf16be": [b"\xd8\x3d\xde\x00"], "decode_utf32": [b"\x00\x00\xfe\xff\x00\x01\xf6\x00"],
    "decode_utf32le": [b"a\x00\x00\x00"], "decode_utf32be": [b"\x00\x00\x20\xac"],
    "encode_unpacked_bcd": [-5, 16, True], "encode_packed_bcd": [-5, 8, True],
    "encode_us_ascii": ["hello"], "encode_iso_8859_1": ["h\xe9llo"],
}

FLOAT_ENCODERS = {"encode_ieee754_f16": F32, "encode_ieee754_f32": F32, "encode_ieee754_f64": F64}


def kinds_of(name):
    """The argument kinds of a function, by its parameters."""
    params = list(inspect.signature(getattr(bitframe, name)).parameters)
    if name.startswith(("decode_utf", "decode_us", "decode_iso", "decode_win")):
        return [BYTES]
    if name.startswith("encode_utf") or name in ("encode_us_ascii", "encode_iso_8859_1", "encode_windows_1252"):
        return [TEXT]
    if name == "decode_ieee754_f128":
        return [U128]
    if name in FLOAT_ENCODERS:
        return [FLOAT_ENCODERS[name]]
    if name.startswith("encode_") and params == ["_value"]:
        # The refusing encoders convert their argument as a float first.
        return [F32 if name.endswith("_f32") else F64]
    if params == ["_value"] or params == ["value"]:
        return [U64]
    value = I64 if name.startswith("encode_") else U64
    return [value, U32, BOOL][: len(params)]


# What each function's own code refuses, beyond its argument conversions.
NATIVE_FAILURES = {
    "decode_unpacked_bcd": [(0x0A, 8)], "decode_packed_bcd": [(0xA, 4), (0x12, 8, True)],
    "decode_us_ascii": [(b"a\x80",)], "decode_windows_1252": [(b"\xef\xbb\xbf\xff",)],
    "decode_utf8": [(b"\xe0\x80",), (b"\xf0\x9f",)], "decode_utf16": [(b"\x00",), (b"\xd8\x00",)],
    "decode_utf16le": [(b"\x00\xd8",)], "decode_utf16be": [(b"\xdc\x00",)],
    "decode_utf32": [(b"\x00",), (b"\x00\x11\x00\x00",)], "decode_utf32le": [(b"\x00\xd8\x00\x00",)],
    "decode_utf32be": [(b"\x00\x00\xd8\x00",)],
    "encode_ones_complement": [(128, 8), (0, 65)], "encode_twos_complement": [(-129, 8), (0, 65)],
    "encode_sign_magnitude": [(0, 1), (-128, 8)], "encode_unpacked_bcd": [(-1, 8), (100, 16), (1, 4)],
    "encode_packed_bcd": [(-1, 8), (100, 8), (10**16, 72, True)],
    "encode_us_ascii": [("a\xe9",)], "encode_iso_8859_1": [("\u20ac",)], "encode_windows_1252": [("\x80",)],
}


def cases_for(name):
    """(label, args, kwargs, expected exception) for every kind of call of one function."""
    kinds = kinds_of(name)
    good = GOOD.get(name, [k[0] for k in kinds])
    refuses = name.endswith(("_f80", "_f48", "_f40")) or ("_1985_" in name or "mil_std" in name or "_dec_" in name
                                                           or "_ibm_" in name or "_ti_" in name
                                                           or name == "encode_ieee754_f128")
    cases = [("success", good, {}, NotImplementedError if refuses else None)]
    params = list(inspect.signature(getattr(bitframe, name)).parameters)
    cases.append(("by-keyword", [], dict(zip(params, good)), NotImplementedError if refuses else None))
    cases.append(("too-many-arguments", good + [0, 0, 0], {}, TypeError))
    cases.append(("unknown-keyword", good, {"nonsense": 1}, TypeError))
    cases.append(("given-twice", good, {params[0]: good[0]}, TypeError))
    cases.append(("missing", [], {}, TypeError))
    for i, (_, failures) in enumerate(kinds):
        for bad, exc in failures:
            args = list(good)
            args[i] = bad
            cases.append((f"{params[i]}={bad!r}", args, {}, exc))
    for args in NATIVE_FAILURES.get(name, []):
        cases.append((f"refused{args!r}", list(args), {}, ValueError))
    return cases


STANDALONE = [name for name in bitframe.__all__ if name not in ("pack_parameters", "unpack_parameters")]


def test_every_standalone_function_is_covered():
    assert len(STANDALONE) == 60
    assert set(NATIVE_FAILURES) <= set(STANDALONE)


@pytest.mark.parametrize("name", STANDALONE)
def test_standalone_function_keeps_no_memory(name):
    function = getattr(bitframe, name)
    for label, args, kwargs, expected in cases_for(name):
        try:
            assert_steady(lambda: function(*args, **kwargs), expected, held=(args, kwargs))
        except AssertionError as e:
            raise AssertionError(f"{name}, {label}: {e}") from None


# --- the recipe engines -----------------------------------------------------------

PACK_ALL = [
    item("u", "unsigned", 13, 0x1ABC, "little"), item("t", "twos_complement", 7, -3, reverse_bits=True),
    item("o", "ones-complement", 9, -200), item("s", "signmagnitude", 64, -(2**62)), item("b", "bcd", 24, 987),
    item("bs", "bcd_signed", 16, -42), item("p", "packedbcd", 12, 123), item("ps", "packed_bcd_signed", 20, -4567),
    item("h", "ieee754", 16, 0.1), item("f", "IEEE_754", 32, -2.5), item("d", "ieee-754", 64, 1e300, "little"),
    item("u8", "utf-8", 40, "h\xe9\u20ac"), item("u16", "utf16", 48, "ab"), item("u16l", "utf_16_le", 32, "\U0001f600"),
    item("u16b", "utf-16be", 24, "xyz"), item("u32", "utf32", 64, "a"), item("u32l", "utf-32le", 32, "b"),
    item("u32b", "utf_32_be", 32, "c", "little"), item("a", "us-ascii", 24, "abc"), item("l", "iso8859_1", 16, "\xe9"),
    item("w", "windows1252", 16, "\u20ac\u0178"), item("r", "binary", 20, b"\x01\x02\x03", reverse_bits=True),
    item("ra", "binary", 16, bytearray(b"\xff\x00")), item("rl", "binary", 12, [1, 2, 255], "little"),
    item("at", "unsigned", 8, 5, offset_bits=3), item("big", "unsigned", 64, 2**64 - 1),
]
UNPACK_ALL = [
    item("u", "unsigned", 13, byte_order="little"), item("t", "twos_complement", 7, reverse_bits=True),
    item("o", "onescomplement", 9), item("s", "sign_magnitude", 70), item("b", "bcd", 16, offset_bits=0),
    item("p", "packed-bcd", 8, offset_bits=0), item("h", "ieee754_f16", 16), item("f", "ieee754-f32", 32),
    item("d", "ieee754_f64", 64, byte_order="little"),
    item("u8", "utf8", 16, offset_bits=200), item("u16", "utf-16", 16, offset_bits=0), item("u16l", "utf16le", 16),
    item("u16b", "utf-16be", 16, byte_order="little"), item("u32", "utf32", 32, offset_bits=0),
    item("u32l", "utf-32le", 32, offset_bits=24), item("u32b", "utf32be", 32, offset_bits=96),
    item("a", "us_ascii", 8, offset_bits=200), item("l", "latin1", 24, offset_bits=2),
    item("i", "iso-8859-1", 8, offset_bits=0), item("w", "windows-1252", 24, offset_bits=4),
    item("wide", "unsigned", 200, offset_bits=1, reverse_bits=True), item("z", "unsigned", 0),
]
PACKET = bytes([0, 0, 0, 0x61, 0, 0, 0, 0x62, 0, 0, 0, 0x63, 0, 0, 0, 0x64]) + b"\x12\x34abc\xe9" + bytes(range(40))


class StrName(str):
    pass


class Loud(dict):
    def __missing__(self, key):
        raise AssertionError("consulted")


class Boom:
    """A recipe sequence whose length fails and whose items may fail."""

    def __init__(self, items, fail_at=None):
        self.items, self.fail_at = items, fail_at

    def __len__(self):
        raise RuntimeError("len is only a hint")

    def __getitem__(self, i):
        if i == self.fail_at:
            raise KeyError("broken")
        return self.items[i]


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def vandalised_recipe():
    """A recipe whose conversions clear the recipe and rewrite an item mid-call."""
    recipe = []
    victim = item("b", "unsigned", 8, 2)
    state = []

    def vandalise():
        state.append(1)
        if len(state) == 2:
            recipe.clear()
            victim.clear()
            victim.update(item("b", "utf8", 16, "zz"))

    class Mutating:
        def __index__(self):
            vandalise()
            return 8

    recipe.extend([item("a", "unsigned", Mutating(), 1), victim])
    return recipe


def self_deleting_value():
    d = item("a", "unsigned", 8)

    class SelfDeleting:
        def __index__(self):
            del d["value"]
            return 5

    d["value"] = SelfDeleting()
    return [d]


def pack(recipe):
    return lambda: bitframe.pack_parameters(recipe)


def unpack(packet, offset, recipe):
    return lambda: bitframe.unpack_parameters(packet, offset, recipe)


def fresh_pack(make):
    """A recipe made afresh for every call, since the call changes it."""

    def call():
        return bitframe.pack_parameters(make())

    call.cyclic = True
    return call


MANY = [item(f"f{i}", "unsigned", 3, i % 8) for i in range(150)]  # beyond the engines' inline storage
KELVIN = [item("a", "PAC\u212aED_BCD", 8, 12, "B\u0130G"), item("b", "PAC\u212aED_BCD", 8, 12, "\u212aig")]

ENGINE_CASES = [
    pytest.param(pack(PACK_ALL), None, id="pack-every-encoding"),
    pytest.param(pack(tuple(PACK_ALL)), None, id="pack-tuple"),
    pytest.param(pack(MANY), None, id="pack-many-items"),
    pytest.param(pack(range(0)), None, id="pack-range-recipe"),
    pytest.param(pack([Loud(item("a", "unsigned", 8, 7)), {**item("a", "unsigned", 0, 0), 1: 2}]), None,
                 id="pack-dict-subclass-and-odd-keys"),
    pytest.param(pack([{**{k: v for k, v in item("a", "unsigned", 8, 3).items() if k != "bits"}, Alias(): 8}]), None,
                 id="pack-non-str-key"),
    pytest.param(pack([item(StrName("n"), StrName("UTF8"), Index(16), StrName("ab"), StrName("little"),
                            offset_bits=Index(8))]), None, id="pack-subclasses-and-index"),
    pytest.param(fresh_pack(vandalised_recipe), ValueError, id="pack-recipe-vandalised-during-call"),
    pytest.param(fresh_pack(self_deleting_value), None, id="pack-value-frees-itself"),
    pytest.param(pack(Boom([item("a", "unsigned", 8, 1)])), None, id="pack-len-fails"),
    pytest.param(pack(Boom([item("a", "unsigned", 8, 1)], fail_at=0)), KeyError, id="pack-iteration-fails"),
    pytest.param(pack("abc"), TypeError, id="pack-str-recipe"),
    pytest.param(pack({"name": "a"}), TypeError, id="pack-dict-recipe"),
    pytest.param(pack([1]), ValueError, id="pack-item-not-dict"),
    pytest.param(pack([item("a", "unsigned", 8, 1), {"name": "b"}]), ValueError, id="pack-missing-bits"),
    pytest.param(pack([{k: v for k, v in item("a", "unsigned", 8, 1).items() if k != "byte_order"}]), ValueError,
                 id="pack-missing-byte-order"),
    pytest.param(pack([item("a", "unsigned", 8)]), ValueError, id="pack-missing-value"),
    pytest.param(pack([item("a", "unsigned", -1, 1)]), ValueError, id="pack-bits-overflow"),
    pytest.param(pack([item("a", "unsigned", 8, 1, offset_bits=None)]), ValueError, id="pack-offset-none"),
    pytest.param(pack([item("a", "unsigned", 8, 1, reverse_bits=1)]), ValueError, id="pack-reverse-not-bool"),
    pytest.param(pack([item(1, "unsigned", 8, 1)]), ValueError, id="pack-name-not-str"),
    pytest.param(pack([item("a", "utf-7", 8, 1)]), ValueError, id="pack-unsupported-encoding"),
    pytest.param(pack([item("a", "unsigned", 8, 1, "middle")]), ValueError, id="pack-bad-byte-order"),
    pytest.param(pack(KELVIN), ValueError, id="pack-non-ascii-names"),
    pytest.param(pack([item("a", "unsigned", 8, 256)]), ValueError, id="pack-value-too-large"),
    pytest.param(pack([item("a", "unsigned", 8, "x")]), ValueError, id="pack-value-wrong-type"),
    pytest.param(pack([item("a", "unsigned", 8, Index(1, RuntimeError))]), ValueError, id="pack-index-raises"),
    pytest.param(pack([item("a", "unsigned", 8, Index(1, Unprintable))]), ValueError, id="pack-error-without-str"),
    pytest.param(pack([item("a", "unsigned", 65, 1)]), ValueError, id="pack-wider-than-64"),
    pytest.param(pack([item("a", "twos_complement", 8, 300)]), ValueError, id="pack-encoder-refuses"),
    pytest.param(pack([item("a", "ieee754", 48, "x")]), ValueError, id="pack-float-width"),
    pytest.param(pack([item("a", "ieee754", 128, 1.0)]), ValueError, id="pack-f128"),
    pytest.param(pack([item("a", "ti", 40, 1.0)]), ValueError, id="pack-not-implemented"),
    pytest.param(pack([item("a", "us_ascii", 8, "\xe9")]), ValueError, id="pack-text-refused"),
    pytest.param(pack([item("a", "utf8", 8, "\ud800")]), ValueError, id="pack-text-surrogate"),
    pytest.param(pack([item("a", "binary", 8, "str")]), ValueError, id="pack-binary-str"),
    pytest.param(pack([item("a", "binary", 8, [1, 256])]), ValueError, id="pack-binary-element"),
    pytest.param(pack([item("a", "unsigned", 8, 1, offset_bits=2**63)]), MemoryError, id="pack-packet-too-large"),
    pytest.param(pack([item("a", "unsigned", 8, 1, offset_bits=2**64 - 4)]), MemoryError, id="pack-past-last-bit"),
    pytest.param(unpack(PACKET, 0, UNPACK_ALL), None, id="unpack-every-encoding"),
    pytest.param(unpack(PACKET, 3, MANY), None, id="unpack-many-items"),
    pytest.param(unpack(b"", 10**6, []), None, id="unpack-empty"),
    pytest.param(unpack(PACKET, 0, [Loud(item(StrName("s"), StrName("Unsigned"), Index(8), None,
                                                  StrName("BIG")))]), None, id="unpack-subclasses-and-index"),
    pytest.param(unpack(PACKET, 0, KELVIN[:1]), ValueError, id="unpack-non-ascii-names"),
    pytest.param(unpack(bytearray(PACKET), 0, []), TypeError, id="unpack-bytearray"),
    pytest.param(unpack(PACKET, -1, []), OverflowError, id="unpack-negative-offset"),
    pytest.param(unpack(PACKET, 0, "abc"), TypeError, id="unpack-str-recipe"),
    pytest.param(unpack(PACKET, 0, [None]), ValueError, id="unpack-item-not-dict"),
    pytest.param(unpack(PACKET, 0, [{"name": "a", "encoding": "unsigned"}]), ValueError, id="unpack-missing-bits"),
    pytest.param(unpack(PACKET, 0, [item("a", "unsigned", 2**32)]), ValueError, id="unpack-bits-overflow"),
    pytest.param(unpack(PACKET, 0, [item("a", "unsigned", 8, reverse_bits=None)]), ValueError, id="unpack-reverse-none"),
    pytest.param(unpack(PACKET, 0, [item("a", "unsigned", 8, byte_order=b"big")]), ValueError,
                 id="unpack-byte-order-bytes"),
    pytest.param(unpack(PACKET, 0, [item("a", "unsigned", 8, byte_order="middle")]), ValueError,
                 id="unpack-bad-byte-order"),
    pytest.param(unpack(PACKET, 0, [item("a", "binary", 8)]), ValueError, id="unpack-unsupported-encoding"),
    pytest.param(unpack(PACKET, 0, [item("a", "unsigned", 8, offset_bits=10**6)]), ValueError, id="unpack-past-end"),
    pytest.param(unpack(PACKET, 2**64 - 1, [item("a", "unsigned", 8)]), ValueError, id="unpack-past-last-bit"),
    pytest.param(unpack(PACKET, 0, [item("a", "utf8", 8, offset_bits=8 * 20 + 7)]), ValueError,
                 id="unpack-decoder-refuses"),
    pytest.param(unpack(PACKET, 0, [item("a", "bcd", 8, offset_bits=8 * 16)]), ValueError, id="unpack-bcd-refuses"),
    pytest.param(unpack(PACKET, 0, [item("a", "ieee754_f128", 128)]), ValueError, id="unpack-f128-wide"),
    pytest.param(unpack(PACKET, 0, [item("a", "ti_f40", 40)]), ValueError, id="unpack-not-implemented"),
    pytest.param(unpack(PACKET, 0, [item("a", "unsigned", Index(8, Unprintable))]), ValueError,
                 id="unpack-error-without-str"),
]


@pytest.mark.parametrize("call, expected", ENGINE_CASES)
def test_recipe_engine_keeps_no_memory(call, expected):
    recipe = call.__closure__ and [c.cell_contents for c in call.__closure__]
    assert_steady(call, expected, held=recipe or ())


def test_numpy_bool_reverse_bits_keeps_no_memory():
    np = pytest.importorskip("numpy")
    recipe = [item("a", "unsigned", 8, 1, reverse_bits=np.bool_(True)), item("b", "unsigned", 8, 1)]
    assert_steady(pack(recipe), None, held=(recipe,))
    bad = [item("a", "unsigned", 8, 1, reverse_bits=np.int64(1))]
    assert_steady(pack(bad), ValueError, held=(bad,))


@pytest.mark.parametrize(("values", "expected"), [
    pytest.param(None, None, id="own-values"),
    pytest.param({"a": 2, "t": "NEW!"}, None, id="given"),
    pytest.param({"a": Index(3)}, None, id="given-index"),
    pytest.param({"a": 300}, ValueError, id="out-of-range"),
    pytest.param({"a": Index(3, OverflowError)}, ValueError, id="index-raises"),
    pytest.param({"zz": 1}, ValueError, id="unknown-name"),
])
def test_compiled_layout_keeps_no_memory(values, expected):
    capture = pytest.importorskip("bitframe_capture")
    recipe = [item("a", "unsigned", 8, 1), item("t", "utf8", 32, "OKAY"), item("f", "ieee754", 32, 1.5)]
    layout = capture.Layout(recipe)
    assert_steady(lambda: layout.pack(values), expected, held=(layout, values) if values else (layout,))
    read = capture.Layout([item("a", "unsigned", 8), item("t", "utf8", 32), item("f", "ieee754_f32", 32)])
    packet = layout.pack()
    assert_steady(lambda: read.unpack(packet), None, held=(read, packet))
    assert_steady(lambda: read.unpack(packet[:2]), ValueError, held=(read,))

"""Python-level fuzzer for bitframe: all 62 functions and both recipe engines.

Every call is built from the fuzz input: which function, how many arguments,
positional or keyword (right or wrong names), and for each argument either a
value of the kind the parameter converts or anything at all: ints of every
size, bools, floats with NaNs and infinities, str with lone surrogates,
bytes-like objects, sequences, dicts and their subclasses, and objects whose
__index__, __float__, __len__ or __getitem__ run code that raises or mutates
the recipe being read. Recipes mix encoding names from both vocabularies in
any letter case with odd widths, offsets, byte orders and values.

What counts as a finding (atheris stops on the uncaught exception, libFuzzer
on a crash or sanitizer report):
  - anything that is not an Exception (the module's internal fault), and
    SystemError (a C API contract broken);
  - a recipe engine given a well-typed call raising anything but ValueError
    (or MemoryError for a packet too large to exist);
  - a stand-alone text codec disagreeing with Python's own codec where the
    two are defined to agree (UTF-8/16/32, US-ASCII, ISO-8859-1);
  - integer fields that do not read back as they were packed;
  - an item dict changed between calls that reads otherwise than a new one;
  - a call that changes the reference count of anything it was given (when
    no argument runs code with side effects).

Run through fuzz/run, which builds the instrumented module and preloads the
sanitizer runtime: fuzz/run python 60
"""

import gc
import inspect
import operator
import os
import re
import sys
import threading

import atheris

import bitframe

INTEGER_NAMES = ["unsigned", "twos_complement", "twoscomplement", "twos-complement", "ones_complement",
                 "onescomplement", "ones-complement", "sign_magnitude", "signmagnitude", "sign-magnitude", "bcd",
                 "bcd_signed", "bcd-signed", "bcdsigned", "packed_bcd", "packed-bcd", "packedbcd",
                 "packed_bcd_signed", "packed-bcd-signed", "packedbcdsigned"]
FLOAT_NAMES = ["ieee754", "ieee_754", "ieee-754", "ieee754_1985", "ieee754-1985", "ieee_754_1985", "ieee_754-1985",
               "mil_std_1750a", "mil-std-1750a", "mil_std-1750a", "ibm", "dec", "ti",
               "ieee754_f16", "ieee754-f16", "ieee754_f32", "ieee754-f32", "ieee754_f64", "ieee754-f64",
               "ieee754_f128", "ieee754-f128", "ieee754_1985_f32", "ieee754-1985-f32", "ieee754_1985_f64",
               "ieee754-1985-f64", "ieee754_1985_f80", "ieee754-1985-f80", "mil_std_1750a_f32",
               "mil-std-1750a-f32", "mil_std_1750a_f48", "mil-std-1750a-f48", "ibm_f32", "ibm-f32", "ibm_f64",
               "ibm-f64", "dec_f32", "dec-f32", "dec_f64", "dec-f64", "ti_f32", "ti-f32", "ti_f40", "ti-f40"]
TEXT_NAMES = ["utf8", "utf_8", "utf-8", "utf16", "utf_16", "utf-16", "utf16le", "utf_16_le", "utf-16le", "utf16be",
              "utf_16_be", "utf-16be", "utf32", "utf_32", "utf-32", "utf32le", "utf_32_le", "utf-32le", "utf32be",
              "utf_32_be", "utf-32be", "us_ascii", "us-ascii", "usascii", "iso_8859_1", "iso-8859-1", "iso8859_1",
              "iso8859-1", "latin1", "windows_1252", "windows-1252", "windows1252"]
OTHER_NAMES = ["binary", "ascii", "latin-1", "int", "float", "string", "", "unsigned ", "pac\u212aed_bcd",
               "\u0130eee754", "utf-7", "bcd\x00"]
ENCODINGS = INTEGER_NAMES + FLOAT_NAMES + TEXT_NAMES + OTHER_NAMES
BYTE_ORDERS = ["big", "little", "BIG", "Little", "bIg", "be", "le", "native", "", "l\u0130ttle", "\u212a"]
KEYS = ["name", "encoding", "bits", "byte_order", "reverse_bits", "offset_bits", "value"]
WIDTHS = [0, 1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 40, 48, 63, 64, 65, 72, 80, 127, 128, 129, 200]
BIG_INTS = [0, 1, -1, 2, 7, 255, 256, 2**15, 2**16 - 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**62,
            2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 2**64 - 8, 2**127, 2**128 - 1, 2**128, -2**128,
            10**18, 99999999, -99999999, 12345678901234567]
FLOATS = [0.0, -0.0, 1.0, -1.5, 65504.0, 65520.0, 1e-8, 5.96e-8, 3.4028235e38, 3.5e38, 1e308, 5e-324,
          float("inf"), float("-inf"), float("nan"), -float("nan")]

FUNCTIONS = [getattr(bitframe, name) for name in bitframe.__all__]
PARAMS = {f.__name__: list(inspect.signature(f).parameters) for f in FUNCTIONS}

try:
    import numpy
except ImportError:
    numpy = None


class Index:
    """An int-like object whose __index__ may raise or run an action."""

    def __init__(self, value, action=None, fail=False):
        self.value, self.action, self.fail = value, action, fail

    def __index__(self):
        if self.action:
            self.action()
        if self.fail:
            raise RuntimeError("__index__ failed")
        return self.value

    __int__ = __index__


class Floaty:
    def __init__(self, value, fail=False):
        self.value, self.fail = value, fail

    def __float__(self):
        if self.fail:
            raise ArithmeticError("__float__ failed")
        return self.value


class Strange:
    """An object whose conversions all fail, and whose str() fails too."""

    def __str__(self):
        raise RuntimeError("no str")

    __repr__ = __str__


class IntSub(int):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class DictSub(dict):
    def __missing__(self, key):
        raise AssertionError("__missing__ consulted")

    def __getitem__(self, key):
        raise AssertionError("__getitem__ consulted")


class Seq:
    """A sequence that is not a list: its length may fail, its items may mutate or fail."""

    def __init__(self, items, fail_at=None, bad_len=False):
        self.items, self.fail_at, self.bad_len = items, fail_at, bad_len

    def __len__(self):
        if self.bad_len:
            raise RuntimeError("no len")
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise LookupError("item failed")
        return self.items[i]


class Generator:
    """Draws Python values from the fuzz input."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.victims = []  # dicts and lists that side effects may change
        self.side_effects = 0

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def chance(self, percent):
        return self.fdp.ConsumeIntInRange(0, 99) < percent

    def int_value(self):
        k = self.fdp.ConsumeIntInRange(0, 3)
        if k == 0:
            return self.pick(BIG_INTS)
        if k == 1:
            return self.fdp.ConsumeIntInRange(0, 300)
        return self.fdp.ConsumeInt(self.fdp.ConsumeIntInRange(1, 17))

    def float_value(self):
        return self.pick(FLOATS) if self.chance(50) else self.fdp.ConsumeFloat()

    def text(self):
        k = self.fdp.ConsumeIntInRange(0, 4)
        if k == 0:
            return self.fdp.ConsumeUnicodeNoSurrogates(self.fdp.ConsumeIntInRange(0, 24))
        if k == 1:
            return self.fdp.ConsumeUnicode(self.fdp.ConsumeIntInRange(0, 24))  # may hold lone surrogates
        if k == 2:
            return "".join(chr(self.pick([0x41, 0x7F, 0x80, 0xE9, 0xFF, 0x100, 0x20AC, 0x81, 0xFEFF, 0x1F600, 0]))
                           for _ in range(self.fdp.ConsumeIntInRange(0, 8)))
        return self.fdp.ConsumeString(self.fdp.ConsumeIntInRange(0, 24))

    def byte_string(self):
        return self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 64))

    def side_effect(self):
        """An action for __index__ that changes something the engine is reading."""
        if not self.victims:
            return None
        self.side_effects += 1
        victim = self.pick(self.victims)
        k = self.fdp.ConsumeIntInRange(0, 3)
        if isinstance(victim, dict):
            key = self.pick(KEYS)
            if k == 0:
                return victim.clear
            if k == 1:
                return lambda: victim.pop(key, None)
            value = self.any_value(1)
            return lambda: victim.__setitem__(key, value)
        if k == 0:
            return victim.clear
        value = self.any_value(1)
        return lambda: victim.append(value)

    def any_value(self, depth=0):
        k = self.fdp.ConsumeIntInRange(0, 24)
        if k <= 3:
            return self.int_value()
        if k == 4:
            return self.pick([True, False, None])
        if k == 5:
            return self.float_value()
        if k <= 7:
            return self.text()
        if k == 8:
            return self.byte_string()
        if k == 9:
            return bytearray(self.byte_string())
        if k == 10:
            return memoryview(self.byte_string())
        if k == 11:
            return Index(self.int_value(), self.side_effect() if self.chance(30) else None, self.chance(10))
        if k == 12:
            return Floaty(self.float_value(), self.chance(10))
        if k == 13:
            return IntSub(self.int_value())
        if k == 14:
            return StrSub(self.text())
        if k == 15:
            return BytesSub(self.byte_string())
        if k == 16 and depth < 2:
            return [self.any_value(depth + 1) for _ in range(self.fdp.ConsumeIntInRange(0, 4))]
        if k == 17 and depth < 2:
            return tuple(self.any_value(depth + 1) for _ in range(self.fdp.ConsumeIntInRange(0, 4)))
        if k == 18:
            return [self.fdp.ConsumeIntInRange(-2, 257) for _ in range(self.fdp.ConsumeIntInRange(0, 8))]
        if k == 19 and depth < 2:
            return self.item(self.chance(50))
        if k == 20:
            return Strange()
        if k == 21:
            return range(self.fdp.ConsumeIntInRange(0, 5))
        if k == 22 and numpy is not None:
            return self.pick([numpy.bool_(True), numpy.bool_(False), numpy.int64(3), numpy.uint8(200),
                              numpy.float32(1.5), numpy.float64("nan")])
        if k == 23:
            return object()
        return self.pick(ENCODINGS + BYTE_ORDERS)

    # --- well-typed values, by argument kind --------------------------------

    def typed(self, param, function):
        if param in ("text",):
            return self.text()
        if param in ("bytes", "packet_bytes"):
            return self.byte_string()
        if param == "recipe":
            return self.recipe(function == "pack_parameters")
        if param == "signed":
            return self.pick([True, False])
        if param == "bits":
            return self.pick(WIDTHS) if self.chance(80) else self.int_value()
        if param == "offset_bits":
            return self.fdp.ConsumeIntInRange(0, 64) if self.chance(80) else self.int_value()
        if function.startswith("encode_") and re.search(r"_f\d+$", function):
            return self.float_value()
        return self.int_value()

    def value_for(self, encoding):
        lowered = encoding.lower()
        if self.chance(10):
            return self.any_value(1)
        if lowered in TEXT_NAMES:
            return self.text()
        if lowered == "binary":
            return self.pick([self.byte_string(), bytearray(self.byte_string()),
                              [self.fdp.ConsumeIntInRange(0, 255) for _ in range(self.fdp.ConsumeIntInRange(0, 6))]])
        if lowered in FLOAT_NAMES:
            return self.float_value()
        return self.int_value()

    def item(self, with_value):
        encoding = self.pick(ENCODINGS)
        if self.chance(20):
            encoding = "".join(c.upper() if self.chance(50) else c for c in encoding)
        d = {
            "name": self.text() if self.chance(90) else self.any_value(1),
            "encoding": encoding if self.chance(95) else self.any_value(1),
            "bits": self.pick(WIDTHS) if self.chance(85) else self.any_value(1),
            "byte_order": self.pick(BYTE_ORDERS[:5]) if self.chance(85) else self.any_value(1),
            "reverse_bits": self.pick([True, False]) if self.chance(90) else self.any_value(1),
        }
        if self.chance(25):
            d["offset_bits"] = self.fdp.ConsumeIntInRange(0, 256) if self.chance(80) else self.any_value(1)
        if with_value:
            d["value"] = self.value_for(encoding) if isinstance(encoding, str) else self.any_value(1)
        for key in list(d):
            if self.chance(3):
                del d[key]
        if self.chance(5):
            d[self.pick([1, None, b"bits", "type", ("x",)])] = self.any_value(1)
        if self.chance(5):
            d = DictSub(d)
        self.victims.append(d)
        return d

    def recipe(self, with_values):
        items = []
        self.victims.append(items)
        for _ in range(self.fdp.ConsumeIntInRange(0, 6)):
            items.append(self.item(with_values) if self.chance(95) else self.any_value(1))
        k = self.fdp.ConsumeIntInRange(0, 19)
        if k == 0:
            return tuple(items)
        if k == 1:
            return Seq(items, self.fdp.ConsumeIntInRange(0, 6) if self.chance(30) else None, self.chance(30))
        return items


# --- oracles ------------------------------------------------------------------

PYTHON_DECODERS = {
    "decode_utf8": "utf-8", "decode_utf16le": "utf-16-le", "decode_utf16be": "utf-16-be",
    "decode_utf32le": "utf-32-le", "decode_utf32be": "utf-32-be", "decode_us_ascii": "ascii",
    "decode_iso_8859_1": "latin-1",
}
PYTHON_ENCODERS = {
    "encode_utf8": "utf-8", "encode_utf16le": "utf-16-le", "encode_utf16be": "utf-16-be",
    "encode_utf32le": "utf-32-le", "encode_utf32be": "utf-32-be", "encode_us_ascii": "ascii",
    "encode_iso_8859_1": "latin-1",
}


def python_codec(data, codec, decode):
    """Python's result, or None and the failure's type and text (not the
    exception itself, whose traceback would keep the caller's frame alive)."""
    try:
        return (data.decode if decode else data.encode)(codec), None
    except (UnicodeError, ValueError) as e:
        return None, (type(e), str(e))


def check_text_oracle(name, args, result, error):
    """The module and Python's codec agree on success and on the result."""
    if len(args) != 1 or error is not None and not isinstance(error, ValueError):
        return
    arg = args[0]
    if name in PYTHON_DECODERS and type(arg) is bytes:
        expected, problem = python_codec(arg, PYTHON_DECODERS[name], True)
    elif name in PYTHON_ENCODERS and type(arg) is str:
        expected, problem = python_codec(arg, PYTHON_ENCODERS[name], False)
        if problem is not None and issubclass(problem[0], UnicodeEncodeError) and "surrogate" in problem[1]:
            return  # the argument conversion refuses it first: UnicodeEncodeError, checked below
    else:
        return
    if isinstance(error, UnicodeEncodeError):
        return
    assert (error is None) == (problem is None), (name, arg, error, problem)
    if error is None:
        assert result == expected, (name, arg, result, expected)


def check_round_trip(gen):
    """Integer fields packed in a row, without offsets, read back as they were."""
    fields = []
    for i in range(gen.fdp.ConsumeIntInRange(1, 8)):
        encoding = gen.pick(["unsigned", "twos_complement", "ones_complement", "sign_magnitude"])
        bits = gen.fdp.ConsumeIntInRange(2, 64)
        if encoding == "unsigned":
            value = gen.fdp.ConsumeIntInRange(0, 2**bits - 1)
        else:
            limit = 2 ** (bits - 1) - 1
            value = gen.fdp.ConsumeIntInRange(-limit, limit)
        fields.append({"name": f"f{i}", "encoding": encoding, "bits": bits, "value": value,
                       "byte_order": gen.pick(["big", "little", "LITTLE"]), "reverse_bits": gen.pick([True, False])})
    packet = bitframe.pack_parameters(fields)
    assert len(packet) == (sum(f["bits"] for f in fields) + 7) // 8
    offset = gen.fdp.ConsumeIntInRange(0, 16)
    shifted = int.from_bytes(packet + b"\0\0\0", "big") >> offset if offset else None
    if shifted is not None:
        packet = shifted.to_bytes(len(packet) + 3, "big")
    got = bitframe.unpack_parameters(packet, offset, fields)
    assert got == {f["name"]: f["value"] for f in fields}, (fields, packet, got)


# --- items used again -----------------------------------------------------------

# Item dicts kept from one input to the next and changed in between: the
# engines remember unchanged items, and a changed one must read exactly like a
# dict subclass, which they never remember.
MEMO_POOL = [{} for _ in range(6)]
MEMO_VALUES = {
    "name": ["a", "b", "\u00e4", 1],
    "encoding": ["unsigned", "UNSIGNED", "twos_complement", "sign-magnitude", "utf8", "utf-16le", "latin1",
                 "ieee754_f32", "ieee754", "binary", "bcd", "packed_bcd", "nope"],
    "bits": [0, 1, 7, 8, 12, 16, 32, 64, 65, -1, True, 2**32],
    "byte_order": ["big", "little", "Big", "middle", 5],
    "reverse_bits": [True, False, 0, 1],
    "offset_bits": [0, 3, 8, 200, -1, None],
    "value": [0, 1, 255, -3, 2**70, 1.5, "hi", b"\x01\x02", None],
    "extra": [1, "x"],
}


class Unremembered(dict):
    pass


class Holder:
    """An object whose __dict__ serves as an item: attribute stores change it
    without going through the dict."""


MEMO_OBJECTS = [Holder() for _ in range(3)]


def outcome(function, *args):
    try:
        return repr(function(*args))
    except (ValueError, TypeError, OverflowError, MemoryError) as e:
        return repr(e)


def check_memo(gen):
    for _ in range(gen.fdp.ConsumeIntInRange(0, 4)):
        i = gen.fdp.ConsumeIntInRange(0, len(MEMO_POOL) - 1)
        d = MEMO_POOL[i]
        key = gen.pick(list(MEMO_VALUES))
        action = gen.fdp.ConsumeIntInRange(0, 4)
        if action == 0:
            d[key] = gen.pick(MEMO_VALUES[key])
        elif action == 1:
            d.pop(key, None)
        elif action == 2:
            d.clear()
        elif action == 3:
            d.update({k: gen.pick(v) for k, v in MEMO_VALUES.items() if k != "extra"})
        else:
            MEMO_POOL[i] = dict(d)  # a new dict, the old one freed
        obj = gen.pick(MEMO_OBJECTS)
        if gen.chance(50):
            setattr(obj, key, gen.pick(MEMO_VALUES[key]))
        else:
            obj.__dict__.pop(key, None)
    pool = MEMO_POOL + [vars(o) for o in MEMO_OBJECTS]
    recipe = [gen.pick(pool) for _ in range(gen.fdp.ConsumeIntInRange(1, 4))]
    fresh = [Unremembered(d) for d in recipe]
    packet = gen.fdp.ConsumeBytes(gen.fdp.ConsumeIntInRange(0, 24))
    for function, args, fresh_args in ((bitframe.pack_parameters, (recipe,), (fresh,)),
                                       (bitframe.unpack_parameters, (packet, 0, recipe), (packet, 0, fresh))):
        assert outcome(function, *args) == outcome(function, *fresh_args), (function.__name__, recipe)


# --- Python code inside the call ----------------------------------------------

# A key whose __eq__ runs code during a dict lookup, or a value or width whose
# __index__ or __float__ does, may change or free any part of the recipe (from
# this thread or from another) in the middle of a call. The engines must then
# give exactly what a reader gives that takes nothing from its earlier reads:
# the reference readers below read every key afresh, in the engines' order and
# by the same lookups and conversions, so that the same code runs at the same
# points, and hand what they read, as plain values, to the engine.

HOOK_PACK = {  # encoding: (value kind, widths)
    "unsigned": ("int", [1, 7, 8, 12, 16, 64]), "twos_complement": ("int", [8, 13, 32]),
    "sign_magnitude": ("int", [5, 16]), "packed_bcd": ("int", [8, 16]), "ieee754": ("float", [16, 32, 64]),
    "utf8": ("text", [8, 16, 24, 40]), "latin1": ("text", [8, 12, 24]), "binary": ("bytes", [4, 8, 12, 24]),
}
HOOK_UNPACK = {"unsigned": [1, 7, 8, 12, 16, 64], "twos_complement": [8, 13, 32], "ieee754_f32": [32],
               "ieee754_f16": [16], "utf8": [8, 16], "latin1": [8, 12, 24], "packed_bcd": [8]}


class Alias:
    """A key that hashes and compares like a str, running an action when compared."""

    def __init__(self, key, action=None):
        self.key, self.action = key, action

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        if self.action:
            self.action()
        return other == self.key


def hook_action(gen, items, in_thread):
    """A change to the recipe, run once (a lookup that sees its dict change
    starts again, and would run an action that changes it every time for ever)."""
    target = items[gen.fdp.ConsumeIntInRange(0, len(items) - 1)]
    key = gen.pick(KEYS)
    k = gen.fdp.ConsumeIntInRange(0, 5)
    new = gen.pick([0, 1, 255, 2**40, -5, 1.5, "xy", b"\x01\x02", 16, 8, 3, 40])
    number = gen.fdp.ConsumeIntInRange(0, 1000)
    if k == 0:
        change = lambda: target.__setitem__(key, new)  # noqa: E731
    elif k == 1:
        change = lambda: target.pop(key, None)  # noqa: E731
    elif k == 2:  # a new object under "value", the old one freed
        change = lambda: target.__setitem__("value", float(str(number)))  # noqa: E731
    elif k == 3:
        change = lambda: target.__setitem__(key, "".join(["s", str(number)]))  # noqa: E731
    elif k == 4:
        width = gen.pick([0, 4, 8, 16, 24])
        change = lambda: target.__setitem__(gen_key, width)  # noqa: E731
        gen_key = gen.pick(["bits", "offset_bits"])
    else:
        change = target.clear
    fired = []

    def action():
        if fired:
            return
        fired.append(True)
        if in_thread:
            t = threading.Thread(target=change)
            t.start()
            t.join()
        else:
            change()
    return action


def hook_recipe(gen, seed_items):
    """Builds the recipe that `seed_items` describes; the actions draw from
    `gen` in the same way each time, so two builds from one seed behave alike."""
    items = [{} for _ in seed_items]
    for d, shape in zip(items, seed_items):
        aliased, indexed = dict(shape["alias"]), dict(shape["index"])
        for key, value in shape["plain"].items():
            if key in indexed and type(value) is int:
                value = Index(value, hook_action(gen, items, indexed[key]))
            if key in aliased:
                key = Alias(key, hook_action(gen, items, aliased[key]))
            d[key] = value
    return items


def hook_seed(gen, pack):
    seed = []
    for _ in range(gen.fdp.ConsumeIntInRange(1, 5)):
        if pack:
            encoding = gen.pick(list(HOOK_PACK))
            kind, widths = HOOK_PACK[encoding]
        else:
            encoding = gen.pick(list(HOOK_UNPACK))
            kind, widths = None, HOOK_UNPACK[encoding]
        d = {"name": gen.pick(["a", "b", "c"]), "encoding": encoding, "bits": gen.pick(widths),
             "byte_order": gen.pick(["big", "little"]), "reverse_bits": gen.pick([True, False])}
        if gen.chance(25):
            d["offset_bits"] = gen.fdp.ConsumeIntInRange(0, 40)
        if pack:
            d["value"] = {"int": lambda: gen.fdp.ConsumeIntInRange(0, 100), "float": gen.float_value,
                          "text": lambda: gen.pick(["", "A", "hi", "\u00e9t\u00e9"]),
                          "bytes": lambda: gen.pick([b"", b"\x12\x34", [1, 2, 3]])}[kind]()
        alias = [(gen.pick(KEYS), gen.chance(20)) for _ in range(gen.fdp.ConsumeIntInRange(0, 2))]
        index = [(gen.pick(["bits", "offset_bits", "value"]), gen.chance(20))
                 for _ in range(gen.fdp.ConsumeIntInRange(0, 2))]
        seed.append({"plain": d, "alias": alias, "index": index})
    return seed


class Refused(Exception):
    """The reference reader met an item that the engine must refuse."""


def ref_get(d, key):
    if not isinstance(d, dict):
        raise Refused("not a dict")
    value = dict.get(d, key, Refused)
    return value


def ref_required(d, key):
    value = ref_get(d, key)
    if value is Refused:
        raise Refused(f"missing {key}")
    return value


def ref_text(value):
    if not isinstance(value, str):
        raise Refused("not text")
    return str(value)


def ref_uint(value, limit):
    if isinstance(value, (str, float, bytes)):
        raise Refused("not an int")
    value = operator.index(value)
    if not 0 <= value < limit:
        raise Refused("out of range")
    return value


def ref_keys(d):
    """name, encoding, bits, byte_order, reverse_bits, offset_bits: in the engines' order."""
    name = ref_text(ref_required(d, "name"))
    encoding = ref_text(ref_required(d, "encoding"))
    bits = ref_uint(ref_required(d, "bits"), 2**32)
    byte_order = ref_text(ref_required(d, "byte_order"))
    reverse = ref_required(d, "reverse_bits")
    if type(reverse) is not bool:
        raise Refused("not a bool")
    offset = ref_get(d, "offset_bits")
    item = {"name": name, "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": reverse}
    if offset is not Refused:
        item["offset_bits"] = ref_uint(offset, 2**64)
    return item


def ref_value(kind, value):
    if kind == "int":
        if isinstance(value, (str, float, bytes, list)):
            raise Refused("not an int")
        return operator.index(value)
    if kind == "float":
        if isinstance(value, (str, bytes, list)):
            raise Refused("not a float")
        return float(value)
    if kind == "text":
        return ref_text(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, (str, int, float)) or not hasattr(value, "__iter__"):
        raise Refused("not a byte sequence")
    out = [operator.index(v) for v in value]
    if any(not 0 <= v < 256 for v in out):
        raise Refused("not a byte")
    return out


def reference_pack(recipe):
    items = list(recipe)
    sized, running = [], 0
    for d in items:
        bits = ref_uint(ref_required(d, "bits"), 2**32)
        offset = ref_get(d, "offset_bits")
        start = running if offset is Refused else ref_uint(offset, 2**64)
        sized.append((start, bits))
        running = start + bits
    snapshot, running = [], 0
    for d, size in zip(items, sized):
        item = ref_keys(d)
        value = ref_get(d, "value")
        if value is Refused:
            raise Refused("missing value")
        start = item.get("offset_bits", running)
        if (start, item["bits"]) != size:
            raise Refused("changed during the call")
        kind = HOOK_PACK.get(item["encoding"].lower(), (None,))[0]
        if kind is None:
            raise Refused("unknown encoding")
        item["value"] = ref_value(kind, value)
        snapshot.append(item)
        running = start + item["bits"]
    return snapshot


def check_hooks(gen):
    pack = gen.chance(60)
    seed = hook_seed(gen, pack)
    draws = gen.fdp.ConsumeBytes(64)
    packet = gen.fdp.ConsumeBytes(gen.fdp.ConsumeIntInRange(0, 24))
    # Two builds from the same draws: one for the engine, one for the reference.
    recipes = [hook_recipe(Generator(draws), seed) for _ in range(2)]
    if pack:
        actual = outcome(bitframe.pack_parameters, recipes[0])
        try:
            expected = outcome(bitframe.pack_parameters, reference_pack(recipes[1]))
        except (Refused, ValueError, TypeError, OverflowError):
            assert actual.startswith(("ValueError", "MemoryError")), (actual, seed)
            return
    else:
        actual = outcome(bitframe.unpack_parameters, packet, 0, recipes[0])
        try:
            snapshot = [ref_keys(d) for d in list(recipes[1])]
        except (Refused, ValueError, TypeError, OverflowError):
            assert actual.startswith("ValueError"), (actual, seed)
            return
        expected = outcome(bitframe.unpack_parameters, packet, 0, snapshot)
    assert actual == expected, (actual, expected, seed)


# --- the call -----------------------------------------------------------------

IMMORTAL = sys.getrefcount(None)
TRACE = bool(os.environ.get("FUZZ_TRACE"))  # print each call, for replaying a finding


def held_objects(value, found, depth=0):
    """Every mortal object reachable through the containers of a call's arguments."""
    if depth > 6 or id(value) in found or sys.getrefcount(value) >= IMMORTAL:
        return
    found[id(value)] = value
    if isinstance(value, Seq):
        value = value.items
        held_objects(value, found, depth + 1)
    if isinstance(value, dict):
        for k, v in dict.items(value):
            held_objects(k, found, depth + 1)
            held_objects(v, found, depth + 1)
    elif isinstance(value, (list, tuple)):
        for v in value:
            held_objects(v, found, depth + 1)


# The interpreter's type-attribute cache holds a reference to the name of
# every lookup it remembers, and any lookup (inside a call or not) may take
# that slot and release the name: a shared str once looked up as an attribute
# name, such as "reverse_bits" set on an object by check_memo, loses a
# reference whenever that happens. Emptying the cache before each count
# leaves only the holders a call can change.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def reference_counts(objects):
    """The reference count of each object, the type cache's references aside
    (taken the same way before and after a call, so that the counting's own
    references are the same)."""
    clear_type_cache()
    return [sys.getrefcount(o) for o in objects]


def plain_int(value):
    """The int an item key converts to, without running any code; None if unknown."""
    if isinstance(value, Index):
        return value.value
    if isinstance(value, int):
        return int(value)
    return None


def packet_too_big_to_bother(recipe):
    """A recipe whose packet would take from 16 MiB to 1 TiB: legitimate, slow,
    and beyond the fuzzer's memory limit. Larger packets cannot be allocated at
    all and fail with MemoryError, which is worth exercising."""
    extent = running = 0
    items = recipe.items if isinstance(recipe, Seq) else recipe if isinstance(recipe, (list, tuple)) else ()
    for d in items:
        if not isinstance(d, dict):
            continue
        bits = plain_int(dict.get(d, "bits"))
        offset = plain_int(dict.get(d, "offset_bits", running))
        if bits is None or offset is None or bits < 0 or offset < 0:
            continue
        running = offset + bits
        extent = max(extent, running)
    return 2**27 < extent < 2**43


def call(gen):
    function = gen.pick(FUNCTIONS)
    name = function.__name__
    params = PARAMS[name]
    typed = gen.chance(75)
    args = [gen.typed(p, name) if typed and gen.chance(90) else gen.any_value() for p in params]
    if gen.chance(10):
        del args[gen.fdp.ConsumeIntInRange(0, len(args) - 1):]
    if gen.chance(5):
        args.append(gen.any_value())
    kwargs = {}
    if gen.chance(20):
        # Move some arguments to keywords, sometimes under a wrong or repeated name.
        split = gen.fdp.ConsumeIntInRange(0, len(args))
        for p, value in zip(params[split:], args[split:]):
            kwargs[p if gen.chance(90) else gen.pick(params + ["_value", "value", "x"])] = value
        args = args[:split]
    if TRACE:
        print(f"{name}(*{args!r}, **{kwargs!r})", file=sys.stderr)
    if name == "pack_parameters" and packet_too_big_to_bother(args[0] if args else kwargs.get("recipe")):
        return
    checked_call(function, args, kwargs, typed, counted=gen.side_effects == 0)


def checked_call(function, args, kwargs, typed, counted):
    """Calls function and checks its outcome; with `counted`, also that the
    reference count of everything it was given is the same afterwards, which
    holds for a call whose arguments run no code with side effects."""
    name = function.__name__
    params = PARAMS.get(name, [])
    # Nothing may change a reference count of anything the call was given,
    # once its result is gone. The collector is held off from before the
    # first count to after the last: freeing older garbage would drop
    # references to shared objects such as the key strings.
    tracked = None
    collector_on = gc.isenabled()
    if counted:
        gc.disable()
        found = {}
        held_objects(args, found)
        held_objects(kwargs, found)
        tracked = list(found.values())
        before = reference_counts(tracked)
    try:
        result = error = None
        try:
            result = function(*args, **kwargs)
        except SystemError:
            raise
        except Exception as e:  # everything a caller can see; BaseException is a finding
            error = e
        if name in ("pack_parameters", "unpack_parameters") and error is not None and typed and not kwargs:
            well_typed = len(args) == len(params) and all(
                (type(a) is list and all(type(d) is dict for d in a)) if p == "recipe" else
                (type(a) is bytes) if p == "packet_bytes" else
                (type(a) is int and 0 <= a < 2**64) for p, a in zip(params, args))
            if well_typed:
                assert type(error) in (ValueError, MemoryError), (name, args, repr(error))
        if error is None and name.startswith("encode_") and name.endswith(("_complement", "_magnitude", "_bcd")):
            assert type(result) is int and 0 <= result < 2**64
        if not kwargs:
            check_text_oracle(name, args, result, error)
        result = error = None
        if tracked is not None:
            after = reference_counts(tracked)
            for o, count, now in zip(tracked, before, after):
                assert now == count, (name, "reference count changed", type(o), count, now)
    finally:
        if collector_on:
            gc.enable()


def TestOneInput(data):
    gen = Generator(data)
    if gen.chance(10):
        check_round_trip(gen)
    elif gen.chance(10):
        check_memo(gen)
    elif gen.chance(15):
        check_hooks(gen)
    else:
        call(gen)


def main():
    # libFuzzer's -merge runs its argv[0] again: fuzz/run names a wrapper that
    # starts this script with the right interpreter and preload.
    argv = [os.environ.get("FUZZ_MODULE_COMMAND", sys.argv[0])] + sys.argv[1:]
    atheris.Setup(argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

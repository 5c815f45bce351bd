"""Recipe items: both vocabularies, and hostile recipes (odd dicts, odd keys,
conversions that run Python code and change the recipe under the engine)."""

import pytest

from bitframe import pack_parameters, unpack_parameters
from recipes import Alias, Index, item

INTEGER_BOTH = ["unsigned", "twos_complement", "twoscomplement", "ones_complement", "onescomplement",
                "sign_magnitude", "signmagnitude", "bcd", "bcd_signed", "bcd-signed", "packed_bcd", "packed-bcd",
                "packed_bcd_signed", "packed-bcd-signed"]
TEXT_BOTH = ["utf8", "utf-8", "utf16", "utf-16", "utf16le", "utf-16le", "utf16be", "utf-16be", "utf32", "utf-32",
             "utf32le", "utf-32le", "utf32be", "utf-32be", "us_ascii", "us-ascii", "iso_8859_1", "iso-8859-1",
             "windows_1252", "windows-1252"]
BUILDER_ONLY = ["twos-complement", "ones-complement", "sign-magnitude", "bcdsigned", "packedbcd", "packedbcdsigned",
                "ieee754", "ieee_754", "ieee-754", "ieee754_1985", "ieee754-1985", "ieee_754_1985", "ieee_754-1985",
                "mil_std_1750a", "mil-std-1750a", "mil_std-1750a", "ibm", "dec", "ti", "utf_8", "utf_16",
                "utf_16_le", "utf_16_be", "utf_32", "utf_32_le", "utf_32_be", "usascii", "iso8859_1", "iso8859-1",
                "windows1252", "binary"]
PARSER_ONLY = ["ieee754_f16", "ieee754-f16", "ieee754_f32", "ieee754-f32", "ieee754_f64", "ieee754-f64",
               "ieee754_f128", "ieee754-f128", "ieee754_1985_f32", "ieee754-1985-f32", "ieee754_1985_f64",
               "ieee754-1985-f64", "ieee754_1985_f80", "ieee754-1985-f80", "mil_std_1750a_f32", "mil-std-1750a-f32",
               "mil_std_1750a_f48", "mil-std-1750a-f48", "ibm_f32", "ibm-f32", "ibm_f64", "ibm-f64", "dec_f32",
               "dec-f32", "dec_f64", "dec-f64", "ti_f32", "ti-f32", "ti_f40", "ti-f40", "latin1"]
NEITHER = ["ascii", "latin-1", "int", "uint", "float", "double", "string", "utf-7", "unsigned ", "ieee754_f32 ",
           "twos_complement\x00", "utf_16le", "bcd_unsigned", ""]

BUILDER = INTEGER_BOTH + TEXT_BOTH + BUILDER_ONLY
PARSER = INTEGER_BOTH + TEXT_BOTH + PARSER_ONLY


def test_each_engine_has_65_distinct_names():
    assert len(set(BUILDER)) == len(BUILDER) == 65
    assert len(set(PARSER)) == len(PARSER) == 65


def pack_outcome(encoding):
    value = "a" if encoding in TEXT_BOTH or encoding.startswith(("utf", "us", "iso", "windows")) else 1
    value = b"a" if encoding == "binary" else value
    try:
        pack_parameters([item("x", encoding.upper(), 32, value)])
    except ValueError as e:
        return str(e)
    return "ok"


def unpack_outcome(encoding):
    try:
        unpack_parameters(b"\x00\x00\x00\x41" * 4, 0, [item("x", encoding.upper(), 32)])
    except ValueError as e:
        return str(e)
    return "ok"


@pytest.mark.parametrize("encoding", BUILDER + PARSER_ONLY + NEITHER)
def test_builder_vocabulary(encoding):
    refused = pack_outcome(encoding) == f"ValueError: Unsupported encoding type: {encoding.upper()}"
    assert refused == (encoding not in BUILDER)


@pytest.mark.parametrize("encoding", PARSER + BUILDER_ONLY + NEITHER)
def test_parser_vocabulary(encoding):
    refused = unpack_outcome(encoding) == f"ValueError: Unsupported encoding type: {encoding.upper()}"
    assert refused == (encoding not in PARSER)


def test_round_trip_across_engines_with_shared_names():
    recipe = [item("a", "twos_complement", 12, -5), item("b", "utf-8", 24, "hé"), item("c", "packed_bcd", 8, 42)]
    packet = pack_parameters(recipe)
    assert unpack_parameters(packet, 0, recipe) == {"a": -5, "b": "hé", "c": 42}
    # Floats need a reading recipe of their own.
    packet = pack_parameters([item("f", "ieee754", 32, 1.5)])
    assert unpack_parameters(packet, 0, [item("f", "ieee754_f32", 32)]) == {"f": 1.5}


# --- hostile recipes ---------------------------------------------------------


class Loud(dict):
    """A dict subclass whose item access must never be consulted."""

    def __getitem__(self, key):
        raise AssertionError("__getitem__ used")

    def __missing__(self, key):
        raise AssertionError("__missing__ used")

    def get(self, *a):
        raise AssertionError("get used")


def test_dict_subclass_lookups_bypass_getitem_and_missing():
    assert pack_parameters([Loud(item("a", "unsigned", 8, 7))]) == b"\x07"
    assert unpack_parameters(b"\x07", 0, [Loud(item("a", "unsigned", 8))]) == {"a": 7}
    with pytest.raises(ValueError, match="missing required field: 'value'"):
        pack_parameters([Loud(item("a", "unsigned", 8))])


def test_keys_of_any_type():
    d = item("a", "unsigned", 8, 3)
    d.update({1: "one", (2, 3): None, None: 0, b"bits": 1})
    assert pack_parameters([d]) == b"\x03"
    assert unpack_parameters(b"\x03", 0, [d]) == {"a": 3}
    aliased = {k: v for k, v in d.items() if k != "bits"}
    aliased[Alias()] = 8
    assert pack_parameters([aliased]) == b"\x03"
    assert unpack_parameters(b"\x03", 0, [aliased]) == {"a": 3}


def test_conversions_that_mutate_the_item_are_seen_by_later_reads():
    d = item("a", "unsigned", 8, 1)
    d["bits"] = Index(8, lambda: d.update(byte_order="sideways"))
    # bits is converted before byte_order is read, so the new byte order is seen.
    with pytest.raises(ValueError, match="Invalid byte_order 'sideways'"):
        unpack_parameters(b"\x00", 0, [d])
    d = item("a", "unsigned", 8, 1)
    d["offset_bits"] = Index(0, lambda: d.pop("value", None))
    with pytest.raises(ValueError, match="missing required field: 'value'"):
        pack_parameters([d])


def test_conversions_that_mutate_the_recipe_do_not_disturb_the_call():
    recipe = []
    victim = item("b", "unsigned", 8, 2)
    calls = []

    def vandalise():
        calls.append(1)
        if len(calls) == 2:  # during the writing walk only
            recipe.clear()
            victim.clear()
            victim.update(item("b", "unsigned", 16, 0xFFFF))

    recipe.extend([item("a", "unsigned", Index(8, vandalise), 1), victim])
    # The items were taken when the call began, so clearing the list changes
    # nothing; the victim's new width is read by the writing walk but the
    # packet was sized for the old one, and writing it would cut the field.
    with pytest.raises(ValueError, match=r"^RuntimeError: Recipe item 1 \('b'\) changed during the call: it is 16 bits"):
        pack_parameters(recipe)
    assert recipe == []


def test_values_that_free_themselves_during_conversion():
    d = item("a", "unsigned", 8, None)

    class SelfDeleting:
        def __index__(self):
            del d["value"]
            return 5

    d["value"] = SelfDeleting()
    assert pack_parameters([d]) == b"\x05"

    d2 = item("a", "unsigned", None)

    class Bits:
        def __index__(self):
            d2.clear()
            return 8

    d2["bits"] = Bits()
    with pytest.raises(ValueError, match="missing required field: 'byte_order'"):
        unpack_parameters(b"\x00", 0, [d2])


def test_a_recipe_that_fails_while_iterating_propagates():
    class Boom:
        def __len__(self):
            raise RuntimeError("len is only a hint")

        def __getitem__(self, i):
            if i == 0:
                return item("a", "unsigned", 8, 1)
            raise IndexError

    assert pack_parameters(Boom()) == b"\x01"

    class Broken(Boom):
        def __getitem__(self, i):
            raise KeyError("broken")

    with pytest.raises(KeyError, match="broken"):
        pack_parameters(Broken())


def test_huge_widths_do_not_crash():
    with pytest.raises(ValueError, match="Cannot encode 4294967295 bits from a 64-bit value"):
        pack_parameters([item("a", "unsigned", 4294967295, 0)])
    with pytest.raises(ValueError, match="range end index"):
        unpack_parameters(b"\x00" * 8, 0, [item("a", "utf8", 4294967295)])


def test_numpy_bool_reverse_bits():
    np = pytest.importorskip("numpy")
    assert pack_parameters([item("a", "unsigned", 8, 1, reverse_bits=np.bool_(True))]) == b"\x80"
    with pytest.raises(ValueError, match="TypeError: "):
        pack_parameters([item("a", "unsigned", 8, 1, reverse_bits=np.int64(1))])

"""The module boundary: registration, signatures, argument binding and conversion."""

import importlib
import inspect
import sys

import pytest

import bitframe

TABLE = [
    "unpack_parameters", "pack_parameters",
    "decode_ones_complement", "decode_twos_complement", "decode_sign_magnitude",
    "decode_unpacked_bcd", "decode_packed_bcd",
    "decode_ieee754_f16", "decode_ieee754_f32", "decode_ieee754_f64", "decode_ieee754_f128",
    "decode_ieee754_1985_f32", "decode_ieee754_1985_f64", "decode_ieee754_1985_f80",
    "decode_mil_std_1750a_f32", "decode_mil_std_1750a_f48", "decode_dec_f32", "decode_dec_f64",
    "decode_ibm_f32", "decode_ibm_f64", "decode_ti_f32", "decode_ti_f40",
    "decode_us_ascii", "decode_iso_8859_1", "decode_windows_1252",
    "decode_utf8", "decode_utf16", "decode_utf16le", "decode_utf16be",
    "decode_utf32", "decode_utf32le", "decode_utf32be",
    "encode_ones_complement", "encode_twos_complement", "encode_sign_magnitude",
    "encode_unpacked_bcd", "encode_packed_bcd",
    "encode_ieee754_f16", "encode_ieee754_f32", "encode_ieee754_f64", "encode_ieee754_f128",
    "encode_ieee754_1985_f32", "encode_ieee754_1985_f64", "encode_ieee754_1985_f80",
    "encode_mil_std_1750a_f32", "encode_mil_std_1750a_f48", "encode_dec_f32", "encode_dec_f64",
    "encode_ibm_f32", "encode_ibm_f64", "encode_ti_f32", "encode_ti_f40",
    "encode_us_ascii", "encode_iso_8859_1", "encode_windows_1252",
    "encode_utf8", "encode_utf16", "encode_utf16le", "encode_utf16be",
    "encode_utf32", "encode_utf32le", "encode_utf32be",
]


def test_all_lists_the_table_in_order():
    assert bitframe.__all__ == TABLE
    assert bitframe.__doc__ == ""


@pytest.mark.parametrize("name", TABLE)
def test_functions_are_builtins_bound_to_the_module(name):
    f = getattr(bitframe, name)
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__self__ is bitframe
    assert f.__module__ == "bitframe"
    assert f.__doc__ is None
    assert f.__name__ == name


@pytest.mark.parametrize(
    "name, signature",
    [
        ("unpack_parameters", "(packet_bytes, offset_bits, recipe)"),
        ("pack_parameters", "(recipe)"),
        ("encode_packed_bcd", "(value, bits, signed=False)"),
        ("decode_ieee754_f128", "(value)"),
        ("encode_ti_f32", "(_value)"),
        ("decode_utf8", "(bytes)"),
        ("encode_utf32be", "(text)"),
    ],
)
def test_text_signatures(name, signature):
    f = getattr(bitframe, name)
    assert f.__text_signature__ == signature
    assert str(inspect.signature(f)) == signature


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("bitframe")
    try:
        again = importlib.import_module("bitframe")
        assert again is first
    finally:
        sys.modules["bitframe"] = first


def test_sub_interpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("legacy")
    try:
        code = (
            "try:\n"
            "    import bitframe\n"
            "except ImportError as e:\n"
            "    assert 'sub-interpreter' in str(e), e\n"
            "else:\n"
            "    raise AssertionError('imported')\n"
        )
        assert interpreters.run_string(interp, code) is None
    finally:
        interpreters.destroy(interp)


def test_keyword_and_positional_binding_agree():
    f = bitframe.encode_packed_bcd
    assert f(5, 8) == f(value=5, bits=8, signed=False) == f(5, bits=8)
    assert bitframe.encode_ibm_f64 is not None
    with pytest.raises(NotImplementedError):
        bitframe.encode_ibm_f64(_value=2.5)


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: bitframe.encode_twos_complement(1, 2, 3), "encode_twos_complement() takes at most 2 arguments"),
        (lambda: bitframe.encode_twos_complement(1, bits=2, value=3), "given by name ('value') and position (1)"),
        (lambda: bitframe.encode_twos_complement(1), "missing 1 required argument: 'bits'"),
        (lambda: bitframe.encode_twos_complement(), "missing 2 required arguments: 'value' and 'bits'"),
        (lambda: bitframe.encode_twos_complement(1, 2, bogus=1), "unexpected keyword argument 'bogus'"),
        (lambda: bitframe.encode_ti_f32(value=1.0), "unexpected keyword argument 'value'"),
        (lambda: bitframe.decode_ti_f32(), "missing 1 required argument: '_value'"),
    ],
)
def test_binding_failures(call, fragment):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert fragment in str(info.value)


def test_binding_checks_surplus_positionals_before_keywords():
    with pytest.raises(TypeError, match="takes at most"):
        bitframe.encode_twos_complement(1, 2, 3, bogus=1)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # TypeErrors get the argument prefix ...
        (lambda: bitframe.encode_twos_complement(1.5, 8), TypeError,
         "argument 'value': 'float' object cannot be interpreted as an integer"),
        (lambda: bitframe.encode_twos_complement(1, "8"), TypeError, "argument 'bits': "),
        (lambda: bitframe.encode_packed_bcd(5, 8, None), TypeError, "argument 'signed': "),
        (lambda: bitframe.encode_ti_f32("x"), TypeError, "argument '_value': "),
        (lambda: bitframe.decode_utf8(bytearray(b"a")), TypeError, "argument 'bytes': "),
        (lambda: bitframe.decode_utf8("a"), TypeError, "argument 'bytes': "),
        (lambda: bitframe.encode_utf8(b"a"), TypeError, "argument 'text': "),
        (lambda: bitframe.pack_parameters("abc"), TypeError, "argument 'recipe': "),
        (lambda: bitframe.pack_parameters({}), TypeError, "argument 'recipe': "),
        (lambda: bitframe.unpack_parameters(b"", 0, 5), TypeError, "argument 'recipe': "),
        (lambda: bitframe.unpack_parameters(b"", 1.0, []), TypeError, "argument 'offset_bits': "),
        (lambda: bitframe.unpack_parameters(memoryview(b""), 0, []), TypeError, "argument 'packet_bytes': "),
        # ... every other failure is raised unchanged.
        (lambda: bitframe.encode_twos_complement(1, -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: bitframe.encode_twos_complement(1, 2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: bitframe.encode_twos_complement(2**63, 8), OverflowError, "too large to convert"),
        (lambda: bitframe.decode_twos_complement(-1, 8), OverflowError, "negative"),
        (lambda: bitframe.decode_twos_complement(2**64, 8), OverflowError, ""),
        (lambda: bitframe.unpack_parameters(b"", -1, []), OverflowError, ""),
        (lambda: bitframe.decode_ieee754_f128(-1), ValueError, ""),
        (lambda: bitframe.decode_ieee754_f128(2**128), OverflowError, "Python int larger than 128 bits"),
        (lambda: bitframe.encode_ieee754_f64(10**400), OverflowError, ""),
        (lambda: bitframe.encode_utf8("\ud800"), UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_conversion_failures(call, exc, message):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(message) if exc is TypeError else message in str(info.value)


def test_conversions_stop_at_the_first_failure():
    # value fails first, so bits is never looked at.
    with pytest.raises(TypeError, match="argument 'value'"):
        bitframe.encode_twos_complement("x", "y")


def test_a_non_type_error_from_index_passes_through_unchanged():
    class Bad:
        def __index__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        bitframe.encode_twos_complement(Bad(), 8)

    class BadType(TypeError):
        pass

    class Bad2:
        def __index__(self):
            raise BadType("sub")

    # Only exactly TypeError gets the prefix.
    with pytest.raises(BadType, match="^sub$"):
        bitframe.encode_twos_complement(Bad2(), 8)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_integer_kinds_accept_index_bool_and_subclasses():
    class MyInt(int):
        pass

    assert bitframe.encode_twos_complement(Index(-1), Index(8)) == 255
    assert bitframe.decode_twos_complement(Index(255), True + 7) == -1
    assert bitframe.encode_twos_complement(True, 8) == 1
    assert bitframe.decode_twos_complement(MyInt(255), MyInt(8)) == -1


def test_float_kinds_accept_ints_and_dunder_float():
    class F:
        def __float__(self):
            return 1.0

    assert bitframe.encode_ieee754_f64(1) == bitframe.encode_ieee754_f64(1.0) == bitframe.encode_ieee754_f64(F())
    with pytest.raises(NotImplementedError):
        bitframe.encode_ieee754_1985_f32(1e300)  # narrowing never fails


class FakeNumpyBool:
    """A stand-in for numpy.bool_: the kind goes by the type's module and name."""


def fake_numpy_bool(name, truth=None):
    namespace = {"__module__": "numpy"}
    if truth is not None:
        namespace["__bool__"] = lambda self: truth
    return type(name, (), namespace)()


def test_bool_kind():
    assert bitframe.encode_packed_bcd(5, 8, True) == bitframe.encode_packed_bcd(5, 8, fake_numpy_bool("bool_", True))
    assert bitframe.encode_packed_bcd(5, 8, False) == bitframe.encode_packed_bcd(5, 8, fake_numpy_bool("bool", False))
    for refused in (0, 1, None, "True", 1.0):
        with pytest.raises(TypeError, match="argument 'signed': .*bool"):
            bitframe.encode_packed_bcd(5, 8, refused)
    with pytest.raises(TypeError, match="argument 'signed': object of type 'bool_' does not define a '__bool__'"):
        bitframe.encode_packed_bcd(5, 8, fake_numpy_bool("bool_"))
    with pytest.raises(TypeError):
        bitframe.encode_packed_bcd(5, 8, fake_numpy_bool("int8", True))


def test_real_numpy_bool_is_accepted_and_numpy_int_refused():
    np = pytest.importorskip("numpy")
    assert bitframe.encode_packed_bcd(5, 8, np.bool_(True)) == bitframe.encode_packed_bcd(5, 8, True)
    with pytest.raises(TypeError, match="argument 'signed'"):
        bitframe.encode_packed_bcd(5, 8, np.int8(1))


def test_text_and_bytes_kinds_accept_subclasses():
    class S(str):
        pass

    class B(bytes):
        pass

    assert bitframe.encode_utf8(S("ab")) == b"ab"
    assert bitframe.decode_iso_8859_1(B(b"ab")) == "ab"

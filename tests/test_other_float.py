"""The float formats that refuse every call once their argument converts."""

import pytest

import bitframe

ENCODERS = [
    ("encode_ti_f32", "TI f32"), ("encode_ti_f40", "TI f40"),
    ("encode_dec_f32", "DEC f32"), ("encode_dec_f64", "DEC f64"),
    ("encode_ibm_f32", "IBM f32"), ("encode_ibm_f64", "IBM f64"),
    ("encode_ieee754_1985_f32", "IEEE 754-1985 f32"), ("encode_ieee754_1985_f64", "IEEE 754-1985 f64"),
    ("encode_ieee754_1985_f80", "IEEE 754-1985 f80"),
    ("encode_mil_std_1750a_f32", "MIL-STD-1750A f32"), ("encode_mil_std_1750a_f48", "MIL-STD-1750A f48"),
]
DECODERS = [(name.replace("encode", "decode"), label) for name, label in ENCODERS]


@pytest.mark.parametrize("name, label", ENCODERS)
def test_encoders_refuse_after_converting(name, label):
    f = getattr(bitframe, name)
    for value in (1.0, 1e300, float("nan"), 3, True):
        with pytest.raises(NotImplementedError) as info:
            f(value)
        assert str(info.value) == f"{label} encoding not yet implemented"
    with pytest.raises(NotImplementedError):
        f(_value=2.5)
    with pytest.raises(TypeError, match="^argument '_value': "):
        f("1.0")
    with pytest.raises(OverflowError):
        f(10**400)
    with pytest.raises(TypeError, match="missing 1 required argument: '_value'"):
        f()


@pytest.mark.parametrize("name, label", DECODERS)
def test_decoders_refuse_after_converting(name, label):
    f = getattr(bitframe, name)
    for value in (0, 2**64 - 1):
        with pytest.raises(NotImplementedError) as info:
            f(value)
        assert str(info.value) == f"{label} format not yet implemented"
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            f(bad)
    with pytest.raises(TypeError, match="^argument '_value': "):
        f(1.0)

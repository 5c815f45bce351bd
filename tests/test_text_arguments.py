"""The argument kinds of the twenty text functions: lone surrogates and wrong types."""

import pytest

import bitframe

CHARSETS = ["us_ascii", "iso_8859_1", "windows_1252", "utf8", "utf16", "utf16le", "utf16be", "utf32", "utf32le",
            "utf32be"]
ENCODERS = [pytest.param(getattr(bitframe, f"encode_{c}"), id=f"encode_{c}") for c in CHARSETS]
DECODERS = [pytest.param(getattr(bitframe, f"decode_{c}"), id=f"decode_{c}") for c in CHARSETS]

# The surrogate is refused by the argument conversion, before a character set
# can refuse an earlier character, and wherever each encoder's fast path could
# miss it: alone, and early in a longer 8-, 16- or 32-bit string (read several
# characters at a time).
SURROGATE_TEXTS = [
    pytest.param("\ud800", id="alone"),
    pytest.param("\udc80", id="low-alone"),
    pytest.param("é" * 20 + "\ud800", id="after-latin"),
    pytest.param("\u20ac\U0001f600\udfff", id="after-emoji"),
    pytest.param("\u20ac\udfff" + "a" * 40, id="ucs2"),
    pytest.param("\U0001f600" + "\udbff" + "z" * 40, id="ucs4"),
]


@pytest.mark.parametrize("text", SURROGATE_TEXTS)
@pytest.mark.parametrize("fn", ENCODERS)
def test_lone_surrogate_is_the_interpreters_error(fn, text):
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        fn(text)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("fn", ENCODERS)
def test_encoders_refuse_bytes(fn):
    with pytest.raises(TypeError, match="^argument 'text': .*bytes"):
        fn(b"A")


@pytest.mark.parametrize("fn", DECODERS)
def test_decoders_refuse_bytearray_and_str(fn):
    with pytest.raises(TypeError, match="^argument 'bytes': .*bytearray"):
        fn(bytearray(b"AB\x00\x00"))
    with pytest.raises(TypeError, match="^argument 'bytes': .*str"):
        fn("AB\x00\x00")

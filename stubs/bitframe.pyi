# Type stubs for the bitframe extension module.
#
# Installed twice from this one file: as bitframe.pyi beside the extension
# (read by editors that look for a stub next to a module) and as the stub-only
# package bitframe-stubs/__init__.pyi (PEP 561; how mypy finds the types of a
# single-module extension, which cannot carry a py.typed marker of its own).
#
# Argument types follow the module's conversions: integer parameters take any
# object with __index__ (int, bool, numpy integers), float parameters anything
# with __float__ or __index__, text parameters str, byte parameters bytes only
# (not bytearray or memoryview). Every parameter may be given by position or
# by keyword.

from collections.abc import Sequence
from typing import Literal, NoReturn, NotRequired, SupportsFloat, SupportsIndex, TypeAlias, TypedDict, type_check_only

__all__ = [
    "unpack_parameters",
    "pack_parameters",
    "decode_ones_complement",
    "decode_twos_complement",
    "decode_sign_magnitude",
    "decode_unpacked_bcd",
    "decode_packed_bcd",
    "decode_ieee754_f16",
    "decode_ieee754_f32",
    "decode_ieee754_f64",
    "decode_ieee754_f128",
    "decode_ieee754_1985_f32",
    "decode_ieee754_1985_f64",
    "decode_ieee754_1985_f80",
    "decode_mil_std_1750a_f32",
    "decode_mil_std_1750a_f48",
    "decode_dec_f32",
    "decode_dec_f64",
    "decode_ibm_f32",
    "decode_ibm_f64",
    "decode_ti_f32",
    "decode_ti_f40",
    "decode_us_ascii",
    "decode_iso_8859_1",
    "decode_windows_1252",
    "decode_utf8",
    "decode_utf16",
    "decode_utf16le",
    "decode_utf16be",
    "decode_utf32",
    "decode_utf32le",
    "decode_utf32be",
    "encode_ones_complement",
    "encode_twos_complement",
    "encode_sign_magnitude",
    "encode_unpacked_bcd",
    "encode_packed_bcd",
    "encode_ieee754_f16",
    "encode_ieee754_f32",
    "encode_ieee754_f64",
    "encode_ieee754_f128",
    "encode_ieee754_1985_f32",
    "encode_ieee754_1985_f64",
    "encode_ieee754_1985_f80",
    "encode_mil_std_1750a_f32",
    "encode_mil_std_1750a_f48",
    "encode_dec_f32",
    "encode_dec_f64",
    "encode_ibm_f32",
    "encode_ibm_f64",
    "encode_ti_f32",
    "encode_ti_f40",
    "encode_us_ascii",
    "encode_iso_8859_1",
    "encode_windows_1252",
    "encode_utf8",
    "encode_utf16",
    "encode_utf16le",
    "encode_utf16be",
    "encode_utf32",
    "encode_utf32le",
    "encode_utf32be",
]

# --- recipes ---------------------------------------------------------------------------
# RecipeItem and PackItem exist only for type checkers: import them under
# `if typing.TYPE_CHECKING:` (or use them in annotations with
# `from __future__ import annotations`). The aliases with a leading underscore
# are private to this file.

# Encoding names that pack_parameters accepts. Names are compared after
# lower-casing, so the recipe keys also take any other str; the Literals are
# there so that editors offer the names.
_PackEncoding: TypeAlias = Literal[
    "unsigned",
    "twos_complement", "twos-complement", "twoscomplement",
    "ones_complement", "ones-complement", "onescomplement",
    "sign_magnitude", "sign-magnitude", "signmagnitude",
    "bcd",
    "bcd_signed", "bcd-signed", "bcdsigned",
    "packed_bcd", "packed-bcd", "packedbcd",
    "packed_bcd_signed", "packed-bcd-signed", "packedbcdsigned",
    "ieee754", "ieee_754", "ieee-754",
    "ieee754_1985", "ieee754-1985", "ieee_754_1985", "ieee_754-1985",
    "mil_std_1750a", "mil-std-1750a", "mil_std-1750a",
    "ibm", "dec", "ti",
    "utf8", "utf_8", "utf-8",
    "utf16", "utf_16", "utf-16",
    "utf16le", "utf_16_le", "utf-16le",
    "utf16be", "utf_16_be", "utf-16be",
    "utf32", "utf_32", "utf-32",
    "utf32le", "utf_32_le", "utf-32le",
    "utf32be", "utf_32_be", "utf-32be",
    "us_ascii", "us-ascii", "usascii",
    "iso_8859_1", "iso-8859-1", "iso8859_1", "iso8859-1",
    "windows_1252", "windows-1252", "windows1252",
    "binary",
]  # fmt: skip

# Encoding names that unpack_parameters accepts (float formats carry their width).
_UnpackEncoding: TypeAlias = Literal[
    "unsigned",
    "twos_complement", "twoscomplement",
    "ones_complement", "onescomplement",
    "sign_magnitude", "signmagnitude",
    "bcd",
    "bcd_signed", "bcd-signed",
    "packed_bcd", "packed-bcd",
    "packed_bcd_signed", "packed-bcd-signed",
    "ieee754_f16", "ieee754-f16",
    "ieee754_f32", "ieee754-f32",
    "ieee754_f64", "ieee754-f64",
    "ieee754_f128", "ieee754-f128",
    "ieee754_1985_f32", "ieee754-1985-f32",
    "ieee754_1985_f64", "ieee754-1985-f64",
    "ieee754_1985_f80", "ieee754-1985-f80",
    "mil_std_1750a_f32", "mil-std-1750a-f32",
    "mil_std_1750a_f48", "mil-std-1750a-f48",
    "ibm_f32", "ibm-f32", "ibm_f64", "ibm-f64",
    "dec_f32", "dec-f32", "dec_f64", "dec-f64",
    "ti_f32", "ti-f32", "ti_f40", "ti-f40",
    "utf8", "utf-8",
    "utf16", "utf-16",
    "utf16le", "utf-16le",
    "utf16be", "utf-16be",
    "utf32", "utf-32",
    "utf32le", "utf-32le",
    "utf32be", "utf-32be",
    "us_ascii", "us-ascii",
    "latin1", "iso_8859_1", "iso-8859-1",
    "windows_1252", "windows-1252",
]  # fmt: skip

_ByteOrder: TypeAlias = Literal["big", "little"]

# What a "value" may be, by encoding: an integer for the integer encodings, a
# number for IEEE 754, a str for text, bytes or a sequence of 0..255 for "binary".
_PackValue: TypeAlias = SupportsIndex | SupportsFloat | str | Sequence[SupportsIndex]

# One value of the dict that unpack_parameters returns: int for the integer
# encodings, float for IEEE 754, str for text.
_FieldValue: TypeAlias = int | float | str

@type_check_only
class RecipeItem(TypedDict):
    """One field of a recipe for unpack_parameters.

    Extra keys are ignored by the module (a type checker flags them in a dict
    literal). A PackItem is a RecipeItem too, so one list can serve both calls
    when the encoding name is in both vocabularies.
    """

    name: str
    """Key of the field in the result dict."""
    encoding: _UnpackEncoding | str
    """Encoding name, compared after lower-casing ("ieee754_f32", "utf-8", ...)."""
    bits: SupportsIndex
    """Width of the field in bits, 0 to 4294967295."""
    byte_order: _ByteOrder | str
    """"big" or "little", in any letter case."""
    reverse_bits: bool
    """Reverse the field's bits (True or False; 0 and 1 are refused)."""
    offset_bits: NotRequired[SupportsIndex]
    """Start of the field, relative to the call's offset_bits; absent: right after the previous field."""

@type_check_only
class PackItem(TypedDict):
    """One field of a recipe for pack_parameters: a RecipeItem with a value."""

    name: str
    """Name of the field, quoted in the message for a missing value."""
    encoding: _PackEncoding | str
    """Encoding name, compared after lower-casing ("ieee754" with bits 32, "utf-8", ...)."""
    bits: SupportsIndex
    """Width of the field in bits, 0 to 4294967295."""
    byte_order: _ByteOrder | str
    """"big" or "little", in any letter case."""
    reverse_bits: bool
    """Reverse the field's bits (True or False; 0 and 1 are refused)."""
    offset_bits: NotRequired[SupportsIndex]
    """Absolute start of the field in the packet; absent: right after the previous field."""
    value: _PackValue
    """The value to encode."""

# --- recipe engines ---------------------------------------------------------------------

def unpack_parameters(packet_bytes: bytes, offset_bits: SupportsIndex, recipe: Sequence[RecipeItem]) -> dict[str, _FieldValue]:
    """Read the fields of `recipe` out of `packet_bytes`, starting at bit `offset_bits`.

    Returns {name: value}. A failure inside the recipe raises ValueError("<Type>: <message>");
    a field beyond the end of the packet raises ValueError("range ... out of range for slice of length ...").
    """

def pack_parameters(recipe: Sequence[PackItem]) -> bytes:
    """Build a packet from `recipe`: each item's value encoded in its field, most significant bit first.

    A failure inside the recipe raises ValueError("<Type>: <message>"); a packet too large raises MemoryError.
    """

# --- signed integers: raw pattern <-> int ------------------------------------------------------

def decode_ones_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Read the low `bits` bits of `value` as ones' complement."""

def decode_twos_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Read the low `bits` bits of `value` as two's complement."""

def decode_sign_magnitude(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Read the low `bits` bits of `value` as sign-magnitude (sign bit `bits` - 1)."""

def encode_ones_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """The ones' complement pattern of `value` in `bits` bits (bits <= 64); ValueError if it does not fit; 0 for any value when bits is 0."""

def encode_twos_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """The two's complement pattern of `value` in `bits` bits (bits <= 64); ValueError if it does not fit; 0 for any value when bits is 0."""

def encode_sign_magnitude(value: SupportsIndex, bits: SupportsIndex) -> int:
    """The sign-magnitude pattern of `value` in `bits` bits (2 <= bits <= 64); ValueError if it does not fit."""

# --- binary-coded decimal ----------------------------------------------------------------------

def decode_unpacked_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """Read one digit per byte (signed: zoned decimal, sign in the zone of the lowest byte)."""

def decode_packed_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """Read one digit per nibble (signed: the lowest nibble is the sign code, 0xB or 0xD negative)."""

def encode_unpacked_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """One digit per byte, bits // 8 digits (signed: zoned, 0xC0/0xD0 + digit in the lowest byte, 0xF0 + digit above)."""

def encode_packed_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """One digit per nibble, bits // 4 digits (signed: sign code 0xC or 0xD in the lowest nibble)."""

# --- IEEE 754 binary floats ----------------------------------------------------------------------

def decode_ieee754_f16(value: SupportsIndex) -> float:
    """Read bits 0-15 of `value` as binary16."""

def decode_ieee754_f32(value: SupportsIndex) -> float:
    """Read bits 0-31 of `value` as binary32."""

def decode_ieee754_f64(value: SupportsIndex) -> float:
    """Read the 64 bits of `value` as binary64."""

def decode_ieee754_f128(value: SupportsIndex) -> float:
    """Read a 128-bit pattern as binary128, narrowed to a float (fraction cut, not rounded)."""

def encode_ieee754_f16(value: SupportsFloat | SupportsIndex) -> int:
    """The binary16 pattern of `value` (rounded to binary32 first, then to binary16)."""

def encode_ieee754_f32(value: SupportsFloat | SupportsIndex) -> int:
    """The binary32 pattern of `value`."""

def encode_ieee754_f64(value: SupportsFloat | SupportsIndex) -> int:
    """The binary64 pattern of `value`."""

# --- formats that are named but not converted: every call raises NotImplementedError -------------------

def encode_ieee754_f128(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ieee754_1985_f32(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ieee754_1985_f64(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ieee754_1985_f80(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_mil_std_1750a_f32(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_mil_std_1750a_f48(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_dec_f32(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_dec_f64(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ibm_f32(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ibm_f64(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ti_f32(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def decode_ti_f40(_value: SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ieee754_1985_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ieee754_1985_f64(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ieee754_1985_f80(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_mil_std_1750a_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_mil_std_1750a_f48(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_dec_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_dec_f64(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ibm_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ibm_f64(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ti_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

def encode_ti_f40(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Always raises NotImplementedError (after converting the argument)."""

# --- text ------------------------------------------------------------------------------------------
# The byte parameters are named `bytes`, as in the module; the annotation is the builtin type.

def decode_us_ascii(bytes: bytes) -> str:
    """Bytes 0x00-0x7F to text; ValueError on the first byte above 0x7F."""

def decode_iso_8859_1(bytes: bytes) -> str:
    """Each byte to the character with the same code point; never fails."""

def decode_windows_1252(bytes: bytes) -> str:
    """WHATWG windows-1252, with a leading UTF-8 or UTF-16 byte order mark switching the decoder."""

def decode_utf8(bytes: bytes) -> str:
    """Strict UTF-8; a leading EF BB BF stays as U+FEFF."""

def decode_utf16(bytes: bytes) -> str:
    """UTF-16 with a byte order mark (FE FF or FF FE); without one, big-endian."""

def decode_utf16le(bytes: bytes) -> str:
    """UTF-16 little-endian, no mark handling."""

def decode_utf16be(bytes: bytes) -> str:
    """UTF-16 big-endian, no mark handling."""

def decode_utf32(bytes: bytes) -> str:
    """UTF-32 with a byte order mark (00 00 FE FF or FF FE 00 00); without one, big-endian."""

def decode_utf32le(bytes: bytes) -> str:
    """UTF-32 little-endian, no mark handling."""

def decode_utf32be(bytes: bytes) -> str:
    """UTF-32 big-endian, no mark handling."""

def encode_us_ascii(text: str) -> bytes:
    """One byte per character; ValueError on the first character above U+007F."""

def encode_iso_8859_1(text: str) -> bytes:
    """One byte per character; ValueError on the first character above U+00FF."""

def encode_windows_1252(text: str) -> bytes:
    """WHATWG windows-1252; ValueError if any character has no byte."""

def encode_utf8(text: str) -> bytes:
    """UTF-8, no mark."""

def encode_utf16(text: str) -> bytes:
    """FE FF, then UTF-16 big-endian."""

def encode_utf16le(text: str) -> bytes:
    """UTF-16 little-endian, no mark."""

def encode_utf16be(text: str) -> bytes:
    """UTF-16 big-endian, no mark."""

def encode_utf32(text: str) -> bytes:
    """00 00 FE FF, then UTF-32 big-endian."""

def encode_utf32le(text: str) -> bytes:
    """UTF-32 little-endian, no mark."""

def encode_utf32be(text: str) -> bytes:
    """UTF-32 big-endian, no mark."""

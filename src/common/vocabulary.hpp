// The encodings a recipe item may name: one row per encoding, giving the
// names each engine accepts for it and the kind of field it makes.
//
// The two engines have vocabularies of their own. The builder names a float
// family and takes its width from `bits` ("ieee754" with bits 32); the parser
// names format and width together ("ieee754_f32"). Only the builder knows
// "binary". Names are compared after lower-casing, exactly: a dash and an
// underscore are not interchangeable unless both spellings are listed.
//
// Adding an encoding: an enumerator and its row below; then, by its kind, a
// numeric encoding of the parser its decoder in decoder/numeric_decoders.hpp,
// an integer encoding also its encoder in encoder/integer_encoders.hpp (a
// static_assert in each refuses to compile until the table matches these
// rows), a float family its row in encoder/float_families.cpp, and a text
// encoding a TextCodec, whose switches -Wswitch then names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bitframe {

enum class Encoding : std::uint8_t {
    // integers (both engines)
    unsigned_binary, twos_complement, ones_complement, sign_magnitude,
    bcd, bcd_signed, packed_bcd, packed_bcd_signed,
    // float families, width taken from `bits` (builder)
    ieee754, ieee754_1985, mil_std_1750a, ibm, dec, ti,
    // float formats with their width (parser)
    ieee754_f16, ieee754_f32, ieee754_f64, ieee754_f128,
    ieee754_1985_f32, ieee754_1985_f64, ieee754_1985_f80,
    mil_std_1750a_f32, mil_std_1750a_f48,
    ibm_f32, ibm_f64, dec_f32, dec_f64, ti_f32, ti_f40,
    // text (both engines)
    utf8, utf16, utf16le, utf16be, utf32, utf32le, utf32be,
    us_ascii, iso_8859_1, windows_1252,
    // raw bytes (builder)
    binary,
    last = binary,
};

enum class ByteOrder : std::uint8_t { big, little };

// The character sets of text fields.
enum class TextCodec : std::uint8_t {
    utf8, utf16, utf16le, utf16be, utf32, utf32le, utf32be,
    us_ascii, iso_8859_1, windows_1252,
};

// What a field of an encoding holds.
enum class FieldKind : std::uint8_t {
    integer,       // an integer pattern (both engines)
    float_family,  // a float family, its width the field's `bits` (builder)
    float_format,  // a float format of one width (parser)
    text,          // text in the row's codec (both engines)
    binary,        // raw bytes (builder)
};

struct EncodingRow {
    Encoding encoding;
    FieldKind kind;
    TextCodec codec;  // text only
    // Unused places are empty; no names: not in that engine's vocabulary.
    std::array<std::string_view, 4> builder_names;
    std::array<std::string_view, 4> parser_names;
};

namespace vocabulary_rows {
using E = Encoding;
using K = FieldKind;
using C = TextCodec;
constexpr C none = C::utf8;  // the codec of a row that is not text: never read

// In the order of the enumerators: a row is found by its encoding's number.
inline constexpr EncodingRow rows[] = {
    {E::unsigned_binary, K::integer, none, {"unsigned"}, {"unsigned"}},
    {E::twos_complement, K::integer, none, {"twos_complement", "twos-complement", "twoscomplement"},
     {"twos_complement", "twoscomplement"}},
    {E::ones_complement, K::integer, none, {"ones_complement", "ones-complement", "onescomplement"},
     {"ones_complement", "onescomplement"}},
    {E::sign_magnitude, K::integer, none, {"sign_magnitude", "sign-magnitude", "signmagnitude"},
     {"sign_magnitude", "signmagnitude"}},
    {E::bcd, K::integer, none, {"bcd"}, {"bcd"}},
    {E::bcd_signed, K::integer, none, {"bcd_signed", "bcd-signed", "bcdsigned"}, {"bcd_signed", "bcd-signed"}},
    {E::packed_bcd, K::integer, none, {"packed_bcd", "packed-bcd", "packedbcd"}, {"packed_bcd", "packed-bcd"}},
    {E::packed_bcd_signed, K::integer, none, {"packed_bcd_signed", "packed-bcd-signed", "packedbcdsigned"},
     {"packed_bcd_signed", "packed-bcd-signed"}},
    {E::ieee754, K::float_family, none, {"ieee754", "ieee_754", "ieee-754"}, {}},
    {E::ieee754_1985, K::float_family, none, {"ieee754_1985", "ieee754-1985", "ieee_754_1985", "ieee_754-1985"}, {}},
    {E::mil_std_1750a, K::float_family, none, {"mil_std_1750a", "mil-std-1750a", "mil_std-1750a"}, {}},
    {E::ibm, K::float_family, none, {"ibm"}, {}},
    {E::dec, K::float_family, none, {"dec"}, {}},
    {E::ti, K::float_family, none, {"ti"}, {}},
    {E::ieee754_f16, K::float_format, none, {}, {"ieee754_f16", "ieee754-f16"}},
    {E::ieee754_f32, K::float_format, none, {}, {"ieee754_f32", "ieee754-f32"}},
    {E::ieee754_f64, K::float_format, none, {}, {"ieee754_f64", "ieee754-f64"}},
    {E::ieee754_f128, K::float_format, none, {}, {"ieee754_f128", "ieee754-f128"}},
    {E::ieee754_1985_f32, K::float_format, none, {}, {"ieee754_1985_f32", "ieee754-1985-f32"}},
    {E::ieee754_1985_f64, K::float_format, none, {}, {"ieee754_1985_f64", "ieee754-1985-f64"}},
    {E::ieee754_1985_f80, K::float_format, none, {}, {"ieee754_1985_f80", "ieee754-1985-f80"}},
    {E::mil_std_1750a_f32, K::float_format, none, {}, {"mil_std_1750a_f32", "mil-std-1750a-f32"}},
    {E::mil_std_1750a_f48, K::float_format, none, {}, {"mil_std_1750a_f48", "mil-std-1750a-f48"}},
    {E::ibm_f32, K::float_format, none, {}, {"ibm_f32", "ibm-f32"}},
    {E::ibm_f64, K::float_format, none, {}, {"ibm_f64", "ibm-f64"}},
    {E::dec_f32, K::float_format, none, {}, {"dec_f32", "dec-f32"}},
    {E::dec_f64, K::float_format, none, {}, {"dec_f64", "dec-f64"}},
    {E::ti_f32, K::float_format, none, {}, {"ti_f32", "ti-f32"}},
    {E::ti_f40, K::float_format, none, {}, {"ti_f40", "ti-f40"}},
    {E::utf8, K::text, C::utf8, {"utf8", "utf_8", "utf-8"}, {"utf8", "utf-8"}},
    {E::utf16, K::text, C::utf16, {"utf16", "utf_16", "utf-16"}, {"utf16", "utf-16"}},
    {E::utf16le, K::text, C::utf16le, {"utf16le", "utf_16_le", "utf-16le"}, {"utf16le", "utf-16le"}},
    {E::utf16be, K::text, C::utf16be, {"utf16be", "utf_16_be", "utf-16be"}, {"utf16be", "utf-16be"}},
    {E::utf32, K::text, C::utf32, {"utf32", "utf_32", "utf-32"}, {"utf32", "utf-32"}},
    {E::utf32le, K::text, C::utf32le, {"utf32le", "utf_32_le", "utf-32le"}, {"utf32le", "utf-32le"}},
    {E::utf32be, K::text, C::utf32be, {"utf32be", "utf_32_be", "utf-32be"}, {"utf32be", "utf-32be"}},
    {E::us_ascii, K::text, C::us_ascii, {"us_ascii", "us-ascii", "usascii"}, {"us_ascii", "us-ascii"}},
    {E::iso_8859_1, K::text, C::iso_8859_1, {"iso_8859_1", "iso-8859-1", "iso8859_1", "iso8859-1"},
     {"latin1", "iso_8859_1", "iso-8859-1"}},
    {E::windows_1252, K::text, C::windows_1252, {"windows_1252", "windows-1252", "windows1252"},
     {"windows_1252", "windows-1252"}},
    {E::binary, K::binary, none, {"binary"}, {}},
};

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < std::size(rows); ++i)
        if (static_cast<std::size_t>(rows[i].encoding) != i) return false;
    return std::size(rows) == static_cast<std::size_t>(Encoding::last) + 1;
}
static_assert(rows_in_order(), "one row per encoding, in the order of the enumerators");
}  // namespace vocabulary_rows

constexpr const EncodingRow& encoding_row(Encoding e) noexcept {
    return vocabulary_rows::rows[static_cast<std::size_t>(e)];
}

constexpr FieldKind field_kind(Encoding e) noexcept { return encoding_row(e).kind; }

// The text codec a recipe encoding names, if it names one.
constexpr std::optional<TextCodec> text_codec(Encoding e) noexcept {
    const EncodingRow& row = encoding_row(e);
    if (row.kind != FieldKind::text) return std::nullopt;
    return row.codec;
}

// Both take a name already lower-cased (or one to be matched exactly).
std::optional<Encoding> builder_encoding(std::string_view lowered) noexcept;
std::optional<Encoding> parser_encoding(std::string_view lowered) noexcept;
std::optional<ByteOrder> byte_order(std::string_view lowered) noexcept;

// Lower-cases ASCII text into buf (A-Z to a-z). Returns nothing when the text
// holds a non-ASCII byte (the caller then applies the full Unicode mapping);
// text longer than buf, which no accepted name is, gives an empty view when it
// is ASCII, which matches no name.
inline constexpr std::size_t longest_name = 24;
std::optional<std::string_view> lower_ascii(std::string_view text, char (&buf)[longest_name]) noexcept;

}  // namespace bitframe

// The encoding names that recipe items may give, and what each selects.
//
// The two engines have vocabularies of their own. The builder names a float
// family and takes its width from `bits` ("ieee754" with bits 32); the parser
// names format and width together ("ieee754_f32"). Only the builder knows
// "binary". Names are compared after lower-casing, exactly: a dash and an
// underscore are not interchangeable unless both spellings are listed.
#pragma once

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
};

enum class ByteOrder : std::uint8_t { big, little };

// Both take a name already lower-cased (or one to be matched exactly).
std::optional<Encoding> builder_encoding(std::string_view lowered) noexcept;
std::optional<Encoding> parser_encoding(std::string_view lowered) noexcept;
std::optional<ByteOrder> byte_order(std::string_view lowered) noexcept;

// Lower-cases ASCII text into buf (A-Z to a-z). Returns nothing when the text
// holds a non-ASCII byte (the caller then applies the full Unicode mapping)
// or is longer than buf, which no accepted name is.
inline constexpr std::size_t longest_name = 24;
std::optional<std::string_view> lower_ascii(std::string_view text, char (&buf)[longest_name]) noexcept;

}  // namespace bitframe

// The parser's numeric encodings, each written once: how a field value (the
// field's bits, right-aligned in 64 bits, as field_value takes them out)
// becomes an integer or a float. The per-packet parser, the column loops and
// the column fuzzer's reference all reach a decoder through
// `with_numeric_decoder`, which hands the caller the encoding's decoder as a
// type: a caller that loops switches once, outside its loop, and the loop
// body calls the decoder directly.
//
// A decoder D is an empty struct with
//   D::kind        the family of its values (see NumberKind),
//   D::value_type  std::uint64_t, std::int64_t or double,
//   D::refuses     whether decode can refuse a field value,
//   D::decode(v, bits)  value_type, or Result<value_type> when D::refuses;
// for the integer encodings,
//   D::range(bits)  every value decode gives for a field of that width;
// and, for the IEEE 754 formats whose columns hold the field's own bits,
//   D::pattern_type  the unsigned type of that bit pattern.
//
// Adding a numeric encoding of the parser: its row in common/vocabulary.hpp
// (kind integer or float_format), its decoder below and its case in
// with_numeric_decoder; the static_assert at the end refuses to compile until
// the two agree. The list of encodings that are not numeric is the
// vocabulary's kinds (text, binary, the builder's float families).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/recipe_errors.hpp"
#include "common/result.hpp"
#include "common/vocabulary.hpp"
#include "decoder/bcd.hpp"
#include "decoder/ieee754.hpp"
#include "decoder/other_float.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/signed_integer.hpp"

namespace bitframe::numeric_decoders {

// Every value an integer decoder can give for fields of one width.
struct ValueRange {
    __int128 low, high;
};

namespace ranges {
constexpr __int128 pow2(unsigned n) noexcept { return __int128{1} << n; }
constexpr __int128 pow10(unsigned n) noexcept {
    __int128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}
// Digits beyond the 64-bit field value read as zero.
constexpr __int128 largest_bcd(unsigned digits) noexcept { return pow10(std::min(digits, 16u)) - 1; }
}  // namespace ranges

enum class NumberKind : std::uint8_t {
    unsigned_integer,  // no value below 0: an unsigned column holds them
    signed_integer,    // a signed column holds them
    ieee_pattern,      // an IEEE 754 float; its column holds the field's bit pattern
    other_float,       // a float converted to double; its column is float64
};

// Integers ------------------------------------------------------------------

struct UnsignedBinary {
    static constexpr NumberKind kind = NumberKind::unsigned_integer;
    using value_type = std::uint64_t;
    static constexpr bool refuses = false;
    static value_type decode(std::uint64_t v, std::uint32_t) noexcept { return v; }
    static ValueRange range(std::uint32_t bits) noexcept {
        return {0, ranges::pow2(std::min<std::uint32_t>(bits, 64)) - 1};
    }
};

struct TwosComplement {
    static constexpr NumberKind kind = NumberKind::signed_integer;
    using value_type = std::int64_t;
    static constexpr bool refuses = false;
    static value_type decode(std::uint64_t v, std::uint32_t bits) noexcept { return decode_twos_complement(v, bits); }
    static ValueRange range(std::uint32_t bits) noexcept {
        const unsigned b = std::min<std::uint32_t>(bits, 64);
        if (b == 0) return {0, 0};
        return {-ranges::pow2(b - 1), ranges::pow2(b - 1) - 1};
    }
};

struct OnesComplement {
    static constexpr NumberKind kind = NumberKind::signed_integer;
    using value_type = std::int64_t;
    static constexpr bool refuses = false;
    static value_type decode(std::uint64_t v, std::uint32_t bits) noexcept { return decode_ones_complement(v, bits); }
    static ValueRange range(std::uint32_t bits) noexcept {
        const unsigned b = std::min<std::uint32_t>(bits, 64);
        if (b == 0) return {0, 0};
        return {-(ranges::pow2(b - 1) - 1), ranges::pow2(b - 1) - 1};
    }
};

struct SignMagnitude {
    static constexpr NumberKind kind = NumberKind::signed_integer;
    using value_type = std::int64_t;
    static constexpr bool refuses = false;
    static value_type decode(std::uint64_t v, std::uint32_t bits) noexcept { return sign_magnitude_field(v, bits); }
    // The sign is bit (bits - 1) mod 64: bit 63 for an empty field.
    static ValueRange range(std::uint32_t bits) noexcept {
        const __int128 magnitude = ranges::pow2((bits - 1) % 64) - 1;
        return {-magnitude, magnitude};
    }
};

// BCD refuses a digit above 9 (and, signed, a sign nibble it does not know).
template <bool Signed>
struct UnpackedBcd {
    static constexpr NumberKind kind = Signed ? NumberKind::signed_integer : NumberKind::unsigned_integer;
    using value_type = std::int64_t;
    static constexpr bool refuses = true;
    static Result<value_type> decode(std::uint64_t v, std::uint32_t bits) {
        return decode_unpacked_bcd(v, bits, Signed);
    }
    // A digit a byte.
    static ValueRange range(std::uint32_t bits) noexcept {
        const __int128 top = ranges::largest_bcd(std::min(bits / 8, 8u));
        return {Signed ? -top : 0, top};
    }
};

template <bool Signed>
struct PackedBcd {
    static constexpr NumberKind kind = Signed ? NumberKind::signed_integer : NumberKind::unsigned_integer;
    using value_type = std::int64_t;
    static constexpr bool refuses = true;
    static Result<value_type> decode(std::uint64_t v, std::uint32_t bits) { return decode_packed_bcd(v, bits, Signed); }
    // A digit a nibble; signed, one nibble is the sign.
    static ValueRange range(std::uint32_t bits) noexcept {
        const unsigned nibbles = std::min(bits / 4, 16u);
        if (!Signed) return {0, ranges::largest_bcd(nibbles)};
        const __int128 top = ranges::largest_bcd(nibbles == 0 ? 0 : nibbles - 1);
        return {-top, top};
    }
};

// Floats --------------------------------------------------------------------

// binary16, binary32 and binary64: the low 16, 32 or 64 bits of the field
// value, widened exactly to a double. A column stores the pattern itself,
// which reading the element back as a Python float widens the same way.
template <class Pattern, double (*Decode)(std::uint64_t) noexcept>
struct Ieee754 {
    static constexpr NumberKind kind = NumberKind::ieee_pattern;
    using value_type = double;
    using pattern_type = Pattern;
    static constexpr bool refuses = false;
    static value_type decode(std::uint64_t v, std::uint32_t) noexcept { return Decode(v); }
};

// binary128 cannot come from a 64-bit field value: refused at every width,
// with the parser's long-standing message at 128 bits.
struct Ieee754F128 {
    static constexpr NumberKind kind = NumberKind::other_float;
    using value_type = double;
    static constexpr bool refuses = true;
    static Result<value_type> decode(std::uint64_t, std::uint32_t bits) {
        if (bits != 128) return unsupported_width("IEEE 754 f128", bits, "128");
        // Kept word for word as callers have always read it, though no
        // function of that name exists here.
        return value_error(
            "IEEE 754 f128 requires special handling for >64 bits (not yet implemented in process_recipe)");
    }
};

// The other float formats convert through a decoder of their own.
template <Result<double> (*Decode)(std::uint64_t)>
struct OtherFloat {
    static constexpr NumberKind kind = NumberKind::other_float;
    using value_type = double;
    static constexpr bool refuses = true;
    static Result<value_type> decode(std::uint64_t v, std::uint32_t) { return Decode(v); }
};

// D's value of the field value v stored into `out`, converted to Out as an
// assignment converts it; false when D refuses v.
template <class D, class Out>
inline bool decode_to(std::uint64_t v, std::uint32_t bits, Out& out) noexcept {
    if constexpr (D::refuses) {
        const auto r = D::decode(v, bits);
        if (!r) return false;
        out = static_cast<Out>(*r);
    } else {
        out = static_cast<Out>(D::decode(v, bits));
    }
    return true;
}

}  // namespace bitframe::numeric_decoders

namespace bitframe {

// Calls f(D{}) with the decoder D of a numeric encoding of the parser and
// returns what it returns; for any other encoding returns otherwise(). Both
// must return the same type.
template <class F, class Otherwise>
constexpr decltype(auto) with_numeric_decoder(Encoding e, F&& f, Otherwise&& otherwise) {
    namespace d = numeric_decoders;
    switch (e) {
        case Encoding::unsigned_binary: return f(d::UnsignedBinary{});
        case Encoding::twos_complement: return f(d::TwosComplement{});
        case Encoding::ones_complement: return f(d::OnesComplement{});
        case Encoding::sign_magnitude: return f(d::SignMagnitude{});
        case Encoding::bcd: return f(d::UnpackedBcd<false>{});
        case Encoding::bcd_signed: return f(d::UnpackedBcd<true>{});
        case Encoding::packed_bcd: return f(d::PackedBcd<false>{});
        case Encoding::packed_bcd_signed: return f(d::PackedBcd<true>{});
        case Encoding::ieee754_f16: return f(d::Ieee754<std::uint16_t, decode_ieee754_f16>{});
        case Encoding::ieee754_f32: return f(d::Ieee754<std::uint32_t, decode_ieee754_f32>{});
        case Encoding::ieee754_f64: return f(d::Ieee754<std::uint64_t, decode_ieee754_f64>{});
        case Encoding::ieee754_f128: return f(d::Ieee754F128{});
        case Encoding::ieee754_1985_f32: return f(d::OtherFloat<decode_ieee754_1985_f32>{});
        case Encoding::ieee754_1985_f64: return f(d::OtherFloat<decode_ieee754_1985_f64>{});
        case Encoding::ieee754_1985_f80: return f(d::OtherFloat<decode_ieee754_1985_f80>{});
        case Encoding::mil_std_1750a_f32: return f(d::OtherFloat<decode_mil_std_1750a_f32>{});
        case Encoding::mil_std_1750a_f48: return f(d::OtherFloat<decode_mil_std_1750a_f48>{});
        case Encoding::ibm_f32: return f(d::OtherFloat<decode_ibm_f32>{});
        case Encoding::ibm_f64: return f(d::OtherFloat<decode_ibm_f64>{});
        case Encoding::dec_f32: return f(d::OtherFloat<decode_dec_f32>{});
        case Encoding::dec_f64: return f(d::OtherFloat<decode_dec_f64>{});
        case Encoding::ti_f32: return f(d::OtherFloat<decode_ti_f32>{});
        case Encoding::ti_f40: return f(d::OtherFloat<decode_ti_f40>{});
        default: return otherwise();
    }
}

// The family of a numeric encoding's values; nothing for any other encoding.
constexpr std::optional<numeric_decoders::NumberKind> number_kind(Encoding e) noexcept {
    return with_numeric_decoder(
        e, [](auto d) -> std::optional<numeric_decoders::NumberKind> { return decltype(d)::kind; },
        []() -> std::optional<numeric_decoders::NumberKind> { return std::nullopt; });
}

namespace numeric_decoders {
// Every encoding the vocabulary calls numeric for the parser has a decoder,
// and no other encoding has one.
constexpr bool table_matches_vocabulary() {
    for (std::size_t i = 0; i <= static_cast<std::size_t>(Encoding::last); ++i) {
        const auto e = static_cast<Encoding>(i);
        const FieldKind k = field_kind(e);
        const bool numeric = k == FieldKind::integer || k == FieldKind::float_format;
        if (number_kind(e).has_value() != numeric) return false;
    }
    return true;
}
static_assert(table_matches_vocabulary(), "one decoder per numeric encoding of the parser");
}  // namespace numeric_decoders

}  // namespace bitframe

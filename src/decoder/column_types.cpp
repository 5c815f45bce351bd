/*
 * Chooses the element type of a numeric column and checks a type chosen elsewhere. Both public
 * functions go through with_numeric_decoder, whose first callback gets a decoder object; its type
 * D settles the branch at compile time, and the second callback answers for an encoding that has
 * no numeric decoder. Integer encodings are judged by value range, floats by kind and pattern
 * size.
 */
#include "decoder/column_types.hpp"

#include <cstdint>

#include "decoder/numeric_decoders.hpp"

namespace bitframe {

using numeric_decoders::NumberKind;
using numeric_decoders::ValueRange;

namespace {

// The bounds need a signed type wider than 64 bits, since `high` takes both UINT64_MAX and the -1
// below.
ValueRange type_range(ColumnType t) noexcept {
    switch (t) {
        case ColumnType::i8: return {INT8_MIN, INT8_MAX};
        case ColumnType::i16: return {INT16_MIN, INT16_MAX};
        case ColumnType::i32: return {INT32_MIN, INT32_MAX};
        case ColumnType::i64: return {INT64_MIN, INT64_MAX};
        case ColumnType::u8: return {0, UINT8_MAX};
        case ColumnType::u16: return {0, UINT16_MAX};
        case ColumnType::u32: return {0, UINT32_MAX};
        case ColumnType::u64: return {0, UINT64_MAX};
        case ColumnType::f16: case ColumnType::f32: case ColumnType::f64: break;
    }
    // An empty range: holds would need r.low >= 0 and r.high <= -1 at once, which no range with
    // low <= high meets, so float types are refused for integers.
    return {0, -1};  // holds no integer
}

bool holds(ColumnType t, ValueRange r) noexcept {
    const ValueRange have = type_range(t);
    return have.low <= r.low && r.high <= have.high;
}

// The float column of an IEEE 754 format, by the width of its pattern.
template <class Pattern>
constexpr ColumnType pattern_type() noexcept {
    if constexpr (sizeof(Pattern) == 2) return ColumnType::f16;
    else if constexpr (sizeof(Pattern) == 4) return ColumnType::f32;
    else return ColumnType::f64;
}

}  // namespace

std::optional<ColumnType> column_type(Encoding e, std::uint32_t bits) noexcept {
    return with_numeric_decoder(
        e,
        [bits](auto decoder) -> std::optional<ColumnType> {
            using D = decltype(decoder);
            if constexpr (D::kind == NumberKind::ieee_pattern) {
                return pattern_type<typename D::pattern_type>();
            } else if constexpr (D::kind == NumberKind::other_float) {
                return ColumnType::f64;
            } else {
                const ValueRange r = D::range(bits);
                static constexpr ColumnType unsigned_types[] = {ColumnType::u8, ColumnType::u16, ColumnType::u32,
                                                                ColumnType::u64};
                static constexpr ColumnType signed_types[] = {ColumnType::i8, ColumnType::i16, ColumnType::i32,
                                                              ColumnType::i64};
                constexpr bool unsigned_family = D::kind == NumberKind::unsigned_integer;
                // The lists run from narrow to wide, so the first hit is the narrowest. A range of
                // 0 to 4095 fails u8, as 4095 > 255, and stops at u16.
                for (const ColumnType t : unsigned_family ? unsigned_types : signed_types)
                    if (holds(t, r)) return t;
                // Reached when even the 64-bit type does not cover the range. The type returned
                // here is then one that numeric_column_supported turns down, because it applies
                // the same holds test.
                return unsigned_family ? ColumnType::u64 : ColumnType::i64;
            }
        },
        []() -> std::optional<ColumnType> { return std::nullopt; });
}

bool numeric_column_supported(Encoding encoding, std::uint32_t bits, ColumnType type) noexcept {
    return with_numeric_decoder(
        encoding,
        [bits, type](auto decoder) {
            using D = decltype(decoder);
            if constexpr (D::kind == NumberKind::ieee_pattern) {
                return type == pattern_type<typename D::pattern_type>();
            } else if constexpr (D::kind == NumberKind::other_float) {
                return type == ColumnType::f64;
            } else {
                return holds(type, D::range(bits));  // no float type holds an integer
            }
        },
        [] { return false; });
}

}  // namespace bitframe

#include "encoder/ieee754.hpp"

#include <bit>
#include <cmath>

namespace bitframe {

float narrow_to_f32(double value) noexcept {
    if (std::isnan(value)) {
        // Keep the sign and the top 23 fraction bits, and make it quiet.
        const auto d = std::bit_cast<std::uint64_t>(value);
        const auto sign = static_cast<std::uint32_t>(d >> 63) << 31;
        const auto fraction = static_cast<std::uint32_t>((d >> 29) & 0x7FFFFF);
        return std::bit_cast<float>(sign | 0x7F800000u | 0x400000u | fraction);
    }
    // The conversion rounds to nearest, ties to even, and overflows to infinity.
    return static_cast<float>(value);
}

// TODO(ieee754): binary16 conversions and the binary128 refusal.
std::uint64_t encode_ieee754_f16(float) noexcept { return 0; }

std::uint64_t encode_ieee754_f32(float value) noexcept { return std::bit_cast<std::uint32_t>(value); }

std::uint64_t encode_ieee754_f64(double value) noexcept { return std::bit_cast<std::uint64_t>(value); }

Result<u128> encode_ieee754_f128(double) { return not_implemented("IEEE 754 f128 encoding not yet implemented"); }

}  // namespace bitframe

// binary32 -> binary16:
//   s eeeeeeee fffffffffffffffffffffff  ->  s eeeee ffffffffff
//   exponent rebiased 127 -> 15, fraction cut to its top ten bits and rounded
//   on the thirteen dropped ones (to nearest, ties to even).

#include "encoder/ieee754.hpp"

#include <bit>
#include <cmath>

#if defined(BITFRAME_HAVE_F16C_PATH)
#include <immintrin.h>
#endif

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

namespace detail {

std::uint16_t f32_to_f16_soft(std::uint32_t x) noexcept {
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const std::uint32_t exponent = (x >> 23) & 0xFF;
    const std::uint32_t fraction = x & 0x7FFFFF;

    if (exponent == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00 | (fraction ? 0x200 | (fraction >> 13) : 0));
    if (exponent > 142) return static_cast<std::uint16_t>(sign | 0x7C00);
    if (exponent >= 113) {
        // Rebias 127 -> 15 and keep the top ten fraction bits. Round up when
        // the dropped part is above half (bit 12 and any of bits 0-11), or
        // exactly half with an odd kept part (bit 12 and bit 13). The carry
        // may run on into the exponent, up to infinity: that is right.
        std::uint32_t h = ((exponent - 112) << 10) | (fraction >> 13);
        if ((fraction & 0x1000) && (fraction & 0x2FFF)) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    if (exponent >= 102) {
        // A binary16 subnormal counts units of 2^-24; the 24-bit significand
        // counts units of 2^(exponent - 150), hence the shift of 126 - exponent
        // (14 to 24). A carry out of the largest subnormal gives the smallest
        // normal, which is again the right pattern.
        const std::uint32_t significand = fraction | 0x800000;
        const std::uint32_t shift = 126 - exponent;
        const std::uint32_t half = std::uint32_t{1} << (shift - 1);
        std::uint32_t h = significand >> shift;
        if ((significand & half) && ((significand & (half - 1)) || (h & 1))) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    // Below half the smallest subnormal (binary32 subnormals included).
    return static_cast<std::uint16_t>(sign);
}

#if defined(BITFRAME_HAVE_F16C_PATH)

// Compiled for F16C on its own, so that the rest of the module runs on
// processors without it.
__attribute__((target("f16c"))) static std::uint16_t convert_f32_to_f16(float x) noexcept {
    // Immediate 0: round to nearest even whatever the MXCSR rounding mode is.
    return static_cast<std::uint16_t>(_cvtss_sh(x, 0));
}

std::uint16_t f32_to_f16_hw(std::uint32_t x) noexcept {
    // The instruction's NaN rule matches ours on the processors we know of, but
    // NaNs are rare and the integer routine defines the answer, so it takes them.
    if ((x & 0x7FFFFFFF) > 0x7F800000) return f32_to_f16_soft(x);
    return convert_f32_to_f16(std::bit_cast<float>(x));
}

#endif

}  // namespace detail

std::uint64_t encode_ieee754_f16(float value) noexcept {
    const auto x = std::bit_cast<std::uint32_t>(value);
#if defined(BITFRAME_HAVE_F16C_PATH)
    if (has_f16c()) return detail::f32_to_f16_hw(x);
#endif
    return detail::f32_to_f16_soft(x);
}

std::uint64_t encode_ieee754_f32(float value) noexcept { return std::bit_cast<std::uint32_t>(value); }

std::uint64_t encode_ieee754_f64(double value) noexcept { return std::bit_cast<std::uint64_t>(value); }

Result<u128> encode_ieee754_f128(double) { return not_implemented("IEEE 754 f128 encoding not yet implemented"); }

}  // namespace bitframe

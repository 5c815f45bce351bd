// binary16 -> binary32 is exact: s eeeee ffffffffff -> s eeeeeeee ffffffffff0000000000000.
// binary128 -> binary64 keeps the top 52 of its 112 fraction bits:
//   s eeeeeeeeeeeeeee f(52) f(60, dropped)  ->  s eeeeeeeeeee f(52)

#include "decoder/ieee754.hpp"

#include <bit>

#if defined(BITFRAME_HAVE_F16C_PATH)
#include <immintrin.h>
#endif

namespace bitframe {

namespace detail {

std::uint32_t f16_to_f32_soft(std::uint16_t h) noexcept {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1F;
    const std::uint32_t fraction = h & 0x3FF;

    if (exponent == 0x1F) return sign | 0x7F800000 | (fraction ? 0x400000 | (fraction << 13) : 0);
    if (exponent != 0) return sign | ((exponent + 112) << 23) | (fraction << 13);
    if (fraction == 0) return sign;
    // A subnormal fraction f is f * 2^-24. With its top set bit at p (0 to 9),
    // it is a normal binary32 with exponent p - 24 whose fraction is what lies
    // below bit p, moved up to the top of the 23 bits.
    const int p = std::bit_width(fraction) - 1;
    return sign | (std::uint32_t(p + 103) << 23) | ((fraction << (23 - p)) & 0x7FFFFF);
}

#if defined(BITFRAME_HAVE_F16C_PATH)

// Compiled for F16C on its own, so that the rest of the module runs on
// processors without it.
__attribute__((target("f16c"))) static float convert_f16_to_f32(std::uint16_t h) noexcept { return _cvtsh_ss(h); }

std::uint32_t f16_to_f32_hw(std::uint16_t h) noexcept {
    // NaNs go to the integer routine, which defines their payload and quieting.
    if ((h & 0x7FFF) > 0x7C00) return f16_to_f32_soft(h);
    return std::bit_cast<std::uint32_t>(convert_f16_to_f32(h));
}

#endif

}  // namespace detail

double decode_ieee754_f16(std::uint64_t value) noexcept {
    const auto h = static_cast<std::uint16_t>(value);
#if defined(BITFRAME_HAVE_F16C_PATH)
    if (has_f16c()) return std::bit_cast<float>(detail::f16_to_f32_hw(h));
#endif
    return std::bit_cast<float>(detail::f16_to_f32_soft(h));
}

double decode_ieee754_f32(std::uint64_t value) noexcept {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(value)));
}

double decode_ieee754_f64(std::uint64_t value) noexcept { return std::bit_cast<double>(value); }

double decode_ieee754_f128(u128 value) noexcept {
    const auto sign = static_cast<std::uint64_t>(value >> 127) << 63;
    const auto exponent = static_cast<std::uint32_t>(value >> 112) & 0x7FFF;
    const u128 fraction = value & ((u128{1} << 112) - 1);

    constexpr std::uint64_t infinity = 0x7FF0000000000000;
    std::uint64_t magnitude;
    if (exponent == 0x7FFF) {
        if (fraction != 0) return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
        magnitude = infinity;
    } else if (exponent > 16383 + 1023) {
        magnitude = infinity;
    } else if (exponent < 16383 - 1022) {
        // binary128 zeros and subnormals, and everything that would be a
        // binary64 subnormal.
        magnitude = 0;
    } else {
        // Rebias 16383 -> 1023; the top 52 fraction bits are kept, the low 60 cut.
        magnitude = (std::uint64_t{exponent - 16383 + 1023} << 52) | static_cast<std::uint64_t>(fraction >> 60);
    }
    return std::bit_cast<double>(sign | magnitude);
}

}  // namespace bitframe

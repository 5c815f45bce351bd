// Python floats into IEEE 754 binary interchange patterns.
//
//   binary16   s eeeee ffffffffff                       bias 15
//   binary32   s eeeeeeee fffffffffffffffffffffff       bias 127
//   binary64   s eeeeeeeeeee f(52)                      bias 1023
//   binary128  s eeeeeeeeeeeeeee f(112)                 bias 16383
//
// Rounding is to nearest, ties to even; subnormals are produced, never flushed.
// binary16 is reached from binary32, so a double is rounded twice on its way
// there (binary64 -> binary32 -> binary16), which can differ from one rounding.
//
// binary32 -> binary16, by exponent field e of the binary32 number:
//   e = 255          NaN: quiet NaN keeping the top ten fraction bits; or infinity
//   e > 142          infinity (|x| >= 65536)
//   113 <= e <= 142  normal: exponent e - 112; the carry of rounding may reach
//                    infinity, so |x| >= 65520 becomes infinity
//   102 <= e <= 112  subnormal binary16
//   e < 102          signed zero (|x| < 2^-25 after rounding)
//
// None of these can fail or allocate.
#pragma once

#include <cstdint>

#include "common/bits.hpp"
#include "common/cpu_features.hpp"
#include "common/result.hpp"

namespace bitframe {

// binary64 -> binary32, to nearest with ties to even; finite values beyond the
// binary32 range become infinities; a NaN stays a quiet NaN of the same sign
// keeping the top 23 bits of its fraction. Never fails.
float narrow_to_f32(double value) noexcept;

std::uint64_t encode_ieee754_f16(float value) noexcept;
std::uint64_t encode_ieee754_f32(float value) noexcept;
std::uint64_t encode_ieee754_f64(double value) noexcept;
// Refuses every value with NotImplementedError.
Result<u128> encode_ieee754_f128(double value);

namespace detail {
// The two ways encode_ieee754_f16 converts, exposed so that a sweep can check
// them against each other. f32_to_f16_soft is the integer routine and defines
// the result. f32_to_f16_hw uses the processor's conversion instruction on any
// number that is not a NaN, and must be called only where has_f16c()
// (common/cpu_features.hpp) is true; it exists only on x86.
std::uint16_t f32_to_f16_soft(std::uint32_t f32_bits) noexcept;
#if defined(BITFRAME_HAVE_F16C_PATH)
std::uint16_t f32_to_f16_hw(std::uint32_t f32_bits) noexcept;
#endif
}  // namespace detail

}  // namespace bitframe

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
#pragma once

#include <cstdint>

#include "common/bits.hpp"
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

}  // namespace bitframe

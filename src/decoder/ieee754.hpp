// IEEE 754 binary interchange patterns back to Python floats (binary64).
//
//   binary16   s eeeee ffffffffff                       bias 15
//   binary32   s eeeeeeee fffffffffffffffffffffff       bias 127
//   binary64   s eeeeeeeeeee f(52)                      bias 1023
//   binary128  s eeeeeeeeeeeeeee f(112)                 bias 16383
//
// binary16 and binary32 widen exactly (binary16 by way of binary32); a NaN
// keeps its sign and its fraction at the top of the wider fraction, and
// becomes quiet. binary128 is cut, not rounded: see decode_ieee754_f128.
// None of these can fail or allocate.
#pragma once

#include <cstdint>

#include "common/bits.hpp"
#include "common/cpu_features.hpp"

namespace bitframe {

double decode_ieee754_f16(std::uint64_t value) noexcept;  // bits 0 to 15 are used
double decode_ieee754_f32(std::uint64_t value) noexcept;  // bits 0 to 31 are used
double decode_ieee754_f64(std::uint64_t value) noexcept;

// binary128 to binary64 with the fraction cut to its top 52 bits. Exponents
// beyond the binary64 normal range give infinity above and a signed zero below
// (no subnormal results, binary128 subnormals included). Every NaN, whatever
// its sign and payload, gives the positive quiet NaN 0x7FF8000000000000.
double decode_ieee754_f128(u128 value) noexcept;

namespace detail {
// The two ways decode_ieee754_f16 widens binary16 to binary32 (the result as
// its bit pattern), exposed so that a sweep can check them against each other.
// f16_to_f32_soft is the integer routine and defines the result. f16_to_f32_hw
// uses the processor's conversion instruction on any pattern that is not a NaN,
// must be called only where has_f16c() (common/cpu_features.hpp) is true, and
// exists only on x86.
std::uint32_t f16_to_f32_soft(std::uint16_t f16_bits) noexcept;
#if defined(BITFRAME_HAVE_F16C_PATH)
std::uint32_t f16_to_f32_hw(std::uint16_t f16_bits) noexcept;
#endif
}  // namespace detail

}  // namespace bitframe

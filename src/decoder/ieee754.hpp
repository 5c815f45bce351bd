// IEEE 754 binary interchange patterns back to Python floats (binary64).
// binary16 and binary32 widen exactly; a NaN keeps its sign and payload and
// becomes quiet. binary128 is cut, not rounded: see decode_ieee754_f128.
#pragma once

#include <cstdint>

#include "common/bits.hpp"

namespace bitframe {

double decode_ieee754_f16(std::uint64_t value) noexcept;  // bits 0 to 15 are used
double decode_ieee754_f32(std::uint64_t value) noexcept;  // bits 0 to 31 are used
double decode_ieee754_f64(std::uint64_t value) noexcept;
double decode_ieee754_f128(u128 value) noexcept;

}  // namespace bitframe

// Signed integers into fixed-width fields: sign-magnitude, ones' complement and
// two's complement. Each encoder takes a signed 64-bit value and a width and
// returns the raw pattern (the field in the low `bits` bits, bit 0 least
// significant) or a ValueError. They never allocate on success.
//
//   width n = 8            sign bit
//                          v
//   sign-magnitude   -5:   1 0000101     magnitude with the sign bit set
//   ones' complement -5:   1 1111010     every bit of the magnitude flipped
//   two's complement -5:   1 1111011     2^n - 5
//
// The encoders never write a negative zero: 0 is always the all-zero pattern.
// A width of 0 holds no bits: ones' and two's complement return 0 for any
// value (nothing of it fits, so nothing is written), and sign-magnitude, which
// needs a sign bit and one of magnitude, refuses it like a width of 1.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<std::uint64_t> encode_sign_magnitude(std::int64_t value, std::uint32_t bits);
Result<std::uint64_t> encode_ones_complement(std::int64_t value, std::uint32_t bits);
Result<std::uint64_t> encode_twos_complement(std::int64_t value, std::uint32_t bits);

}  // namespace bitframe

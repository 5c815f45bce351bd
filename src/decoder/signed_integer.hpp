// Raw patterns back to signed integers: sign-magnitude, ones' complement and
// two's complement. The decoders cannot fail. The sign bit is bit `bits` - 1.
//
// Widths: a width of 0 holds no bits and decodes to 0 in all three. Widths
// above 64 decode as 64 (the raw pattern has only 64 bits).
//
// Bits above the width: sign-magnitude ignores them. The complement forms keep
// the rule of the arithmetic they are defined by: with a clear sign bit the
// pattern is returned as it stands (higher bits kept); with a set sign bit
// ones' complement subtracts 2^bits - 1 from the whole pattern and two's
// complement sign-extends the low `bits` bits.
#pragma once

#include <cstdint>

namespace bitframe {

std::int64_t decode_sign_magnitude(std::uint64_t value, std::uint32_t bits) noexcept;
std::int64_t decode_ones_complement(std::uint64_t value, std::uint32_t bits) noexcept;
std::int64_t decode_twos_complement(std::uint64_t value, std::uint32_t bits) noexcept;

}  // namespace bitframe

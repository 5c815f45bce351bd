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
//
// Inline: the capture column loops call them once per value. The sign is
// applied by arithmetic, not a branch: on random telemetry a branch on it is
// mispredicted every other value (a column of them ran at half the speed in
// an optimised build that chose one).
#pragma once

#include <cstdint>

#include "common/bits.hpp"

namespace bitframe {

inline std::int64_t decode_sign_magnitude(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    const std::uint32_t sign = (bits > 64 ? 64 : bits) - 1;
    const std::uint64_t m = value & low_mask(sign);
    const std::uint64_t negative = 0 - ((value >> sign) & 1);  // all ones or zero
    return static_cast<std::int64_t>((m ^ negative) - negative);
}

inline std::int64_t decode_ones_complement(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    if (bits >= 64) {
        // The all-ones pattern is negative zero; 2^63 is -(2^63 - 1).
        return static_cast<std::int64_t>(value + (value >> 63));
    }
    const std::uint64_t negative = 0 - ((value >> (bits - 1)) & 1);
    return static_cast<std::int64_t>(value - (low_mask(bits) & negative));
}

inline std::int64_t decode_twos_complement(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    if (bits >= 64) return static_cast<std::int64_t>(value);
    const std::uint64_t negative = 0 - ((value >> (bits - 1)) & 1);
    return static_cast<std::int64_t>(value | (~low_mask(bits) & negative));
}

}  // namespace bitframe

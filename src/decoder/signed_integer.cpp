/*
 * Turns a right-aligned bit pattern into a signed 64-bit integer under three sign conventions,
 * each testing the top bit of the width.
 */
#include "decoder/signed_integer.hpp"

#include "common/bits.hpp"

namespace bitframe {

std::int64_t decode_sign_magnitude(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    // At most 63, so both shifts by it stay defined.
    const std::uint32_t sign = (bits > 64 ? 64 : bits) - 1;
    const auto m = static_cast<std::int64_t>(value & low_mask(sign));
    return (value >> sign) & 1 ? -m : m;
}

std::int64_t decode_ones_complement(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    if (bits >= 64) {
        // The all-ones pattern is negative zero; 2^63 is -(2^63 - 1).
        const auto v = static_cast<std::int64_t>(value);
        // Adding 1 to a negative number cannot overflow.
        return v < 0 ? v + 1 : v;
    }
    // With 4 bits, 1010 is 10 - 15 = -5.
    if ((value >> (bits - 1)) & 1) return static_cast<std::int64_t>(value - low_mask(bits));
    return static_cast<std::int64_t>(value);
}

std::int64_t decode_twos_complement(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    if (bits >= 64) return static_cast<std::int64_t>(value);
    // With 4 bits, 1010 gains ones above it and becomes -6.
    if ((value >> (bits - 1)) & 1) return static_cast<std::int64_t>(value | ~low_mask(bits));
    return static_cast<std::int64_t>(value);
}

}  // namespace bitframe

#include "encoder/signed_integer.hpp"

#include "common/bits.hpp"
#include "common/format.hpp"

namespace bitframe {

namespace {
// |value| as an unsigned number; exact for INT64_MIN (2^63).
constexpr std::uint64_t magnitude(std::int64_t value) noexcept {
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value);
}
}  // namespace

Result<std::uint64_t> encode_sign_magnitude(std::int64_t value, std::uint32_t bits) {
    if (bits < 2 || bits > 64) return value_error("bits must be between 2 and 64 for sign-magnitude encoding");
    const std::uint32_t sign = bits - 1;
    const std::uint64_t m = magnitude(value);
    if ((m >> sign) != 0) return value_error(concat("Magnitude of ", value, " is too large for ", bits, " bits"));
    return value < 0 ? (m | (std::uint64_t{1} << sign)) : m;
}

Result<std::uint64_t> encode_ones_complement(std::int64_t value, std::uint32_t bits) {
    if (bits > 64) return value_error("bits must be <= 64 for ones' complement encoding");
    // A zero-width field has no sign bit and keeps nothing of any value.
    if (bits == 0) return std::uint64_t{0};
    // Largest magnitude either sign may have: 2^(bits-1) - 1.
    const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - 1;
    const std::uint64_t m = magnitude(value);
    if (value >= 0) {
        if (m > limit) return value_error(concat("Value ", value, " is too large for ", bits, " bits"));
        return m;
    }
    if (m > limit) return value_error(concat("Value ", value, " is too large (magnitude) for ", bits, " bits"));
    return ~m & low_mask(bits);
}

Result<std::uint64_t> encode_twos_complement(std::int64_t value, std::uint32_t bits) {
    if (bits > 64) return value_error("bits must be <= 64 for two's complement encoding");
    if (bits == 64) return static_cast<std::uint64_t>(value);
    // A zero-width field has no sign bit and keeps nothing of any value.
    if (bits == 0) return std::uint64_t{0};
    const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t min = -max - 1;
    if (value < min || value > max)
        return value_error(concat("Value ", value, " out of range for ", bits, " bits (range: ", min, " to ", max, ")"));
    return static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << bits) - 1);
}

}  // namespace bitframe

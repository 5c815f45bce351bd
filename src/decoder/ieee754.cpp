#include "decoder/ieee754.hpp"

#include <bit>

namespace bitframe {

// TODO(ieee754): binary16 and binary128.
double decode_ieee754_f16(std::uint64_t) noexcept { return 0.0; }

double decode_ieee754_f32(std::uint64_t value) noexcept {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(value)));
}

double decode_ieee754_f64(std::uint64_t value) noexcept { return std::bit_cast<double>(value); }

double decode_ieee754_f128(u128) noexcept { return 0.0; }

}  // namespace bitframe

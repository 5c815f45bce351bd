// Digits come out from the least significant end:
//   packed     1 2 3 D   -> -123     nibble 0 is the sign when signed
//   unpacked   F1 F2 D3  -> -123     byte 0's zone is the sign when signed

#include "decoder/bcd.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace bitframe {

namespace {

EncodingError invalid_digit(std::uint64_t digit) {
    return value_error(concat("Invalid BCD digit: ", digit, " (must be 0-9)"));
}

constexpr bool in_range(std::uint64_t b, std::uint64_t lo, std::uint64_t hi) noexcept { return b >= lo && b <= hi; }

}  // namespace

Result<std::int64_t> decode_packed_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed) {
    const std::uint32_t positions = bits / 4;
    if (positions == 0) return std::int64_t{0};
    bool negative = false;
    std::uint32_t first = 0;
    if (is_signed) {
        const std::uint64_t sign = value & 0xF;
        if (sign < 0xA) return value_error("Invalid BCD sign nibble: expected 0xA-0xF for signed packed BCD");
        negative = sign == 0xB || sign == 0xD;
        first = 1;
    }
    // Nibbles past the 16th are zero digits and add nothing.
    const std::uint32_t end = std::min<std::uint32_t>(positions, 16);
    std::uint64_t sum = 0, weight = 1;
    for (std::uint32_t k = first; k < end; ++k, weight *= 10) {
        const std::uint64_t digit = (value >> (4 * k)) & 0xF;
        if (digit > 9) return invalid_digit(digit);
        sum += digit * weight;
    }
    const auto magnitude = static_cast<std::int64_t>(sum);
    return negative ? -magnitude : magnitude;
}

Result<std::int64_t> decode_unpacked_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed) {
    const std::uint32_t positions = bits / 8;
    if (positions == 0) return std::int64_t{0};
    const std::uint32_t end = std::min<std::uint32_t>(positions, 8);
    std::uint64_t sum = 0, weight = 1;

    if (!is_signed) {
        // Bytes past the 8th are zero digits and add nothing.
        for (std::uint32_t k = 0; k < end; ++k, weight *= 10) {
            const std::uint64_t digit = (value >> (8 * k)) & 0xFF;
            if (digit > 9) return invalid_digit(digit);
            sum += digit * weight;
        }
        return static_cast<std::int64_t>(sum);
    }

    const std::uint64_t first = value & 0xFF;
    if (!in_range(first, 0xC0, 0xC9) && !in_range(first, 0xD0, 0xD9) && !in_range(first, 0xF0, 0xF9) &&
        !in_range(first, 0x30, 0x39))
        return value_error(concat("Invalid zoned decimal signed byte: 0x", Hex{first, 2},
                                  " (expected 0x30-0x39, 0xC0-0xC9, 0xD0-0xD9, or 0xF0-0xF9)"));
    const bool negative = in_range(first, 0xD0, 0xD9);
    sum = first & 0xF;
    weight = 10;
    for (std::uint32_t k = 1; k < positions; ++k, weight *= 10) {
        // A position past the 8th byte reads as 0x00, which carries no zone.
        const std::uint64_t b = k < end ? (value >> (8 * k)) & 0xFF : 0;
        if (!in_range(b, 0x30, 0x39) && !in_range(b, 0xF0, 0xF9))
            return value_error(concat("Invalid zoned decimal byte: 0x", Hex{b, 2},
                                      " (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"));
        sum += (b & 0xF) * weight;
    }
    const auto magnitude = static_cast<std::int64_t>(sum);
    return negative ? -magnitude : magnitude;
}

}  // namespace bitframe

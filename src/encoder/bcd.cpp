// Digits go in from the least significant end:
//   packed     -123 in 16 bits, signed:  1 2 3 D     digit k in nibble k+1, sign in nibble 0
//   unpacked   -123 in 24 bits, signed:  F1 F2 D3    digit k in byte k under its zone

#include "encoder/bcd.hpp"

#include <optional>

#include "common/format.hpp"

namespace bitframe {

namespace {

// |value| as an unsigned number; exact for INT64_MIN (2^63).
constexpr std::uint64_t magnitude(std::int64_t value) noexcept {
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value);
}

// Whether m has at most `digits` decimal digits (m < 10^digits). Every
// magnitude is at most 2^63 < 10^19, so 19 or more digits always suffice.
constexpr bool fits_digits(std::uint64_t m, std::uint64_t digits) noexcept {
    std::uint64_t limit = 1;
    if (digits >= 19) return true;
    for (std::uint64_t i = 0; i < digits; ++i) limit *= 10;
    return m < limit;
}

// Digit positions that a 64-bit raw pattern can hold.
constexpr std::uint64_t packed_digits_in_64 = 16;
constexpr std::uint64_t unpacked_digits_in_64 = 8;

EncodingError negative_unsigned() noexcept { return value_error("Cannot encode negative value in unsigned BCD"); }

// The field has `field_digits` positions for the digits, of which `room` lie
// in the low 64 bits.
std::optional<EncodingError> check_digits(std::int64_t value, std::uint64_t field_digits, std::uint64_t room) {
    const std::uint64_t m = magnitude(value);
    if (!fits_digits(m, field_digits))
        return value_error(concat("Value ", value, " has too many digits for ", field_digits, " BCD digits"));
    if (field_digits > room && !fits_digits(m, room))
        return value_error(concat("Value ", value, " has too many digits for ", room,
                                  " BCD digits (a raw pattern holds 64 bits)"));
    return std::nullopt;
}

}  // namespace

Result<std::uint64_t> encode_packed_bcd(std::int64_t value, std::uint32_t bits, bool is_signed) {
    if (bits < 4) return value_error("bits must be >= 4 for packed BCD");
    const std::uint64_t positions = bits / 4;
    if (value < 0 && !is_signed) return negative_unsigned();
    // The signed form spends nibble 0 on the sign code.
    const std::uint64_t field_digits = is_signed ? positions - 1 : positions;
    const std::uint64_t room = is_signed ? packed_digits_in_64 - 1 : packed_digits_in_64;
    if (auto error = check_digits(value, field_digits, room)) return std::move(*error);

    const unsigned first = is_signed ? 4 : 0;
    std::uint64_t pattern = is_signed ? (value < 0 ? 0xD : 0xC) : 0;
    std::uint64_t m = magnitude(value);
    for (unsigned shift = first; m != 0; shift += 4, m /= 10) pattern |= (m % 10) << shift;
    return pattern;
}

Result<std::uint64_t> encode_unpacked_bcd(std::int64_t value, std::uint32_t bits, bool is_signed) {
    if (bits < 8) return value_error("bits must be >= 8 for unpacked BCD");
    if (is_signed && bits > 64) return value_error("Signed unpacked BCD wider than 64 bits cannot be represented");
    const std::uint64_t positions = bits / 8;
    if (value < 0 && !is_signed) return negative_unsigned();
    if (auto error = check_digits(value, positions, unpacked_digits_in_64)) return std::move(*error);

    std::uint64_t m = magnitude(value);
    if (!is_signed) {
        std::uint64_t pattern = 0;
        for (unsigned shift = 0; m != 0; shift += 8, m /= 10) pattern |= (m % 10) << shift;
        return pattern;
    }
    // Zoned: every position carries its zone, leading zero digits included,
    // so the loop runs over the whole field (at most 8 bytes here).
    std::uint64_t pattern = (value < 0 ? 0xD0 : 0xC0) | (m % 10);
    m /= 10;
    for (unsigned shift = 8; shift < 8 * positions; shift += 8, m /= 10)
        pattern |= (0xF0 | (m % 10)) << shift;
    return pattern;
}

}  // namespace bitframe

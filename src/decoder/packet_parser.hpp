// Taking fields out of a packet: the mirror of encoder/packet_builder.hpp,
// with the same packet layout (bit p is bit 7 - p mod 8 of byte p / 8) and
// the same "little" layout for widths that are not a multiple of 8.
// The caller has checked that the field lies inside the packet.
#pragma once

#include <cstdint>

#include "common/bits.hpp"

namespace bitframe {

// The `bits` bits (1 to 64) at bit `at` of the 8 bytes at `word`,
// right-aligned; at + bits <= 64. The one-load case of extract_pattern, for
// callers that have found such a word inside the packet themselves.
inline std::uint64_t word_bits(const unsigned char* word, unsigned at, std::uint32_t bits) noexcept {
    return (load_be(word, 8) << at) >> (64 - bits);
}

// The `bits` bits (0 to 64) at bit `start`, right-aligned. The common case,
// a packet of a word or more and a field inside one word of it, is inline.
std::uint64_t extract_pattern_rest(ByteView packet, std::uint64_t start, std::uint32_t bits) noexcept;
inline std::uint64_t extract_pattern(ByteView packet, std::uint64_t start, std::uint32_t bits) noexcept {
    const unsigned shift = start & 7;
    if (bits != 0 && shift + bits <= 64 && packet.size() >= 8) {
        // One word load, moved back from the packet's end when it would
        // run past it: the field still lies inside the word.
        const std::uint64_t byte = start >> 3;
        const std::uint64_t base = byte < packet.size() - 8 ? byte : packet.size() - 8;
        const unsigned at = static_cast<unsigned>(byte - base) * 8 + shift;
        return word_bits(packet.data() + base, at, bits);
    }
    return extract_pattern_rest(packet, start, bits);
}

// The field bytes: n = ceil(bits / 8) bytes whose last `bits` bits are the
// field and whose leading bits are zero. `out` has room for n bytes.
void extract_field_bytes(ByteView packet, std::uint64_t start, std::uint64_t bits, unsigned char* out) noexcept;

// The OR of the field bytes that extract_field_bytes would write (0 for an
// empty field), without writing them: below 0x80 exactly when they are all
// ASCII, so that a str of the right kind can be made before they are.
unsigned field_bytes_or(ByteView packet, std::uint64_t start, std::uint64_t bits) noexcept;

// Undoes to_little_endian_layout for a field of `bits` bits (1 to 64).
inline std::uint64_t from_little_endian_layout(std::uint64_t field, std::uint32_t bits) noexcept {
    const unsigned whole = bits / 8;
    const unsigned rest = bits % 8;
    if (whole == 0) return field;
    const std::uint64_t low = swap_low_bytes(field >> rest, whole);
    // With no partial chunk there is nothing to move up (and a 64-bit field
    // would shift by its full width).
    return rest == 0 ? low : low | ((field & low_mask(rest)) << (8 * whole));
}

// The field value: the first min(n, 8) field bytes, after the byte-order
// step, as a big-endian number; for fields of at most 64 bits simply the
// field. Then `reverse` mirrors its low `bits` bits (for wider fields the bit
// numbers are taken modulo 64, which makes it a reversal and a rotation).
std::uint64_t field_value(ByteView packet, std::uint64_t start, std::uint32_t bits, bool little,
                          bool reverse) noexcept;

// Sign-magnitude as the packet parser reads it: the sign is bit
// (bits - 1) mod 64 and the magnitude the bits below it. Inline and without
// a branch on the sign: the column loops call it once per value.
inline std::int64_t sign_magnitude_field(std::uint64_t value, std::uint32_t bits) noexcept {
    const std::uint32_t sign = (bits - 1) % 64;  // 63 for a zero-width field
    const std::uint64_t magnitude = value & low_mask(sign);
    const std::uint64_t negative = 0 - ((value >> sign) & 1);  // all ones or zero
    return static_cast<std::int64_t>((magnitude ^ negative) - negative);
}

}  // namespace bitframe

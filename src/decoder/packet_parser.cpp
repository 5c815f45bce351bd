#include "decoder/packet_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bitframe {

std::uint64_t extract_pattern(ByteView packet, std::uint64_t start, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    const std::uint64_t byte = start >> 3;
    const unsigned shift = start & 7;
    if (shift + bits <= 64 && packet.size() >= 8) {
        // One word load, moved back from the packet's end when it would
        // run past it: the field still lies inside the word.
        const std::uint64_t base = std::min<std::uint64_t>(byte, packet.size() - 8);
        const unsigned at = static_cast<unsigned>(byte - base) * 8 + shift;
        return word_bits(packet.data() + base, at, bits);
    }
    const unsigned char* p = packet.data() + byte;
    if (shift + bits > 64) {
        // Nine bytes, all inside the packet: a word and one byte more.
        return ((load_be(p, 8) << shift) | (p[8] >> (8 - shift))) >> (64 - bits);
    }
    // A packet shorter than a word: its bytes from the field's first one,
    // left-aligned, then the leading `shift` bits dropped.
    const unsigned span = (shift + bits + 7) / 8;
    std::uint64_t window = 0;
    for (unsigned i = 0; i < span; ++i) window = (window << 8) | p[i];
    return (window << (64 - 8 * span + shift)) >> (64 - bits);
}

void extract_field_bytes(ByteView packet, std::uint64_t start, std::uint64_t bits, unsigned char* out) noexcept {
    const std::uint64_t n = (bits + 7) / 8;
    if (n == 0) return;
    const unsigned pad = static_cast<unsigned>(n * 8 - bits);
    const std::uint64_t byte = start >> 3;
    const unsigned shift = start & 7;
    if (shift == pad) {
        // The field's bits sit at the same place within the bytes as in the
        // field bytes: copy the bytes and clear the leading bits.
        std::memcpy(out, packet.data() + byte, n);
        out[0] &= static_cast<unsigned char>(0xFF >> pad);
        return;
    }
    // Take the first (8 - pad) bits into byte 0, then whole bytes, each from
    // two neighbouring packet bytes, a word at a time where it can.
    std::uint64_t bit = start;
    const unsigned first = 8 - pad;
    out[0] = static_cast<unsigned char>(extract_pattern(packet, bit, first));
    bit += first;
    std::uint64_t i = 1;
    for (; i + 8 <= n && (bit >> 3) + 9 <= packet.size(); i += 8, bit += 64) {
        const unsigned char* s = packet.data() + (bit >> 3);
        const unsigned sh = bit & 7;
        std::uint64_t word = load_be(s, 8);
        if (sh != 0) word = (word << sh) | (s[8] >> (8 - sh));
        if constexpr (std::endian::native == std::endian::little) word = bswap64(word);
        std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i, bit += 8) out[i] = static_cast<unsigned char>(extract_pattern(packet, bit, 8));
}

std::uint64_t from_little_endian_layout(std::uint64_t field, std::uint32_t bits) noexcept {
    const unsigned whole = bits / 8;
    const unsigned rest = bits % 8;
    if (whole == 0) return field;
    const std::uint64_t low = swap_low_bytes(field >> rest, whole);
    // With no partial chunk there is nothing to move up (and a 64-bit field
    // would shift by its full width).
    return rest == 0 ? low : low | ((field & low_mask(rest)) << (8 * whole));
}

namespace {

// The first 8 field bytes of a field wider than 64 bits, as a number.
std::uint64_t leading_field_bytes(ByteView packet, std::uint64_t start, std::uint32_t bits, bool little) noexcept {
    const std::uint64_t n = (std::uint64_t{bits} + 7) / 8;
    const unsigned pad = static_cast<unsigned>(n * 8 - bits);
    if (!little) {
        // Right-aligned: pad zero bits, then the field's first 64 - pad bits.
        return extract_pattern(packet, start, 64 - pad);
    }
    if (pad == 0) {
        // Reversed bytes: the field's last 8 bytes, last byte first.
        return swap_low_bytes(extract_pattern(packet, start + bits - 64, 64), 8);
    }
    // Least significant byte first, the top bits in a final partial chunk:
    // the value's top byte is that chunk, the next are the whole bytes before it.
    const std::uint64_t q = bits / 8;
    std::uint64_t value = extract_pattern(packet, start + 8 * q, 8 - pad);
    for (std::uint64_t k = 1; k < 8; ++k) value = (value << 8) | extract_pattern(packet, start + 8 * (q - k), 8);
    return value;
}

inline std::uint64_t rotate_left(std::uint64_t x, unsigned r) noexcept { return std::rotl(x, static_cast<int>(r)); }

}  // namespace

std::uint64_t field_value(ByteView packet, std::uint64_t start, std::uint32_t bits, bool little,
                          bool reverse) noexcept {
    if (bits <= 64) {
        std::uint64_t v = extract_pattern(packet, start, bits);
        if (little && bits > 0) v = from_little_endian_layout(v, bits);
        return reverse ? reverse_low_bits(v, bits) : v;
    }
    const std::uint64_t v = leading_field_bytes(packet, start, bits, little);
    // Bit i goes to bit (bits - 1 - i) mod 64 with i taken mod 64 as well:
    // s -> (bits - 1 - s) mod 64, a mirror followed by a rotation.
    return reverse ? rotate_left(reverse64(v), bits % 64) : v;
}

std::int64_t sign_magnitude_field(std::uint64_t value, std::uint32_t bits) noexcept {
    const std::uint32_t sign = (bits - 1) % 64;  // 63 for a zero-width field
    const auto magnitude = static_cast<std::int64_t>(value & low_mask(sign));
    return (value >> sign) & 1 ? -magnitude : magnitude;
}

}  // namespace bitframe

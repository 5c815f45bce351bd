#include "decoder/packet_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bitframe {

std::uint64_t extract_pattern_rest(ByteView packet, std::uint64_t start, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    const std::uint64_t byte = start >> 3;
    const unsigned shift = start & 7;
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

namespace {

// out[i] is the byte that starts `sh` bits (1 to 7) into p[i]: the low 8 - sh
// bits of p[i], then the top sh bits of p[i + 1]. Reads p[0] to p[n].
//
// Every byte moves by the same amount, so whole words move at once, each
// byte a lane: shifting the word carries bits into the neighbouring lanes
// (which neighbour depends on the host's byte order), and the two masks keep
// in each lane only its own byte's bits. No byte swap and no branch per
// word; the compiler turns the loop into vector shifts.
//
//   lane of (p[i..] << sh)       & 0xFF << sh replicated:  p[i] << sh
//   lane of (p[i+1..] >> 8 - sh) & 0xFF >> 8 - sh:         p[i + 1] >> 8 - sh
void shift_bytes(const unsigned char* p, std::size_t n, unsigned sh, unsigned char* out) noexcept {
    constexpr std::uint64_t lanes = 0x0101010101010101ULL;
    const std::uint64_t high = lanes * ((0xFFu << sh) & 0xFF);
    const std::uint64_t low = lanes * (0xFFu >> (8 - sh));
    // Two words to a vector register (the compiler's vector extension: SSE2
    // here, NEON on ARM), two registers a step.
    using Words = std::uint64_t __attribute__((vector_size(16)));
    const Words high2 = {high, high}, low2 = {low, low};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        Words a0, a1, b0, b1;
        std::memcpy(&a0, p + i, 16);
        std::memcpy(&a1, p + i + 16, 16);
        std::memcpy(&b0, p + i + 1, 16);
        std::memcpy(&b1, p + i + 17, 16);
        const Words o0 = ((a0 << sh) & high2) | ((b0 >> (8 - sh)) & low2);
        const Words o1 = ((a1 << sh) & high2) | ((b1 >> (8 - sh)) & low2);
        std::memcpy(out + i, &o0, 16);
        std::memcpy(out + i + 16, &o1, 16);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 1, 8);
        const std::uint64_t o = ((a << sh) & high) | ((b >> (8 - sh)) & low);
        std::memcpy(out + i, &o, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<unsigned char>((p[i] << sh) | (p[i + 1] >> (8 - sh)));
}

// The OR of the n bytes at p.
unsigned or_range(const unsigned char* p, std::size_t n) noexcept {
    using Words = std::uint64_t __attribute__((vector_size(16)));
    Words any2 = {0, 0};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        Words a, b;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 16, 16);
        any2 |= a | b;
    }
    std::uint64_t any = any2[0] | any2[1];
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    for (; i < n; ++i) any |= p[i];
    any |= any >> 32;
    any |= any >> 16;
    any |= any >> 8;
    return static_cast<unsigned>(any & 0xFF);
}

}  // namespace

// Byte 0 of the field bytes holds its first (8 - pad) bits. Every later byte
// starts the same number of bits into a packet byte, and the field's end lies
// in the packet byte after the last one it starts in.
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
    out[0] = static_cast<unsigned char>(extract_pattern(packet, start, 8 - pad));
    const std::uint64_t rest = start + 8 - pad;  // never at a byte boundary, as shift != pad
    shift_bytes(packet.data() + (rest >> 3), n - 1, rest & 7, out + 1);
}

unsigned field_bytes_or(ByteView packet, std::uint64_t start, std::uint64_t bits) noexcept {
    const std::uint64_t n = (bits + 7) / 8;
    if (n == 0) return 0;
    const unsigned pad = static_cast<unsigned>(n * 8 - bits);
    const unsigned shift = start & 7;
    const unsigned char* p = packet.data() + (start >> 3);
    if (shift == pad) return (p[0] & (0xFF >> pad)) | or_range(p + 1, n - 1);
    const auto first = static_cast<unsigned>(extract_pattern(packet, start, 8 - pad));
    if (n == 1) return first;
    // The OR of the shifted bytes, each (q[i] << sh | q[i + 1] >> 8 - sh) for
    // i below m, is (OR of q[0..m-1]) << sh | (OR of q[1..m]) >> 8 - sh, kept
    // to a byte: one pass of plain ORs over the packet.
    const std::uint64_t rest = start + 8 - pad;
    const unsigned sh = rest & 7;
    const unsigned char* q = packet.data() + (rest >> 3);
    const std::size_t m = n - 1;
    const unsigned middle = or_range(q + 1, m - 1);
    return first | (((q[0] | middle) << sh) & 0xFF) | ((middle | q[m]) >> (8 - sh));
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


}  // namespace bitframe

#include "encoder/packet_builder.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace bitframe {

namespace {

// 64 bits of `source` from bit `bit`, most significant first; bits past the
// end of the source read as zero.
inline std::uint64_t load_bits64(ByteView source, std::uint64_t bit) noexcept {
    const std::uint64_t byte = bit >> 3;
    const unsigned shift = bit & 7;
    const unsigned char* p = source.data() + byte;
    const std::uint64_t left = source.size() - byte;  // > 0 for any bit inside the source
    std::uint64_t hi;
    if (left >= 8) {
        hi = load_be(p, 8);
    } else {
        hi = load_be(p, left) << (8 * (8 - left));
    }
    if (shift == 0) return hi;
    const std::uint64_t next = left > 8 ? p[8] : 0;
    return (hi << shift) | (next >> (8 - shift));
}

}  // namespace

namespace placement {

// The same for any field: across nine bytes, or in a packet shorter than a word.
[[gnu::noinline]] void write_top_bits_spanning(MutableBytes packet, std::uint64_t start, unsigned count,
                                               std::uint64_t word) noexcept {
    const unsigned shift = start & 7;
    if (packet.size() >= 8) {
        // Nine bytes: the bits up to a byte boundary, then the rest.
        const unsigned first = 64 - shift;
        write_top_bits_in_word(packet, start, first, word);
        write_top_bits_in_word(packet, start + first, count - first, word << first);
        return;
    }
    unsigned char* p = packet.data() + (start >> 3);
    const unsigned span_bits = shift + count;             // 1 to 64
    const unsigned span_bytes = (span_bits + 7) / 8;      // 1 to 8
    const unsigned pad = span_bytes * 8 - span_bits;      // bits after the field in its last byte
    u128 window = 0;
    for (unsigned i = 0; i < span_bytes; ++i) window = (window << 8) | p[i];
    const u128 mask = ((count == 64 ? ~u128{0} >> 64 : (u128{1} << count) - 1)) << pad;
    const u128 value = (u128{word >> (64 - count)}) << pad;
    window = (window & ~mask) | (value & mask);
    for (unsigned i = span_bytes; i-- > 0;) {
        p[i] = static_cast<unsigned char>(window);
        window >>= 8;
    }
}

}  // namespace placement

using placement::clip;
using placement::store_be64;
using placement::write_top_bits;

void place_bits(MutableBytes packet, std::uint64_t start, ByteView source, std::uint64_t source_bit,
                std::uint64_t count) noexcept {
    count = clip(packet, start, count);
    if (count == 0) return;
    // Head: bring the destination to a byte boundary.
    if (const unsigned head = (8 - (start & 7)) & 7; head != 0) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(head, count));
        write_top_bits(packet, start, n, load_bits64(source, source_bit));
        start += n;
        source_bit += n;
        count -= n;
    }
    unsigned char* dst = packet.data() + (start >> 3);
    if ((source_bit & 7) == 0) {
        // Both on byte boundaries: a plain copy.
        const std::uint64_t whole = count >> 3;
        std::memcpy(dst, source.data() + (source_bit >> 3), whole);
        dst += whole;
        start += whole * 8;
        source_bit += whole * 8;
        count -= whole * 8;
    } else {
        // Whole destination words, each from two source bytes runs.
        while (count >= 64 && (source_bit >> 3) + 9 <= source.size()) {
            const unsigned char* s = source.data() + (source_bit >> 3);
            const unsigned shift = source_bit & 7;
            const std::uint64_t word = (load_be(s, 8) << shift) | (s[8] >> (8 - shift));
            store_be64(dst, word);
            dst += 8;
            start += 64;
            source_bit += 64;
            count -= 64;
        }
    }
    // Tail: up to 64 bits at a time.
    while (count > 0) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(count, 64));
        write_top_bits(packet, start, n, load_bits64(source, source_bit));
        start += n;
        source_bit += n;
        count -= n;
    }
}

void clear_bits(MutableBytes packet, std::uint64_t start, std::uint64_t count) noexcept {
    count = clip(packet, start, count);
    if (count == 0) return;
    if (const unsigned head = (8 - (start & 7)) & 7; head != 0) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(head, count));
        write_top_bits(packet, start, n, 0);
        start += n;
        count -= n;
    }
    const std::uint64_t whole = count >> 3;
    std::memset(packet.data() + (start >> 3), 0, whole);
    start += whole * 8;
    count -= whole * 8;
    if (count > 0) write_top_bits(packet, start, static_cast<unsigned>(count), 0);
}

void place_field_bytes(MutableBytes packet, std::uint64_t start, std::uint64_t bits, ByteView field) noexcept {
    const std::uint64_t available = static_cast<std::uint64_t>(field.size()) * 8;
    if (available >= bits) {
        place_bits(packet, start, field, available - bits, bits);
    } else {
        // A short text: all of its bits, then zeros to the end of the field.
        // Where the zeros would begin past bit 2^64 - 1 there is nothing left
        // to clear (and the position must not wrap round to the packet's start).
        place_bits(packet, start, field, 0, available);
        if (available <= UINT64_MAX - start) clear_bits(packet, start + available, bits - available);
    }
}

Result<std::uint64_t> serialise_pattern(std::uint64_t pattern, std::uint32_t bits, bool reverse) {
    if (bits > 64) return value_error(concat("Cannot encode ", bits, " bits from a 64-bit value"));
    return serialise_fitting(pattern, bits, reverse);
}

std::uint64_t to_little_endian_layout(std::uint64_t pattern, std::uint32_t bits) noexcept {
    const unsigned whole = bits / 8;  // full bytes, least significant first
    const unsigned rest = bits % 8;   // the top bits, last
    if (whole == 0) return pattern;
    const std::uint64_t low = swap_low_bytes(pattern, whole);
    return rest == 0 ? low : (low << rest) | (pattern >> (8 * whole));
}

std::uint64_t fit_binary(ByteView value, std::uint32_t bits, bool reverse, bool little, std::string& out) {
    const std::size_t n = (static_cast<std::size_t>(bits) + 7) / 8;
    const unsigned pad = static_cast<unsigned>(n * 8 - bits);  // unused top bits of the first byte
    out.assign(n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    // Right-align: a longer value keeps its last n bytes.
    const std::size_t take = std::min(n, value.size());
    if (take > 0) std::memcpy(p + (n - take), value.data() + (value.size() - take), take);
    if (n == 0) return 0;
    p[0] &= static_cast<unsigned char>(0xFF >> pad);
    if (reverse) {
        // Reverse all 8n bits (bytes in reverse order, each byte mirrored),
        // which moves the zero padding to the end, then shift it back to the front.
        std::reverse(p, p + n);
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(reverse64(p[i]) >> 56);
        if (pad != 0) {
            for (std::size_t i = n; i-- > 1;)
                p[i] = static_cast<unsigned char>((p[i] >> pad) | (p[i - 1] << (8 - pad)));
            p[0] = static_cast<unsigned char>(p[0] >> pad);
        }
    }
    if (!little) return n * 8 - bits;
    // Least significant byte first; with a partial top byte its bits go last,
    // left-aligned in the final byte so that the field is the leading `bits` bits.
    const unsigned char top = p[0];
    std::reverse(p, p + n);
    if (pad != 0) p[n - 1] = static_cast<unsigned char>(top << pad);
    return 0;
}

void place_binary(MutableBytes packet, std::uint64_t start, std::uint32_t bits, ByteView value) noexcept {
    const std::uint64_t n = (std::uint64_t{bits} + 7) / 8;
    const std::uint64_t pad = n * 8 - bits;  // the value's bits above the field
    if (value.size() >= n) {
        // The field is the value's last `bits` bits.
        place_bits(packet, start, value, (value.size() - n) * 8 + pad, bits);
    } else {
        // A shorter value is preceded by zero bits.
        const std::uint64_t zeros = (n - value.size()) * 8 - pad;
        clear_bits(packet, start, zeros);
        // Past bit 2^64 - 1 there is nothing to place (nor may it wrap round).
        if (zeros <= UINT64_MAX - start) place_bits(packet, start + zeros, value, 0, value.size() * 8);
    }
}

}  // namespace bitframe

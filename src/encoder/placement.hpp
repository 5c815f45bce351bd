// Writing a field's bits into a packet a word at a time: the placement the
// packet builder uses for every field, here so that loops over many packets
// (the column encoder) have it inlined too.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/bits.hpp"

namespace bitframe {

using MutableBytes = std::span<unsigned char>;

namespace placement {

inline void store_be64(unsigned char* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) v = bswap64(v);
    std::memcpy(p, &v, 8);
}

// Writes the top `count` bits of `word` at bit `at` of the 8 bytes at `w`,
// keeping their other bits; 1 <= count and at + count <= 64.
inline void merge_top_bits(unsigned char* w, unsigned at, unsigned count, std::uint64_t word) noexcept {
    const std::uint64_t field_mask = (~std::uint64_t{0} << (64 - count)) >> at;
    store_be64(w, (load_be(w, 8) & ~field_mask) | ((word >> at) & field_mask));
}

// Writes the top `count` bits (1 to 64) of `word` at bit `start`, keeping the
// packet's other bits, where one 8-byte window holds them: the window is moved
// back from the packet's end when it would run past it. The caller has
// clipped `count` to the packet.
inline bool write_top_bits_in_word(MutableBytes packet, std::uint64_t start, unsigned count,
                                   std::uint64_t word) noexcept {
    const std::uint64_t byte = start >> 3;
    const unsigned shift = start & 7;
    if (shift + count > 64 || packet.size() < 8) return false;
    const std::uint64_t base = std::min<std::uint64_t>(byte, packet.size() - 8);
    merge_top_bits(packet.data() + base, static_cast<unsigned>(byte - base) * 8 + shift, count, word);
    return true;
}

[[gnu::noinline]] void write_top_bits_spanning(MutableBytes packet, std::uint64_t start, unsigned count,
                                               std::uint64_t word) noexcept;

// Where the packet has them, the windows written are the packet's own words
// (its bytes 8k to 8k + 7), one or two: fields written one after another then
// load exactly the words the last ones stored, which the processor forwards
// from its store buffer. A window at each field's first byte overlaps the
// last store without lying inside it, and its load waits until that store
// has reached the cache, about ten cycles a field. The packet's last bytes,
// after its last whole word, take that window.
inline void write_top_bits(MutableBytes packet, std::uint64_t start, unsigned count, std::uint64_t word) noexcept {
    const std::uint64_t base = (start >> 6) << 3;
    const unsigned at = start & 63;
    if (at + count <= 64) {
        if (base + 8 <= packet.size()) return merge_top_bits(packet.data() + base, at, count, word);
    } else if (base + 16 <= packet.size()) {
        const unsigned first = 64 - at;
        merge_top_bits(packet.data() + base, at, first, word);
        merge_top_bits(packet.data() + base + 8, 0, count - first, word << first);
        return;
    }
    if (!write_top_bits_in_word(packet, start, count, word)) write_top_bits_spanning(packet, start, count, word);
}

// How many of `count` bits from `start` lie inside the packet.
inline std::uint64_t clip(MutableBytes packet, std::uint64_t start, std::uint64_t count) noexcept {
    const std::uint64_t size_bits = static_cast<std::uint64_t>(packet.size()) * 8;
    if (start >= size_bits) return 0;
    return std::min(count, size_bits - start);
}

}  // namespace placement

// Writes the low `bits` bits (0 to 64) of `field` at bit `start`.
inline void place_pattern(MutableBytes packet, std::uint64_t start, std::uint32_t bits, std::uint64_t field) noexcept {
    const std::uint64_t count = placement::clip(packet, start, bits);
    if (count == 0) return;
    // Left-align the field in a word; a clipped field keeps its leading bits.
    placement::write_top_bits(packet, start, static_cast<unsigned>(count), field << (64 - bits));
}

// The pattern of a field of at most 64 bits as it is serialised: reversed
// within `bits` when asked, and cut to `bits` bits.
inline std::uint64_t serialise_fitting(std::uint64_t pattern, std::uint32_t bits, bool reverse) noexcept {
    return reverse ? reverse_low_bits(pattern, bits) : pattern & low_mask(bits);
}

}  // namespace bitframe

// Bit helpers shared by the codecs and the packet builder and parser.
// All of them are branch-light, allocation-free and noexcept.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace bitframe {

using u128 = unsigned __int128;
using ByteView = std::span<const unsigned char>;

// Reverse the byte order of x.
constexpr std::uint64_t bswap64(std::uint64_t x) noexcept { return __builtin_bswap64(x); }

// The low `bits` bits set; all 64 for bits >= 64.
constexpr std::uint64_t low_mask(std::uint32_t bits) noexcept {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Reverse the order of all 64 bits of x.
constexpr std::uint64_t reverse64(std::uint64_t x) noexcept {
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return bswap64(x);
}

// Bit i of the result is bit (bits - 1 - i) of x, for i below `bits` (1 to 64);
// everything at `bits` and above is dropped. bits == 0 gives 0.
constexpr std::uint64_t reverse_low_bits(std::uint64_t x, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    return reverse64(x) >> (64 - bits);
}

// The first min(n, 8) bytes at p as a big-endian number.
inline std::uint64_t load_be(const unsigned char* p, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return std::endian::native == std::endian::little ? bswap64(v) : v;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Reverse the order of the low n bytes of x (n from 1 to 8); higher bytes are dropped.
constexpr std::uint64_t swap_low_bytes(std::uint64_t x, unsigned n) noexcept {
    return bswap64(x) >> (64 - 8 * n);
}

// 16- and 32-bit units in a stated byte order (UTF-16 and UTF-32 text). The
// swaps are spelled as shifts and masks, which vectorise with SSE2 alone (a
// byte swap instruction does not).
template <bool Little>
constexpr std::uint16_t order16(std::uint16_t u) noexcept {
    if constexpr (Little == (std::endian::native == std::endian::little)) return u;
    else return static_cast<std::uint16_t>((u << 8) | (u >> 8));
}
template <bool Little>
constexpr std::uint32_t order32(std::uint32_t u) noexcept {
    if constexpr (Little == (std::endian::native == std::endian::little)) return u;
    else return (u << 24) | ((u & 0xFF00) << 8) | ((u >> 8) & 0xFF00) | (u >> 24);
}
template <bool Little>
inline std::uint32_t load16(const unsigned char* p) noexcept {
    std::uint16_t u;
    std::memcpy(&u, p, 2);
    return order16<Little>(u);
}
template <bool Little>
inline std::uint32_t load32(const unsigned char* p) noexcept {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    return order32<Little>(u);
}
template <bool Little>
inline void store16(unsigned char* o, std::uint16_t u) noexcept {
    u = order16<Little>(u);
    std::memcpy(o, &u, 2);
}
template <bool Little>
inline void store32(unsigned char* o, std::uint32_t u) noexcept {
    u = order32<Little>(u);
    std::memcpy(o, &u, 4);
}

}  // namespace bitframe

// The ASCII scan that every text codec starts with: most telemetry text is
// ASCII, and a run of it is the same bytes in UTF-8, US-ASCII, ISO-8859-1 and
// windows-1252, so encoders and decoders alike copy it in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bitframe {

// How many of the first n bytes at p are below 0x80 before the first one that
// is not. Eight bytes at a time.
inline std::size_t ascii_prefix_length(const unsigned char* p, std::size_t n) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        if (((w[0] | w[1] | w[2] | w[3]) & high_bits) != 0) break;
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & high_bits) != 0) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace bitframe

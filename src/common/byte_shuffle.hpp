// Byte orders written as digits, as some flight software stores its words:
// "2143" and "3412" for 32-bit values, "78563412" for 64-bit ones. Digit k
// (from the left) names the byte of the field, counted from 1 at its first
// byte, that holds the value's k-th most significant byte: "1234" is big
// endian, "4321" little endian. Only the capture package takes them; the
// bitframe module's vocabulary is big and little.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bitframe {

struct ByteShuffle {
    std::uint8_t count = 0;     // bytes in the field, 2 to 8; 0: no shuffle
    std::uint8_t source[8]{};   // value byte k (most significant first) is field byte source[k]
};

// The shuffle a byte order names for a field of `bits` bits: every digit 1 to
// n once, n = bits / 8 whole bytes, 2 <= n <= 8. Nothing otherwise.
constexpr std::optional<ByteShuffle> parse_byte_shuffle(std::string_view text, std::uint32_t bits) noexcept {
    if (bits % 8 != 0 || bits / 8 < 2 || bits / 8 > 8 || text.size() != bits / 8) return std::nullopt;
    ByteShuffle s;
    s.count = static_cast<std::uint8_t>(text.size());
    unsigned seen = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c < '1' || c > static_cast<char>('0' + s.count)) return std::nullopt;
        const unsigned byte = static_cast<unsigned>(c - '1');
        if (seen & (1u << byte)) return std::nullopt;
        seen |= 1u << byte;
        s.source[k] = static_cast<std::uint8_t>(byte);
    }
    return s;
}

// The value's pattern from the field's bytes read as one big-endian number.
constexpr std::uint64_t unshuffle(std::uint64_t stored, const ByteShuffle& s) noexcept {
    std::uint64_t v = 0;
    const unsigned last = s.count - 1u;
    for (unsigned k = 0; k < s.count; ++k)
        v |= ((stored >> (8 * (last - s.source[k]))) & 0xFF) << (8 * (last - k));
    return v;
}

// The field's bytes, as one big-endian number, that hold the value's pattern.
constexpr std::uint64_t shuffle(std::uint64_t value, const ByteShuffle& s) noexcept {
    std::uint64_t stored = 0;
    const unsigned last = s.count - 1u;
    for (unsigned k = 0; k < s.count; ++k)
        stored |= ((value >> (8 * (last - k))) & 0xFF) << (8 * (last - s.source[k]));
    return stored;
}

static_assert(unshuffle(0x22114433, *parse_byte_shuffle("2143", 32)) == 0x11223344);
static_assert(shuffle(0x11223344, *parse_byte_shuffle("3412", 32)) == 0x33441122);
static_assert(unshuffle(0x4433221100000000 >> 32, *parse_byte_shuffle("4321", 32)) == 0x11223344);

}  // namespace bitframe

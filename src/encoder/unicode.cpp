#include "encoder/unicode.hpp"

#include <cstring>

#include "common/ascii.hpp"

namespace bitframe {

namespace {

template <bool Little>
inline void put16(unsigned char* o, std::uint32_t unit) noexcept {
    if constexpr (Little) {
        o[0] = static_cast<unsigned char>(unit);
        o[1] = static_cast<unsigned char>(unit >> 8);
    } else {
        o[0] = static_cast<unsigned char>(unit >> 8);
        o[1] = static_cast<unsigned char>(unit);
    }
}

template <bool Little>
inline void put32(unsigned char* o, std::uint32_t unit) noexcept {
    if constexpr (Little) {
        put16<true>(o, unit & 0xFFFF);
        put16<true>(o + 2, unit >> 16);
    } else {
        put16<false>(o, unit >> 16);
        put16<false>(o + 2, unit & 0xFFFF);
    }
}

// The bytes of the output so far, for sizing the result down at the end.
inline std::size_t written(const std::string& out, const unsigned char* o) noexcept {
    return static_cast<std::size_t>(o - reinterpret_cast<const unsigned char*>(out.data()));
}

// Each UTF-8 byte turns into at most two UTF-16 bytes (1 -> 2, 2 -> 2, 3 -> 2,
// 4 -> 4), so 2n bytes hold any well-formed text. The 2 spare bytes cover a
// four-byte lead cut off by the end of ill-formed input (1 -> 4).
template <bool Little>
std::string utf16_from_utf8(std::string_view text, bool mark) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::string out;
    out.resize(2 * text.size() + 2 + (mark ? 2 : 0));
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (mark) {
        put16<Little>(o, 0xFEFF);
        o += 2;
    }
    while (p < end) {
        const std::size_t ascii = ascii_prefix_length(p, static_cast<std::size_t>(end - p));
        for (std::size_t i = 0; i < ascii; ++i) put16<Little>(o + 2 * i, p[i]);
        p += ascii;
        o += 2 * ascii;
        // Then the non-ASCII run up to the next ASCII byte.
        while (p < end && *p >= 0x80) {
            const std::uint32_t c = next_scalar_value(p, end);
            if (c < 0x10000) {
                put16<Little>(o, c);
                o += 2;
            } else {
                const std::uint32_t v = c - 0x10000;
                put16<Little>(o, 0xD800 + ((v >> 10) & 0x3FF));
                put16<Little>(o + 2, 0xDC00 + (v & 0x3FF));
                o += 4;
            }
        }
    }
    out.resize(written(out, o));
    return out;
}

// One 32-bit unit per scalar value, and no scalar value takes fewer than one
// UTF-8 byte: 4n bytes always suffice.
template <bool Little>
std::string utf32_from_utf8(std::string_view text, bool mark) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::string out;
    out.resize(4 * text.size() + (mark ? 4 : 0));
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (mark) {
        put32<Little>(o, 0xFEFF);
        o += 4;
    }
    while (p < end) {
        const std::size_t ascii = ascii_prefix_length(p, static_cast<std::size_t>(end - p));
        for (std::size_t i = 0; i < ascii; ++i) put32<Little>(o + 4 * i, p[i]);
        p += ascii;
        o += 4 * ascii;
        while (p < end && *p >= 0x80) {
            put32<Little>(o, next_scalar_value(p, end));
            o += 4;
        }
    }
    out.resize(written(out, o));
    return out;
}

}  // namespace

// The text is held as UTF-8 already: the bytes are the text's own.
std::string encode_utf8(std::string_view text) { return std::string(text); }

std::string encode_utf16(std::string_view text) { return utf16_from_utf8<false>(text, true); }
std::string encode_utf16be(std::string_view text) { return utf16_from_utf8<false>(text, false); }
std::string encode_utf16le(std::string_view text) { return utf16_from_utf8<true>(text, false); }
std::string encode_utf32(std::string_view text) { return utf32_from_utf8<false>(text, true); }
std::string encode_utf32be(std::string_view text) { return utf32_from_utf8<false>(text, false); }
std::string encode_utf32le(std::string_view text) { return utf32_from_utf8<true>(text, false); }

}  // namespace bitframe

// Text into the byte forms of UTF-8, UTF-16 and UTF-32.
//
//   U+1F600   UTF-8     F0 9F 98 80
//             UTF-16    high D83D, low DE00     high = D800 + ((c - 10000) >> 10)
//                                               low  = DC00 + ((c - 10000) & 3FF)
//             UTF-16BE  D8 3D DE 00             UTF-16LE  3D D8 00 DE
//             UTF-32BE  00 01 F6 00             UTF-32LE  00 F6 01 00
//
// The plain forms utf16 and utf32 are always big-endian and always begin with
// the byte order mark (FE FF, 00 00 FE FF), even for the empty text; the be/le
// forms and UTF-8 write none. No encoder can fail.
//
// Contract: `text` is well-formed UTF-8 of Unicode scalar values (the module
// boundary refuses a str with a lone surrogate before any codec runs).
// Ill-formed input gives unspecified bytes but is never read or written out
// of bounds. Each encoder allocates its result once and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bitframe {

std::string encode_utf8(std::string_view text);
std::string encode_utf16(std::string_view text);
std::string encode_utf16be(std::string_view text);
std::string encode_utf16le(std::string_view text);
std::string encode_utf32(std::string_view text);
std::string encode_utf32be(std::string_view text);
std::string encode_utf32le(std::string_view text);

// The scalar value that starts at p in well-formed UTF-8, advancing p past it.
// Shared by the text encoders. Bounded by `end` whatever the input: a sequence
// cut short by the end reads its missing bytes as zero bits.
inline char32_t next_scalar_value(const unsigned char*& p, const unsigned char* end) noexcept {
    const std::uint32_t lead = *p++;
    if (lead < 0x80) return lead;
    auto tail = [&]() -> std::uint32_t { return p < end ? (*p++ & 0x3Fu) : 0u; };
    if (lead < 0xE0) return ((lead & 0x1Fu) << 6) | tail();
    if (lead < 0xF0) {
        std::uint32_t c = (lead & 0x0Fu) << 12;
        c |= tail() << 6;
        return c | tail();
    }
    std::uint32_t c = (lead & 0x07u) << 18;
    c |= tail() << 12;
    c |= tail() << 6;
    return c | tail();
}

}  // namespace bitframe

// Text into single-byte character sets: US-ASCII, ISO-8859-1, windows-1252.
//
//   character                         US-ASCII   ISO-8859-1   windows-1252
//   U+0000..007F                      00..7F     00..7F       00..7F
//   U+0080..009F  81 8D 8F 90 9D      refused    80..9F       81 8D 8F 90 9D
//                 the other 27        refused    80..9F       refused
//   U+00A0..00FF                      refused    A0..FF       A0..FF
//   the 27 other index characters     refused    refused      80..9F (U+20AC -> 80 ...)
//   anything else                     refused    refused      refused
//
// US-ASCII and ISO-8859-1 name the first refused character and its code
// point; windows-1252 says only "Failed to encode to Windows-1252". No
// encoder returns part of its output.
//
// Contract: `text` is well-formed UTF-8 of Unicode scalar values, as for the
// Unicode encoders; each encoder allocates its result once.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/windows_1252.hpp"

namespace bitframe {

Result<std::string> encode_us_ascii(std::string_view text);
Result<std::string> encode_iso_8859_1(std::string_view text);
Result<std::string> encode_windows_1252(std::string_view text);

namespace detail {
// The index characters above U+00FF lie in U+0152..U+02DC and U+2013..U+2122.
// These two tables give their bytes; 0 marks a character with none.
template <std::size_t N>
consteval std::array<unsigned char, N> windows_1252_bytes_from(char32_t first) {
    std::array<unsigned char, N> table{};
    for (unsigned i = 0; i < windows_1252_c1_row.size(); ++i) {
        const char32_t c = windows_1252_c1_row[i];
        if (c >= first && c < first + N) table[c - first] = static_cast<unsigned char>(0x80 + i);
    }
    return table;
}
inline constexpr auto windows_1252_bytes_0100 = windows_1252_bytes_from<0x200>(0x0100);
inline constexpr auto windows_1252_bytes_2000 = windows_1252_bytes_from<0x140>(0x2000);
}  // namespace detail

// The windows-1252 byte of character c, or -1 when the index has no such
// character.
constexpr int windows_1252_byte(char32_t c) noexcept {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    if (c < 0xA0) {
        const unsigned char b = static_cast<unsigned char>(c);
        return windows_1252_c1_row[b - 0x80] == c ? b : -1;  // only the five C1 controls
    }
    unsigned char b = 0;
    if (c < 0x300) b = detail::windows_1252_bytes_0100[c - 0x100];
    else if (c >= 0x2000 && c < 0x2140) b = detail::windows_1252_bytes_2000[c - 0x2000];
    return b != 0 ? b : -1;
}

}  // namespace bitframe

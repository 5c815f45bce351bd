// Single-byte character sets back to text, returned as UTF-8.
//
//   byte      US-ASCII   ISO-8859-1   windows-1252
//   00..7F    U+00..7F   U+00..7F     U+00..7F
//   80..9F    invalid    U+80..9F     the index below; 81 8D 8F 90 9D are
//                                     the C1 controls U+0081 ... U+009D
//   A0..FF    invalid    U+A0..FF     U+A0..FF
//
// decode_windows_1252 first sniffs a byte order mark, as browsers do:
// EF BB BF switches to UTF-8, FF FE to UTF-16LE, FE FF to UTF-16BE, each
// for the bytes after the mark and with no further mark handling. Only then
// can it fail ("Failed to decode Windows-1252 bytes"); windows-1252 itself
// gives every byte a character.
#pragma once

#include <array>
#include <string>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe {

Result<std::string> decode_us_ascii(ByteView bytes);
std::string decode_iso_8859_1(ByteView bytes);
Result<std::string> decode_windows_1252(ByteView bytes);

// The windows-1252 index: the character of every byte 80 to 9F. Bytes below
// 80 and from A0 on stand for the character of the same value.
inline constexpr std::array<char16_t, 32> windows_1252_c1_row = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char16_t windows_1252_character(unsigned char b) noexcept {
    return b >= 0x80 && b < 0xA0 ? windows_1252_c1_row[b - 0x80] : char16_t{b};
}

}  // namespace bitframe

// The windows-1252 index, which both directions read: the decoder maps bytes
// to characters with it, the encoder builds its reverse tables from it.
//
//   byte      character
//   00..7F    U+0000..007F
//   80..9F    the row below; 81 8D 8F 90 9D are the C1 controls U+0081 ... U+009D
//   A0..FF    U+00A0..00FF
#pragma once

#include <array>

namespace bitframe {

// The character of every byte 80 to 9F.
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

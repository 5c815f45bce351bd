// Single-byte character sets back to text, returned as UTF-8.
//
//   byte      US-ASCII   ISO-8859-1   windows-1252
//   00..7F    U+00..7F   U+00..7F     U+00..7F
//   80..9F    invalid    U+80..9F     the index (common/windows_1252.hpp);
//                                     81 8D 8F 90 9D are the C1 controls
//   A0..FF    invalid    U+A0..FF     U+A0..FF
//
// decode_windows_1252 first sniffs a byte order mark, as browsers do:
// EF BB BF switches to UTF-8, FF FE to UTF-16LE, FE FF to UTF-16BE, each
// for the bytes after the mark and with no further mark handling. Only then
// can it fail ("Failed to decode Windows-1252 bytes"); windows-1252 itself
// gives every byte a character.
#pragma once

#include <string>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe {

Result<std::string> decode_us_ascii(ByteView bytes);
std::string decode_iso_8859_1(ByteView bytes);
Result<std::string> decode_windows_1252(ByteView bytes);

}  // namespace bitframe

// Text (UTF-8 of Unicode scalar values, never a surrogate) into the byte forms
// of UTF-8, UTF-16 and UTF-32. The plain forms write a big-endian byte order
// mark first; the be/le forms write none. None of them can fail.
#pragma once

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

}  // namespace bitframe

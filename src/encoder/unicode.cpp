#include "encoder/unicode.hpp"

namespace bitframe {

// TODO(unicode)
std::string encode_utf8(std::string_view text) { return std::string(text); }
std::string encode_utf16(std::string_view) { return {}; }
std::string encode_utf16be(std::string_view) { return {}; }
std::string encode_utf16le(std::string_view) { return {}; }
std::string encode_utf32(std::string_view) { return {}; }
std::string encode_utf32be(std::string_view) { return {}; }
std::string encode_utf32le(std::string_view) { return {}; }

}  // namespace bitframe

// UTF-8, UTF-16 and UTF-32 bytes back to text (returned as UTF-8).
#pragma once

#include <string>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe {

Result<std::string> decode_utf8(ByteView bytes);
Result<std::string> decode_utf16(ByteView bytes);
Result<std::string> decode_utf16_with_endianness(ByteView bytes, bool little_endian);
Result<std::string> decode_utf32(ByteView bytes);
Result<std::string> decode_utf32_with_endianness(ByteView bytes, bool little_endian);

}  // namespace bitframe

// Single-byte character sets back to text (returned as UTF-8).
#pragma once

#include <string>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe {

Result<std::string> decode_us_ascii(ByteView bytes);
std::string decode_iso_8859_1(ByteView bytes);
Result<std::string> decode_windows_1252(ByteView bytes);

}  // namespace bitframe

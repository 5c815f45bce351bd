// Text into single-byte character sets: US-ASCII, ISO-8859-1, windows-1252.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bitframe {

Result<std::string> encode_us_ascii(std::string_view text);
Result<std::string> encode_iso_8859_1(std::string_view text);
Result<std::string> encode_windows_1252(std::string_view text);

}  // namespace bitframe

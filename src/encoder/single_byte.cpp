#include "encoder/single_byte.hpp"

namespace bitframe {

// TODO(single-byte)
Result<std::string> encode_us_ascii(std::string_view) { return not_implemented("US-ASCII not built yet"); }
Result<std::string> encode_iso_8859_1(std::string_view) { return not_implemented("ISO-8859-1 not built yet"); }
Result<std::string> encode_windows_1252(std::string_view) { return not_implemented("windows-1252 not built yet"); }

}  // namespace bitframe

#include "decoder/single_byte.hpp"

namespace bitframe {

// TODO(single-byte)
Result<std::string> decode_us_ascii(ByteView) { return not_implemented("US-ASCII not built yet"); }
std::string decode_iso_8859_1(ByteView) { return {}; }
Result<std::string> decode_windows_1252(ByteView) { return not_implemented("windows-1252 not built yet"); }

}  // namespace bitframe

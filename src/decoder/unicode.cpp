#include "decoder/unicode.hpp"

namespace bitframe {

// TODO(unicode)
Result<std::string> decode_utf8(ByteView) { return not_implemented("UTF-8 not built yet"); }
Result<std::string> decode_utf16(ByteView) { return not_implemented("UTF-16 not built yet"); }
Result<std::string> decode_utf16_with_endianness(ByteView, bool) { return not_implemented("UTF-16 not built yet"); }
Result<std::string> decode_utf32(ByteView) { return not_implemented("UTF-32 not built yet"); }
Result<std::string> decode_utf32_with_endianness(ByteView, bool) { return not_implemented("UTF-32 not built yet"); }

}  // namespace bitframe

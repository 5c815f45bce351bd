#include "decoder/bcd.hpp"

namespace bitframe {

// TODO(bcd)
Result<std::int64_t> decode_packed_bcd(std::uint64_t, std::uint32_t, bool) { return not_implemented("packed BCD not built yet"); }
Result<std::int64_t> decode_unpacked_bcd(std::uint64_t, std::uint32_t, bool) { return not_implemented("unpacked BCD not built yet"); }

}  // namespace bitframe

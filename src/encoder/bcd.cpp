#include "encoder/bcd.hpp"

namespace bitframe {

// TODO(bcd)
Result<std::uint64_t> encode_packed_bcd(std::int64_t, std::uint32_t, bool) { return not_implemented("packed BCD not built yet"); }
Result<std::uint64_t> encode_unpacked_bcd(std::int64_t, std::uint32_t, bool) { return not_implemented("unpacked BCD not built yet"); }

}  // namespace bitframe

// Binary-coded decimal fields back to integers.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<std::int64_t> decode_packed_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed);
Result<std::int64_t> decode_unpacked_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed);

}  // namespace bitframe

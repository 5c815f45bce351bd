// Decimal integers into binary-coded decimal fields.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<std::uint64_t> encode_packed_bcd(std::int64_t value, std::uint32_t bits, bool is_signed);
Result<std::uint64_t> encode_unpacked_bcd(std::int64_t value, std::uint32_t bits, bool is_signed);

}  // namespace bitframe

// Binary-coded decimal raw patterns back to integers. Nibble k (bits 4k to
// 4k+3) and byte k (bits 8k to 8k+7) count from the least significant end;
// digit k has weight 10^k.
//
//   packed unsigned   ... d2 d1 d0         every nibble 0-9
//   packed signed     ... d1 d0 s          s = A-F: B and D negative, the rest positive
//   unpacked unsigned ... 0d 0d 0d         every byte 0x00-0x09 (no ASCII or EBCDIC digits)
//   unpacked signed   ... zd zd sd         byte 0: Cd, Fd or 3d positive, Dd negative;
//                                          above it: 3d (ASCII) or Fd (EBCDIC)
//
// Only the positions the width covers are read: a field of `bits` bits has
// bits/4 nibbles or bits/8 bytes, and higher bits of the pattern are ignored.
// Positions beyond the 64-bit pattern read as zero, which is a valid digit in
// every form except signed unpacked, where it is refused as byte 0x00. A width
// with no whole position decodes to 0 without looking at the pattern.
//
// The sign nibble or byte is checked first, then the digits from the least
// significant upward, so a message names the lowest invalid position. At most
// 16 packed or 8 unpacked digits are ever summed, so the result cannot
// overflow, and nothing is allocated unless the call fails.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<std::int64_t> decode_packed_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed);
Result<std::int64_t> decode_unpacked_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed);

}  // namespace bitframe

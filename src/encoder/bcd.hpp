// Decimal integers into binary-coded decimal fields. Each encoder takes a
// signed 64-bit value, a width and a signedness and returns the raw pattern
// (the field in the low `bits` bits, bit 0 least significant) or a ValueError.
// They never allocate on success.
//
//   packed, one digit per nibble, 123 in 16 bits:
//     unsigned   0000 0001 0010 0011    0x0123   nibble k is digit k
//     signed     0001 0010 0011 1100    0x123C   nibble 0 is the sign code
//                                                (C for >= 0, D for < 0)
//   unpacked, one digit per byte, 123 in 32 bits:
//     unsigned   00 01 02 03            0x00010203
//     signed     F0 F1 F2 C3            zoned decimal: zone F above every digit,
//                                       the zone of byte 0 carries the sign
//                                       (C for >= 0, D for < 0)
//
// Checks run width first, then the sign of an unsigned value, then the number
// of digits, so the first thing wrong with a call is the one reported.
//
// Fields wider than 64 bits. The raw pattern has room for 16 nibbles or 8
// bytes, so a wider field is encoded only when every position above bit 63
// would hold a zero digit; its pattern is that of the low 64 bits. Anything
// else would need bits the pattern does not have, and is refused rather than
// cut short:
//   - a value that fits the field but not the 64 bits (more than 16 digits
//     packed unsigned, 15 packed signed, 8 unpacked unsigned):
//       "Value {value} has too many digits for {16|15|8} BCD digits
//        (a raw pattern holds 64 bits)"
//     A value too long for the field itself gets the ordinary
//     "Value {value} has too many digits for {P} BCD digits" with the field's
//     own digit count P.
//   - signed unpacked wider than 64 bits, whatever the value: its zone bytes
//     above bit 63 would be 0xF0, which no 64-bit pattern can carry. This is a
//     width check and comes right after the minimum-width one:
//       "Signed unpacked BCD wider than 64 bits cannot be represented"
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<std::uint64_t> encode_packed_bcd(std::int64_t value, std::uint32_t bits, bool is_signed);
Result<std::uint64_t> encode_unpacked_bcd(std::int64_t value, std::uint32_t bits, bool is_signed);

}  // namespace bitframe

// Placing fields into a packet.
//
// Packet layout: bit position p is bit 7 - (p mod 8) of byte p / 8, so a
// field runs most significant bit first and continues across byte boundaries:
//
//   position  0 1 2 3 4 5 6 7 | 8 9 ...
//   byte 0    7 6 5 4 3 2 1 0 | byte 1: 7 6 ...     (bit numbers in the byte)
//
//   a 3-bit field 101 at 0, a 5-bit field 00011 at 3, a 12-bit field
//   0xABC at 8:   1010 0011 | 1010 1011 | 1100 0000  = A3 AB C0
//
// Placing writes ones and zeros, so a later field overwrites an earlier one
// at the same positions. Bits that would lie beyond the buffer are dropped.
// Everything here works a 64-bit word at a time; nothing loops per bit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/bits.hpp"
#include "common/result.hpp"
#include "encoder/placement.hpp"

namespace bitframe {

// place_pattern and serialise_fitting: encoder/placement.hpp.

// Writes `count` bits of `source`, starting at its bit `source_bit`, at bit
// `start` of the packet. The source bits must exist.
void place_bits(MutableBytes packet, std::uint64_t start, ByteView source, std::uint64_t source_bit,
                std::uint64_t count) noexcept;

// Writes `count` zero bits at bit `start`.
void clear_bits(MutableBytes packet, std::uint64_t start, std::uint64_t count) noexcept;

// Writes a field of `bits` bits from its field bytes: their last `bits` bits,
// or, when they hold fewer, all of their bits followed by zero bits.
void place_field_bytes(MutableBytes packet, std::uint64_t start, std::uint64_t bits, ByteView field) noexcept;

// The pattern of an integer or float field as it is serialised: reversed
// within `bits` when asked, and cut to `bits` bits. A field wider than 64
// bits cannot come from a 64-bit pattern: ValueError.
Result<std::uint64_t> serialise_pattern(std::uint64_t pattern, std::uint32_t bits, bool reverse);

// Byte order "little" for a pattern of `bits` bits (1 to 64): the value's
// bytes least significant first. When `bits` is not a multiple of 8, the last
// chunk holds the value's top bits mod 8 bits; nothing is dropped:
//
//   12-bit value 0xABC = 1010 1011 1100
//   big:     1010 1011 1100          (most significant first)
//   little:  1011 1100 1010          (low byte BC first, then the top four bits A)
//
// With a multiple of 8 this is the plain reversal of the bytes.
std::uint64_t to_little_endian_layout(std::uint64_t pattern, std::uint32_t bits) noexcept;

// A "binary" value fitted to a field of `bits` bits: its last ceil(bits/8)
// bytes right-aligned (a shorter value is preceded by zero bytes), the bits
// above the field cleared, then the field's bits reversed when asked. With
// `little`, the bytes are laid out least significant first as for integers:
// the result is then the field's bits from the start of `out` (returned
// source bit 0); otherwise from bit 8 * out.size() - bits. Returns that bit.
std::uint64_t fit_binary(ByteView value, std::uint32_t bits, bool reverse, bool little, std::string& out);

// The same field as fit_binary followed by place_bits for byte order "big"
// without reversal, placed straight from the value without a copy.
void place_binary(MutableBytes packet, std::uint64_t start, std::uint32_t bits, ByteView value) noexcept;

}  // namespace bitframe

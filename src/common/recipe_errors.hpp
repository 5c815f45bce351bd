// The recipe engines' own failures, one factory each: every message the
// builder and the parser make about an item (rather than about a value, which
// the codecs report) is written here once.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe {

// KeyError "Recipe missing required field: '<key>'"
EncodingError missing_field(std::string_view key);
// KeyError "Recipe item '<name>' missing required field: 'value'"
EncodingError missing_value(std::string_view name);
// ValueError "Unsupported encoding type: <encoding as given>"
EncodingError unsupported_encoding(std::string_view encoding);
// ValueError "Invalid byte_order '<byte order as given>': must be 'big' or 'little'"
EncodingError invalid_byte_order(std::string_view byte_order);
// ValueError "Unsupported <family> bit width: <bits> (supported: <widths>)"
EncodingError unsupported_width(std::string_view family, std::uint32_t bits, std::string_view supported);
// ValueError "Value <value> is too large for <bits> bits" (an unsigned field)
EncodingError too_large_for_field(std::uint64_t value, std::uint32_t bits);
// ValueError "range start index ..." or "range end index ... out of range for
// slice of length <length>": a field of `bits` at bit `start` that does not
// lie inside a packet of `length` bytes.
EncodingError beyond_packet(u128 start, std::uint32_t bits, std::uint64_t length);
// MemoryError "Packet too large to allocate": a field that ends past the last
// possible bit, or a packet that cannot be allocated.
EncodingError packet_too_large() noexcept;
// RuntimeError: an item's width or position differs between the builder's
// sizing walk and its writing walk (Python code run by the call changed it).
EncodingError changed_during_call(std::uint64_t index, std::string_view name, std::uint32_t bits,
                                  std::uint64_t start, std::uint32_t sized_bits, std::uint64_t sized_start);

}  // namespace bitframe

// UTF-8, UTF-16 and UTF-32 bytes back to text, returned as UTF-8.
//
// Every decoder checks the whole input and fails on the first ill-formed
// place with a ValueError; it never returns part of a text. Lengths are
// tested first: UTF-16 needs an even byte count, UTF-32 a multiple of four,
// and the plain forms at least one unit besides.
//
// Byte order marks: only decode_utf16 and decode_utf32 look for one, and
// only at the very start; one mark at most is consumed, and without a mark
// they read big-endian. A later mark, and any mark seen by the other
// decoders (EF BB BF for UTF-8 included), is the character U+FEFF.
//
//   decode_utf16:  FE FF ...        -> rest big-endian
//                  FF FE ...        -> rest little-endian
//                  anything else    -> all of it big-endian
//   decode_utf32:  FF FE 00 00 ...  -> rest little-endian
//                  00 00 FE FF ...  -> rest big-endian
//                  anything else    -> all of it big-endian
//
// UTF-8 errors name the index of the sequence that went wrong and either
// the length of its maximal subpart (1, 2 or 3 bytes: how many of its bytes
// were acceptable before the offending one) or that the input ended inside
// it. A byte outside its allowed range is wrong even as the last byte.
//
// Each decoder allocates its result once; the failure path allocates only
// the message.
#pragma once

#include <string>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe {

Result<std::string> decode_utf8(ByteView bytes);
Result<std::string> decode_utf16(ByteView bytes);
Result<std::string> decode_utf16_with_endianness(ByteView bytes, bool little_endian);
Result<std::string> decode_utf32(ByteView bytes);
Result<std::string> decode_utf32_with_endianness(ByteView bytes, bool little_endian);

}  // namespace bitframe

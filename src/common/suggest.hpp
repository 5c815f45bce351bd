// Hints for a recipe name that an engine does not accept: the accepted name
// it most likely meant, or the other engine's spelling of the same thing.
// Plain text for an exception note; nothing when there is no good guess.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bitframe {

// `given` as the item gave it. `builder`: the packing vocabulary, otherwise
// the unpacking one. `bits`: the item's width, when it was read (0 otherwise).
std::string suggest_encoding(std::string_view given, bool builder, std::uint32_t bits);
std::string suggest_byte_order(std::string_view given);

}  // namespace bitframe

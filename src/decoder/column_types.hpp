// Which element type holds a numeric field's values: chosen once when a
// recipe is read, by the parser's recipe reader and by the capture layer, and
// checked again by the column loops before they store into a column. Kept
// apart from the loops so that reading a recipe does not link them in.
#pragma once

#include <cstdint>
#include <optional>

#include "common/column_types.hpp"
#include "common/vocabulary.hpp"

namespace bitframe {

// The element type a numeric column of this field is decoded into: the
// narrowest that holds every value the field can decode to (signed encodings
// keep a signed type; IEEE 754 fields their own width). Nothing for text.
std::optional<ColumnType> column_type(Encoding encoding, std::uint32_t bits) noexcept;

// True when `type` holds every value a field of this encoding and width
// decodes to, so decode_numeric_column can store into it.
bool numeric_column_supported(Encoding encoding, std::uint32_t bits, ColumnType type) noexcept;

}  // namespace bitframe

// The two recipe entry points. Both return a new reference, or nullptr with an
// exception set. A failure of the walk over the recipe is raised as
// ValueError("<ExceptionType>: <str(exception)>"), except three that are raised
// as they are: a field beyond the end of the packet (ValueError "range ...
// out of range for slice of length ..."), a packet too large to exist or to
// allocate (MemoryError), and the internal fault.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/bits.hpp"
#include "py/conversions.hpp"

namespace bitframe::py {

PyObject* pack_parameters(const RecipeItems& recipe);
PyObject* unpack_parameters(ByteView packet, std::uint64_t offset_bits, const RecipeItems& recipe);

// The recipe's fields as the parser reads them, placed from bit 0 with no
// packet to check them against: a list of (name, start, bits, encoding,
// little, reverse, need, column type, shuffle) tuples, the encoding and the
// column element type (None for text) as numbered in the C++ enumerations. A
// recipe the parser refuses raises what unpack_parameters raises for it,
// notes included, in any packet that holds its fields. With `shuffles`, a
// byte order given as digits (common/byte_shuffle.hpp) is read too, for an
// integer or float field, its shuffle given as the bytes of
// ByteShuffle::source; otherwise, and for other fields, shuffle is None.
PyObject* parser_layout(const RecipeItems& recipe, bool shuffles);

// The recipe read once, key by key in the engines' order, into a list of new
// dicts of exact strs, ints and bools, each with an explicit `offset_bits`
// (the position it has when packed, and when unpacked at offset 0) and the
// item's `value` object when it has one. Both engines read the snapshot as
// they read the recipe. A failure to read a key raises as the engines do.
PyObject* recipe_snapshot(const RecipeItems& recipe);

}  // namespace bitframe::py

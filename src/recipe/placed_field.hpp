// A field placed in a packet: the one record through which a field is read
// out of a packet or written into one, whoever read its recipe item (the
// memo, the plain reader, the careful reader, or a compiled layout).
//
// The readers of recipe items only produce this record; what a field's bits
// mean is decided by the two routines below and nowhere else:
//   read_placed_field   unpack_parameters.cpp, the parser's vocabulary
//   write_placed_field  pack_parameters.cpp, the builder's vocabulary
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/bits.hpp"
#include "common/vocabulary.hpp"
#include "encoder/placement.hpp"

namespace bitframe::py {

struct PlacedField {
    std::uint64_t start;  // first bit, counted from bit 7 of the packet's first byte
    std::uint32_t bits;
    Encoding encoding;    // in the vocabulary of the direction it is used for
    ByteOrder order;
    bool reverse;
};

// The field's value as a new object (int, float or str), or nullptr with the
// codec's failure raised. The caller has checked that the field lies inside
// the packet. Runs no Python code.
PyObject* read_placed_field(ByteView packet, const PlacedField& field);

// The routine that read_placed_field runs for fields of this encoding, byte
// order, reversal and width class, chosen once: calling it on such a field
// gives exactly what read_placed_field gives. For a caller that reads the
// same fields many times (a compiled layout).
using FieldReader = PyObject* (*)(ByteView packet, const PlacedField& field);
FieldReader field_reader(const PlacedField& field);

// Converts `value` by the field's argument kind, encodes it and places the
// field into the zero-filled packet, which holds it. False with the failure
// raised (a conversion's own error, or the encoder's). Converting may run
// Python code: the caller holds `value` and reads nothing it borrowed before.
bool write_placed_field(MutableBytes packet, const PlacedField& field, PyObject* value);

// The routine that write_placed_field runs for fields of this encoding,
// chosen once, as field_reader is.
using FieldWriter = bool (*)(MutableBytes packet, const PlacedField& field, PyObject* value);
FieldWriter field_writer(const PlacedField& field);

}  // namespace bitframe::py

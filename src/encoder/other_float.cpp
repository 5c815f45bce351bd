/*
 * Stubs that return a not-implemented error naming the format and width, so a caller gets a failed
 * Result and never a made-up pattern; they share no state and can be called in any order.
 */
#include "encoder/other_float.hpp"

namespace bitframe {

// The parameter is unnamed because the outcome does not depend on it: zero, NaN and infinity get
// the same error.
Result<std::uint64_t> encode_ieee754_1985_f32(float) { return not_implemented("IEEE 754-1985 f32 encoding not yet implemented"); }
Result<std::uint64_t> encode_ieee754_1985_f64(double) { return not_implemented("IEEE 754-1985 f64 encoding not yet implemented"); }
// An 80-bit pattern does not fit this 64-bit result; encode_ieee754_f128 returns u128 for its
// wider one.
Result<std::uint64_t> encode_ieee754_1985_f80(double) { return not_implemented("IEEE 754-1985 f80 encoding not yet implemented"); }
Result<std::uint64_t> encode_mil_std_1750a_f32(float) { return not_implemented("MIL-STD-1750A f32 encoding not yet implemented"); }
Result<std::uint64_t> encode_mil_std_1750a_f48(double) { return not_implemented("MIL-STD-1750A f48 encoding not yet implemented"); }
Result<std::uint64_t> encode_dec_f32(float) { return not_implemented("DEC f32 encoding not yet implemented"); }
Result<std::uint64_t> encode_dec_f64(double) { return not_implemented("DEC f64 encoding not yet implemented"); }
Result<std::uint64_t> encode_ibm_f32(float) { return not_implemented("IBM f32 encoding not yet implemented"); }
Result<std::uint64_t> encode_ibm_f64(double) { return not_implemented("IBM f64 encoding not yet implemented"); }
Result<std::uint64_t> encode_ti_f32(float) { return not_implemented("TI f32 encoding not yet implemented"); }
// Takes a double though the field is only 40 bits, so its signature matches
// FloatWidth::from_double, not from_single.
Result<std::uint64_t> encode_ti_f40(double) { return not_implemented("TI f40 encoding not yet implemented"); }

}  // namespace bitframe

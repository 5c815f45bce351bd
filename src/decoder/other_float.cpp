/*
 * Answers a decode request for any of these float formats with a not_implemented error whose text
 * names the format, so no double ever comes out of here. The pattern goes unread, which is why the
 * parameters have no names. The shared signature lets numeric_decoders.hpp pass each function as a
 * template argument to OtherFloat, and decode_to there turns the error into false.
 */
#include "decoder/other_float.hpp"

namespace bitframe {

Result<double> decode_ieee754_1985_f32(std::uint64_t) { return not_implemented("IEEE 754-1985 f32 format not yet implemented"); }
Result<double> decode_ieee754_1985_f64(std::uint64_t) { return not_implemented("IEEE 754-1985 f64 format not yet implemented"); }
// An 80-bit pattern would not fit the 64-bit parameter.
Result<double> decode_ieee754_1985_f80(std::uint64_t) { return not_implemented("IEEE 754-1985 f80 format not yet implemented"); }
Result<double> decode_mil_std_1750a_f32(std::uint64_t) { return not_implemented("MIL-STD-1750A f32 format not yet implemented"); }
Result<double> decode_mil_std_1750a_f48(std::uint64_t) { return not_implemented("MIL-STD-1750A f48 format not yet implemented"); }
Result<double> decode_dec_f32(std::uint64_t) { return not_implemented("DEC f32 format not yet implemented"); }
Result<double> decode_dec_f64(std::uint64_t) { return not_implemented("DEC f64 format not yet implemented"); }
Result<double> decode_ibm_f32(std::uint64_t) { return not_implemented("IBM f32 format not yet implemented"); }
Result<double> decode_ibm_f64(std::uint64_t) { return not_implemented("IBM f64 format not yet implemented"); }
Result<double> decode_ti_f32(std::uint64_t) { return not_implemented("TI f32 format not yet implemented"); }
Result<double> decode_ti_f40(std::uint64_t) { return not_implemented("TI f40 format not yet implemented"); }

}  // namespace bitframe

// Decoders of the float formats that are not converted yet (see
// encoder/other_float.hpp). Each takes the raw pattern as an unsigned 64-bit
// number, for every width including f80, and refuses with NotImplementedError.
// The packet parser routes its rows for these formats here too.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<double> decode_ieee754_1985_f32(std::uint64_t value);
Result<double> decode_ieee754_1985_f64(std::uint64_t value);
Result<double> decode_ieee754_1985_f80(std::uint64_t value);
Result<double> decode_mil_std_1750a_f32(std::uint64_t value);
Result<double> decode_mil_std_1750a_f48(std::uint64_t value);
Result<double> decode_dec_f32(std::uint64_t value);
Result<double> decode_dec_f64(std::uint64_t value);
Result<double> decode_ibm_f32(std::uint64_t value);
Result<double> decode_ibm_f64(std::uint64_t value);
Result<double> decode_ti_f32(std::uint64_t value);
Result<double> decode_ti_f40(std::uint64_t value);

}  // namespace bitframe

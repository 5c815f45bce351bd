// Float formats that the vocabulary names but that are not converted yet:
// IEEE 754-1985 (f32, f64, f80), MIL-STD-1750A (f32, f48), IBM hexadecimal
// (f32, f64), DEC (f32, f64) and TI (f32, f40). Every encoder refuses with
// NotImplementedError after its argument has been converted (the f32 forms
// take a single-precision value, the others a double).
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace bitframe {

Result<std::uint64_t> encode_ieee754_1985_f32(float value);
Result<std::uint64_t> encode_ieee754_1985_f64(double value);
Result<std::uint64_t> encode_ieee754_1985_f80(double value);
Result<std::uint64_t> encode_mil_std_1750a_f32(float value);
Result<std::uint64_t> encode_mil_std_1750a_f48(double value);
Result<std::uint64_t> encode_dec_f32(float value);
Result<std::uint64_t> encode_dec_f64(double value);
Result<std::uint64_t> encode_ibm_f32(float value);
Result<std::uint64_t> encode_ibm_f64(double value);
Result<std::uint64_t> encode_ti_f32(float value);
Result<std::uint64_t> encode_ti_f40(double value);

}  // namespace bitframe

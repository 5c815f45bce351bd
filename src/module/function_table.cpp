// One row per module function: its text signature, the native operation, how
// the result goes back to Python and the argument kind of each parameter.
// The docstring of each function is only its text signature, so that
// `inspect.signature` works and `__doc__` is None.
#include "module/function_table.hpp"

#include "decoder/bcd.hpp"
#include "decoder/ieee754.hpp"
#include "decoder/other_float.hpp"
#include "decoder/signed_integer.hpp"
#include "encoder/bcd.hpp"
#include "encoder/ieee754.hpp"
#include "encoder/other_float.hpp"
#include "encoder/signed_integer.hpp"
#include "module/binding.hpp"
#include "module/recipe.hpp"
#include "module/text_functions.hpp"

namespace bitframe::py {
namespace {

// The text functions go straight between str or bytes objects and the result
// (module/text_functions.hpp); in the rows below their names mean these, not
// the plain codecs of the same names.
using text::StrObject;
using text::decode_us_ascii, text::decode_iso_8859_1, text::decode_windows_1252;
using text::decode_utf8, text::decode_utf16, text::decode_utf16le, text::decode_utf16be;
using text::decode_utf32, text::decode_utf32le, text::decode_utf32be;
using text::encode_us_ascii, text::encode_iso_8859_1, text::encode_windows_1252;
using text::encode_utf8, text::encode_utf16, text::encode_utf16le, text::encode_utf16be;
using text::encode_utf32, text::encode_utf32le, text::encode_utf32be;

// X(name, parameters, result, argument kinds...)
#define BITFRAME_FUNCTIONS(X)                                                    \
    X(unpack_parameters, "(packet_bytes, offset_bits, recipe)", AsObject, Bytes, U64, Recipe) \
    X(pack_parameters, "(recipe)", AsObject, Recipe)                             \
    X(decode_ones_complement, "(value, bits)", AsI64, U64, U32)                  \
    X(decode_twos_complement, "(value, bits)", AsI64, U64, U32)                  \
    X(decode_sign_magnitude, "(value, bits)", AsI64, U64, U32)                   \
    X(decode_unpacked_bcd, "(value, bits, signed=False)", AsI64, U64, U32, Bool) \
    X(decode_packed_bcd, "(value, bits, signed=False)", AsI64, U64, U32, Bool)   \
    X(decode_ieee754_f16, "(value)", AsFloat, U64)                               \
    X(decode_ieee754_f32, "(value)", AsFloat, U64)                               \
    X(decode_ieee754_f64, "(value)", AsFloat, U64)                               \
    X(decode_ieee754_f128, "(value)", AsFloat, U128)                             \
    X(decode_ieee754_1985_f32, "(_value)", AsFloat, U64)                         \
    X(decode_ieee754_1985_f64, "(_value)", AsFloat, U64)                         \
    X(decode_ieee754_1985_f80, "(_value)", AsFloat, U64)                         \
    X(decode_mil_std_1750a_f32, "(_value)", AsFloat, U64)                        \
    X(decode_mil_std_1750a_f48, "(_value)", AsFloat, U64)                        \
    X(decode_dec_f32, "(_value)", AsFloat, U64)                                  \
    X(decode_dec_f64, "(_value)", AsFloat, U64)                                  \
    X(decode_ibm_f32, "(_value)", AsFloat, U64)                                  \
    X(decode_ibm_f64, "(_value)", AsFloat, U64)                                  \
    X(decode_ti_f32, "(_value)", AsFloat, U64)                                   \
    X(decode_ti_f40, "(_value)", AsFloat, U64)                                   \
    X(decode_us_ascii, "(bytes)", AsObject, Bytes)                               \
    X(decode_iso_8859_1, "(bytes)", AsObject, Bytes)                             \
    X(decode_windows_1252, "(bytes)", AsObject, Bytes)                           \
    X(decode_utf8, "(bytes)", AsObject, Bytes)                                   \
    X(decode_utf16, "(bytes)", AsObject, Bytes)                                  \
    X(decode_utf16le, "(bytes)", AsObject, Bytes)                                \
    X(decode_utf16be, "(bytes)", AsObject, Bytes)                                \
    X(decode_utf32, "(bytes)", AsObject, Bytes)                                  \
    X(decode_utf32le, "(bytes)", AsObject, Bytes)                                \
    X(decode_utf32be, "(bytes)", AsObject, Bytes)                                \
    X(encode_ones_complement, "(value, bits)", AsU64, I64, U32)                  \
    X(encode_twos_complement, "(value, bits)", AsU64, I64, U32)                  \
    X(encode_sign_magnitude, "(value, bits)", AsU64, I64, U32)                   \
    X(encode_unpacked_bcd, "(value, bits, signed=False)", AsU64, I64, U32, Bool) \
    X(encode_packed_bcd, "(value, bits, signed=False)", AsU64, I64, U32, Bool)   \
    X(encode_ieee754_f16, "(value)", AsU64, F32)                                 \
    X(encode_ieee754_f32, "(value)", AsU64, F32)                                 \
    X(encode_ieee754_f64, "(value)", AsU64, F64)                                 \
    X(encode_ieee754_f128, "(_value)", AsNothing, F64)                             \
    X(encode_ieee754_1985_f32, "(_value)", AsU64, F32)                           \
    X(encode_ieee754_1985_f64, "(_value)", AsU64, F64)                           \
    X(encode_ieee754_1985_f80, "(_value)", AsU64, F64)                           \
    X(encode_mil_std_1750a_f32, "(_value)", AsU64, F32)                          \
    X(encode_mil_std_1750a_f48, "(_value)", AsU64, F64)                          \
    X(encode_dec_f32, "(_value)", AsU64, F32)                                    \
    X(encode_dec_f64, "(_value)", AsU64, F64)                                    \
    X(encode_ibm_f32, "(_value)", AsU64, F32)                                    \
    X(encode_ibm_f64, "(_value)", AsU64, F64)                                    \
    X(encode_ti_f32, "(_value)", AsU64, F32)                                     \
    X(encode_ti_f40, "(_value)", AsU64, F64)                                     \
    X(encode_us_ascii, "(text)", AsObject, StrObject)                            \
    X(encode_iso_8859_1, "(text)", AsObject, StrObject)                          \
    X(encode_windows_1252, "(text)", AsObject, StrObject)                        \
    X(encode_utf8, "(text)", AsObject, StrObject)                                \
    X(encode_utf16, "(text)", AsObject, StrObject)                               \
    X(encode_utf16le, "(text)", AsObject, StrObject)                             \
    X(encode_utf16be, "(text)", AsObject, StrObject)                             \
    X(encode_utf32, "(text)", AsObject, StrObject)                               \
    X(encode_utf32le, "(text)", AsObject, StrObject)                             \
    X(encode_utf32be, "(text)", AsObject, StrObject)

#define BITFRAME_DOC(name, params) #name params "\n--\n\n"

#define BITFRAME_SIGNATURE(name, params, out, ...) \
    constexpr char doc_##name[] = BITFRAME_DOC(name, params); \
    constexpr Signature sig_##name{BITFRAME_DOC(name, params)};
BITFRAME_FUNCTIONS(BITFRAME_SIGNATURE)

// The f128 encoder's success value is never produced; it only refuses.
struct AsNothing {
    static PyObject* make(const u128&) { return Py_NewRef(Py_None); }
};

#define BITFRAME_ROW(name, params, out, ...)                                                          \
    {#name,                                                                                          \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind_function<sig_##name, &name, out, __VA_ARGS__>)), \
     METH_FASTCALL | METH_KEYWORDS, doc_##name},

PyMethodDef table[] = {BITFRAME_FUNCTIONS(BITFRAME_ROW)};

static_assert(sizeof table / sizeof table[0] == 62);

}  // namespace

std::span<PyMethodDef> function_table() noexcept { return table; }

}  // namespace bitframe::py

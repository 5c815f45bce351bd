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
#include "recipe/recipe.hpp"
#include "py/text_functions.hpp"

namespace bitframe::py {
namespace {

namespace codec = ::bitframe;
namespace engine = ::bitframe::py;
using text::StrObject;

// X(where, name, parameters, result, argument kinds...): `where` is the
// namespace of the native operation, which bears the Python name:
//   codec   the plain codecs (src/encoder, src/decoder), returning Result;
//   text    the text functions (text_functions.hpp), which go straight
//           between str or bytes objects and the result;
//   engine  the two recipe entry points.
// Rows whose only parameter is `_value` are the formats that refuse every
// call (IEEE 754-1985, MIL-STD-1750A, IBM, DEC and TI, and the binary128
// encoder): the argument is still converted, so a wrong type is reported as
// for any other function, but never used, and the name says so.
#define BITFRAME_FUNCTIONS(X)                                                           \
    X(engine, unpack_parameters, "(packet_bytes, offset_bits, recipe)", AsObject, Bytes, U64, Recipe) \
    X(engine, pack_parameters, "(recipe)", AsObject, Recipe)                            \
    X(codec, decode_ones_complement, "(value, bits)", AsI64, U64, U32)                  \
    X(codec, decode_twos_complement, "(value, bits)", AsI64, U64, U32)                  \
    X(codec, decode_sign_magnitude, "(value, bits)", AsI64, U64, U32)                   \
    X(codec, decode_unpacked_bcd, "(value, bits, signed=False)", AsI64, U64, U32, Bool) \
    X(codec, decode_packed_bcd, "(value, bits, signed=False)", AsI64, U64, U32, Bool)   \
    X(codec, decode_ieee754_f16, "(value)", AsFloat, U64)                               \
    X(codec, decode_ieee754_f32, "(value)", AsFloat, U64)                               \
    X(codec, decode_ieee754_f64, "(value)", AsFloat, U64)                               \
    X(codec, decode_ieee754_f128, "(value)", AsFloat, U128)                             \
    X(codec, decode_ieee754_1985_f32, "(_value)", AsFloat, U64)                         \
    X(codec, decode_ieee754_1985_f64, "(_value)", AsFloat, U64)                         \
    X(codec, decode_ieee754_1985_f80, "(_value)", AsFloat, U64)                         \
    X(codec, decode_mil_std_1750a_f32, "(_value)", AsFloat, U64)                        \
    X(codec, decode_mil_std_1750a_f48, "(_value)", AsFloat, U64)                        \
    X(codec, decode_dec_f32, "(_value)", AsFloat, U64)                                  \
    X(codec, decode_dec_f64, "(_value)", AsFloat, U64)                                  \
    X(codec, decode_ibm_f32, "(_value)", AsFloat, U64)                                  \
    X(codec, decode_ibm_f64, "(_value)", AsFloat, U64)                                  \
    X(codec, decode_ti_f32, "(_value)", AsFloat, U64)                                   \
    X(codec, decode_ti_f40, "(_value)", AsFloat, U64)                                   \
    X(text, decode_us_ascii, "(bytes)", AsObject, Bytes)                                \
    X(text, decode_iso_8859_1, "(bytes)", AsObject, Bytes)                              \
    X(text, decode_windows_1252, "(bytes)", AsObject, Bytes)                            \
    X(text, decode_utf8, "(bytes)", AsObject, Bytes)                                    \
    X(text, decode_utf16, "(bytes)", AsObject, Bytes)                                   \
    X(text, decode_utf16le, "(bytes)", AsObject, Bytes)                                 \
    X(text, decode_utf16be, "(bytes)", AsObject, Bytes)                                 \
    X(text, decode_utf32, "(bytes)", AsObject, Bytes)                                   \
    X(text, decode_utf32le, "(bytes)", AsObject, Bytes)                                 \
    X(text, decode_utf32be, "(bytes)", AsObject, Bytes)                                 \
    X(codec, encode_ones_complement, "(value, bits)", AsU64, I64, U32)                  \
    X(codec, encode_twos_complement, "(value, bits)", AsU64, I64, U32)                  \
    X(codec, encode_sign_magnitude, "(value, bits)", AsU64, I64, U32)                   \
    X(codec, encode_unpacked_bcd, "(value, bits, signed=False)", AsU64, I64, U32, Bool) \
    X(codec, encode_packed_bcd, "(value, bits, signed=False)", AsU64, I64, U32, Bool)   \
    X(codec, encode_ieee754_f16, "(value)", AsU64, F32)                                 \
    X(codec, encode_ieee754_f32, "(value)", AsU64, F32)                                 \
    X(codec, encode_ieee754_f64, "(value)", AsU64, F64)                                 \
    X(codec, encode_ieee754_f128, "(_value)", AsNothing, F64)                           \
    X(codec, encode_ieee754_1985_f32, "(_value)", AsU64, F32)                           \
    X(codec, encode_ieee754_1985_f64, "(_value)", AsU64, F64)                           \
    X(codec, encode_ieee754_1985_f80, "(_value)", AsU64, F64)                           \
    X(codec, encode_mil_std_1750a_f32, "(_value)", AsU64, F32)                          \
    X(codec, encode_mil_std_1750a_f48, "(_value)", AsU64, F64)                          \
    X(codec, encode_dec_f32, "(_value)", AsU64, F32)                                    \
    X(codec, encode_dec_f64, "(_value)", AsU64, F64)                                    \
    X(codec, encode_ibm_f32, "(_value)", AsU64, F32)                                    \
    X(codec, encode_ibm_f64, "(_value)", AsU64, F64)                                    \
    X(codec, encode_ti_f32, "(_value)", AsU64, F32)                                     \
    X(codec, encode_ti_f40, "(_value)", AsU64, F64)                                     \
    X(text, encode_us_ascii, "(text)", AsObject, StrObject)                             \
    X(text, encode_iso_8859_1, "(text)", AsObject, StrObject)                           \
    X(text, encode_windows_1252, "(text)", AsObject, StrObject)                         \
    X(text, encode_utf8, "(text)", AsObject, StrObject)                                 \
    X(text, encode_utf16, "(text)", AsObject, StrObject)                                \
    X(text, encode_utf16le, "(text)", AsObject, StrObject)                              \
    X(text, encode_utf16be, "(text)", AsObject, StrObject)                              \
    X(text, encode_utf32, "(text)", AsObject, StrObject)                                \
    X(text, encode_utf32le, "(text)", AsObject, StrObject)                              \
    X(text, encode_utf32be, "(text)", AsObject, StrObject)

#define BITFRAME_DOC(name, params) #name params "\n--\n\n"

#define BITFRAME_SIGNATURE(where, name, params, out, ...) \
    constexpr char doc_##name[] = BITFRAME_DOC(name, params); \
    constexpr Signature sig_##name{BITFRAME_DOC(name, params)};
BITFRAME_FUNCTIONS(BITFRAME_SIGNATURE)

// The f128 encoder's success value is never produced; it only refuses.
struct AsNothing {
    static PyObject* make(const u128&) { return Py_NewRef(Py_None); }
};

#define BITFRAME_ROW(where, name, params, out, ...)                                                   \
    {#name,                                                                                          \
     reinterpret_cast<PyCFunction>(                                                                  \
         reinterpret_cast<void (*)()>(&bind_function<sig_##name, &where::name, out, __VA_ARGS__>)),  \
     METH_FASTCALL | METH_KEYWORDS, doc_##name},

PyMethodDef table[] = {BITFRAME_FUNCTIONS(BITFRAME_ROW)};

// The module's surface is fixed: an encoding added to the recipes adds no row.
static_assert(sizeof table / sizeof table[0] == 62);

// Two private interpreter details are used, both for speed only, both
// declared by CPython 3.13's own headers:
//   - _PyDict_NewPresized (unpack_parameters.cpp): the result dict sized for
//     the recipe, so filling it never grows its table. Were a release to
//     drop it, PyDict_New does the same job a little slower.
//   - PyDictObject::ma_values (item_memo.cpp): whether a dict's values are
//     split from it (an object's __dict__), whose values can change without
//     the dict watcher hearing of it. Were it to go, the memo would remember
//     only dicts it can tell are combined by other means, or none at all:
//     its absence costs speed, never correctness.

}  // namespace

std::span<PyMethodDef> function_table() noexcept { return table; }

}  // namespace bitframe::py

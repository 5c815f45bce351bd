// Text between Python objects and bytes: the twenty module functions
// (decode_us_ascii ... encode_utf32be) and what the recipe engines call for
// text fields.
//
// The reference codecs of src/encoder and src/decoder define every result and
// every message. The functions here reach the same results faster by going
// straight between the str object and the bytes: through the interpreter's
// own strict codecs where those accept exactly the inputs that ours accept,
// and through hand-written loops over the str's own representation where the
// interpreter offers no such entry point. Whenever either refuses, or the
// input is unusual, the reference codec runs and says why.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "common/bits.hpp"
#include "common/result.hpp"
#include "common/vocabulary.hpp"

namespace bitframe::py {

// Decodes the bytes of a field into a new str, or returns nullptr with the
// codec's failure raised as its Python exception.
PyObject* decode_text(TextCodec codec, ByteView bytes);

// Encodes text (UTF-8 of scalar values) into the bytes of a field, or the
// codec's encoding error.
Result<std::string> encode_text(TextCodec codec, std::string_view text);

namespace text {

// The decoders: a new str, or nullptr with the exception raised.
PyObject* decode_us_ascii(ByteView bytes);
PyObject* decode_iso_8859_1(ByteView bytes);
PyObject* decode_windows_1252(ByteView bytes);
PyObject* decode_utf8(ByteView bytes);
PyObject* decode_utf16(ByteView bytes);
PyObject* decode_utf16le(ByteView bytes);
PyObject* decode_utf16be(ByteView bytes);
PyObject* decode_utf32(ByteView bytes);
PyObject* decode_utf32le(ByteView bytes);
PyObject* decode_utf32be(ByteView bytes);

// The encoders take the str object itself (see StrObject): a new bytes
// object, or nullptr with the exception raised. A str holding a lone
// surrogate raises the interpreter's UnicodeEncodeError from its strict UTF-8
// conversion, exactly as the text argument kind does, and before any error of
// the character set.
PyObject* encode_us_ascii(PyObject* text);
PyObject* encode_iso_8859_1(PyObject* text);
PyObject* encode_windows_1252(PyObject* text);
PyObject* encode_utf8(PyObject* text);
PyObject* encode_utf16(PyObject* text);
PyObject* encode_utf16le(PyObject* text);
PyObject* encode_utf16be(PyObject* text);
PyObject* encode_utf32(PyObject* text);
PyObject* encode_utf32le(PyObject* text);
PyObject* encode_utf32be(PyObject* text);

// Argument kind for the encoders: a str or str subclass, passed on as it is
// (borrowed); anything else is refused with the text kind's TypeError. The
// UTF-8 conversion, and so the surrogate check, is left to the encoder.
struct StrObject {
    using type = PyObject*;
    static bool convert(PyObject* obj, type& out);
};

}  // namespace text
}  // namespace bitframe::py

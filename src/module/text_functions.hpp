// Text fields for the recipe engines: the ten character encodings by name,
// between Python objects and the bytes of a field.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "common/bits.hpp"
#include "common/result.hpp"

namespace bitframe::py {

enum class TextCodec {
    utf8, utf16, utf16le, utf16be, utf32, utf32le, utf32be,
    us_ascii, iso_8859_1, windows_1252,
};

// Decodes the bytes of a field into a new str, or returns nullptr with the
// codec's failure raised as its Python exception.
PyObject* decode_text(TextCodec codec, ByteView bytes);

// Encodes text (UTF-8 of scalar values) into the bytes of a field, or the
// codec's encoding error.
Result<std::string> encode_text(TextCodec codec, std::string_view text);

}  // namespace bitframe::py

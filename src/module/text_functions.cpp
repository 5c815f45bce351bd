/*
 * Moves text between a field's bytes and Python by picking the decoder or encoder that matches a
 * TextCodec; no state is kept between calls. The two directions report failure differently.
 * Decoding passes through to_python, which raises the codec's error at once, while encoding hands
 * the Result back with no Python exception set, so its caller has to raise the error.
 */
#include "module/text_functions.hpp"

#include "decoder/single_byte.hpp"
#include "decoder/unicode.hpp"
#include "encoder/single_byte.hpp"
#include "encoder/unicode.hpp"
#include "module/binding.hpp"

namespace bitframe::py {

PyObject* decode_text(TextCodec codec, ByteView bytes) {
    switch (codec) {
        case TextCodec::utf8: return to_python<AsText>(decode_utf8(bytes));
        case TextCodec::utf16: return to_python<AsText>(decode_utf16(bytes));
        // The flag means little-endian: with true the bytes 41 00 read as "A", with false 00 41
        // does.
        case TextCodec::utf16le: return to_python<AsText>(decode_utf16_with_endianness(bytes, true));
        case TextCodec::utf16be: return to_python<AsText>(decode_utf16_with_endianness(bytes, false));
        case TextCodec::utf32: return to_python<AsText>(decode_utf32(bytes));
        case TextCodec::utf32le: return to_python<AsText>(decode_utf32_with_endianness(bytes, true));
        case TextCodec::utf32be: return to_python<AsText>(decode_utf32_with_endianness(bytes, false));
        case TextCodec::us_ascii: return to_python<AsText>(decode_us_ascii(bytes));
        case TextCodec::iso_8859_1: return to_python<AsText>(decode_iso_8859_1(bytes));
        case TextCodec::windows_1252: return to_python<AsText>(decode_windows_1252(bytes));
    }
    return nullptr;
}

Result<std::string> encode_text(TextCodec codec, std::string_view text) {
    switch (codec) {
        case TextCodec::utf8: return encode_utf8(text);
        case TextCodec::utf16: return encode_utf16(text);
        case TextCodec::utf16le: return encode_utf16le(text);
        case TextCodec::utf16be: return encode_utf16be(text);
        case TextCodec::utf32: return encode_utf32(text);
        case TextCodec::utf32le: return encode_utf32le(text);
        case TextCodec::utf32be: return encode_utf32be(text);
        case TextCodec::us_ascii: return encode_us_ascii(text);
        case TextCodec::iso_8859_1: return encode_iso_8859_1(text);
        case TextCodec::windows_1252: return encode_windows_1252(text);
    }
    // Every enumerator returns inside the switch, so a new one needs its own case to stay clear of
    // this empty result.
    return std::string();
}

}  // namespace bitframe::py

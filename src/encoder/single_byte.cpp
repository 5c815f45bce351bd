#include "encoder/single_byte.hpp"

#include <cstring>

#include "common/ascii.hpp"
#include "common/format.hpp"
#include "encoder/unicode.hpp"  // next_scalar_value

namespace bitframe {

namespace {

// "Character 'é' (U+00E9) is not valid <charset>": the character is written
// as itself, straight from the text's own bytes.
EncodingError not_in_charset(std::string_view text, std::size_t at, std::string_view charset) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const auto* const start = p;
    const char32_t c = next_scalar_value(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    const std::string_view character = text.substr(at, static_cast<std::size_t>(p - start));
    return value_error(concat("Character '", character, "' (U+", Hex{c, 4}, ") is not valid ", charset));
}

inline std::size_t written(const std::string& out, const unsigned char* o) noexcept {
    return static_cast<std::size_t>(o - reinterpret_cast<const unsigned char*>(out.data()));
}

// One byte per character for every character that `byte_of` maps (>= 0);
// the first one it refuses ends the walk. No character takes fewer than one
// UTF-8 byte, so the output is never longer than the text.
template <class ByteOf, class Refuse>
Result<std::string> encode_single_byte(std::string_view text, ByteOf byte_of, Refuse refuse) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = begin;
    const auto* const end = p + text.size();
    std::string out;
    out.resize(text.size());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    while (p < end) {
        const std::size_t run = ascii_prefix_length(p, static_cast<std::size_t>(end - p));
        std::memcpy(o, p, run);
        p += run;
        o += run;
        while (p < end && *p >= 0x80) {
            const auto* const at = p;
            const int b = byte_of(next_scalar_value(p, end));
            if (b < 0) return refuse(static_cast<std::size_t>(at - begin));
            *o++ = static_cast<unsigned char>(b);
        }
    }
    out.resize(written(out, o));
    return out;
}

}  // namespace

Result<std::string> encode_us_ascii(std::string_view text) {
    const std::size_t ascii = ascii_prefix_length(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (ascii != text.size()) return not_in_charset(text, ascii, "US-ASCII");
    return std::string(text);
}

Result<std::string> encode_iso_8859_1(std::string_view text) {
    return encode_single_byte(
        text, [](char32_t c) { return c <= 0xFF ? static_cast<int>(c) : -1; },
        [text](std::size_t at) -> Result<std::string> { return not_in_charset(text, at, "ISO-8859-1"); });
}

Result<std::string> encode_windows_1252(std::string_view text) {
    return encode_single_byte(text, windows_1252_byte, [](std::size_t) -> Result<std::string> {
        return value_error("Failed to encode to Windows-1252");
    });
}

}  // namespace bitframe

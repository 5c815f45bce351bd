/*
 * Turns bytes of three single-byte character sets into UTF-8 strings. US-ASCII is checked and
 * copied whole, while the other two size the output for the worst case, write through a raw
 * pointer and trim at the end. Their loops alternate between bulk copies of ASCII runs and
 * byte-by-byte expansion of the rest. The Windows-1252 decoder first looks for a byte order mark
 * and hands marked input to the Unicode decoders.
 */
#include "decoder/single_byte.hpp"

#include <cstring>

#include "common/ascii.hpp"
#include "common/format.hpp"
#include "common/windows_1252.hpp"
#include "decoder/unicode.hpp"

namespace bitframe {

namespace {

// Must run before the string is resized, as o points into its buffer.
inline std::size_t written(const std::string& out, const unsigned char* o) noexcept {
    return static_cast<std::size_t>(o - reinterpret_cast<const unsigned char*>(out.data()));
}

// Copies the ASCII run at the front of [p, end) to o; advances both.
inline void copy_ascii_run(const unsigned char*& p, const unsigned char* end, unsigned char*& o) noexcept {
    const std::size_t run = ascii_prefix_length(p, static_cast<std::size_t>(end - p));
    std::memcpy(o, p, run);
    p += run;
    o += run;
}

}  // namespace

Result<std::string> decode_us_ascii(ByteView bytes) {
    const std::size_t ascii = ascii_prefix_length(bytes.data(), bytes.size());
    // The prefix length is also the index of the first byte refused: for 41 C3 it is 1, and the
    // message shows C3.
    if (ascii != bytes.size())
        return value_error(concat("Invalid US-ASCII byte: 0x", Hex{bytes[ascii], 2}, " (must be <= 0x7F)"));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Bytes 80 to FF become two UTF-8 bytes each: 2n bytes are enough.
std::string decode_iso_8859_1(ByteView bytes) {
    const unsigned char* p = bytes.data();
    const unsigned char* const end = p + bytes.size();
    std::string out;
    out.resize(2 * bytes.size());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    while (p < end) {
        copy_ascii_run(p, end, o);
        // E9 becomes C3 A9. This loop takes at least one byte whenever the ASCII run was empty, so
        // the outer loop always advances.
        for (; p < end && *p >= 0x80; ++p) {
            *o++ = static_cast<unsigned char>(0xC0 | (*p >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (*p & 0x3F));
        }
    }
    out.resize(written(out, o));
    return out;
}

// Every character of the index lies below U+0800 or is a three-byte BMP
// character: 3n bytes are enough.
Result<std::string> decode_windows_1252(ByteView bytes) {
    constexpr std::string_view failed = "Failed to decode Windows-1252 bytes";
    const std::size_t n = bytes.size();
    // A mark overrides the single-byte reading and is dropped from the text; a failure inside the
    // Unicode decoder is replaced by this function's own message.
    if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        auto text = decode_utf8(bytes.subspan(3));
        if (!text) return value_error(failed);
        return text;
    }
    if (n >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        // The flag is true for FF FE, the little-endian mark.
        auto text = decode_utf16_with_endianness(bytes.subspan(2), bytes[0] == 0xFF);
        if (!text) return value_error(failed);
        return text;
    }
    const unsigned char* p = bytes.data();
    const unsigned char* const end = p + n;
    std::string out;
    out.resize(3 * n);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    while (p < end) {
        copy_ascii_run(p, end, o);
        for (; p < end && *p >= 0x80; ++p) {
            // Byte 80 is U+20AC, which takes the three-byte branch and becomes E2 82 AC.
            const unsigned c = windows_1252_character(*p);
            if (c < 0x800) {
                *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
                *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            } else {
                *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
                *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
        }
    }
    // Cuts off the unused tail; empty input gives an empty string.
    out.resize(written(out, o));
    return out;
}

}  // namespace bitframe

// US-ASCII, ISO-8859-1 and windows-1252, both directions, against the
// character tables written out here.
//
// Input: one selector byte, then the bytes to decode (or the text to encode).
// Checked:
//   - decoding gives one character per byte as the table says, or fails
//     exactly where the table says (US-ASCII: the first byte >= 0x80;
//     windows-1252: only after a byte order mark switched to UTF-8/UTF-16);
//   - encoding the decoded text gives the bytes back;
//   - the encoders on raw (possibly ill-formed) text stay in bounds, and on
//     well-formed text succeed exactly when every character has a byte.
#include <cstdint>
#include <optional>
#include <string>

#include "check.hpp"
#include "decoder/single_byte.hpp"
#include "decoder/unicode.hpp"
#include "encoder/single_byte.hpp"
#include "encoder/unicode.hpp"

using namespace bitframe;

namespace {

void put_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The WHATWG index windows-1252 for bytes 80 to 9F, written out independently.
constexpr std::uint16_t c1_row[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::uint32_t w1252(unsigned char b) { return b >= 0x80 && b < 0xA0 ? c1_row[b - 0x80] : b; }

bool starts_with(ByteView b, std::initializer_list<unsigned char> mark) {
    if (b.size() < mark.size()) return false;
    std::size_t i = 0;
    for (unsigned char m : mark)
        if (b[i++] != m) return false;
    return true;
}

// The scalar values of well-formed UTF-8.
std::u32string scalars(std::string_view t) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    const auto* end = p + t.size();
    while (p < end) out += next_scalar_value(p, end);
    return out;
}

void check_encoders(std::string_view t) {
    const auto ascii = encode_us_ascii(t);
    const auto latin = encode_iso_8859_1(t);
    const auto w = encode_windows_1252(t);
    if (!decode_utf8(fuzz::view(t))) return;  // ill-formed: only bounds matter
    const std::u32string cs = scalars(t);
    bool all_ascii = true, all_latin = true, all_w = true;
    std::string want_latin, want_w;
    for (char32_t c : cs) {
        all_ascii &= c < 0x80;
        all_latin &= c <= 0xFF;
        int byte = -1;
        for (unsigned b = 0; b < 256; ++b)
            if (w1252(static_cast<unsigned char>(b)) == c) byte = static_cast<int>(b);
        all_w &= byte >= 0;
        if (c <= 0xFF) want_latin += char(c);
        if (byte >= 0) want_w += char(byte);
    }
    FUZZ_CHECK(bool(ascii) == all_ascii);
    if (ascii) FUZZ_CHECK(*ascii == t);
    FUZZ_CHECK(bool(latin) == all_latin);
    if (latin) FUZZ_CHECK(*latin == want_latin);
    FUZZ_CHECK(bool(w) == all_w);
    if (w) FUZZ_CHECK(*w == want_w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    const ByteView b(data + 1, size - 1);
    switch (selector % 4) {
        case 0: {
            const auto got = decode_us_ascii(b);
            std::size_t first_bad = 0;
            while (first_bad < b.size() && b[first_bad] < 0x80) ++first_bad;
            FUZZ_CHECK(bool(got) == (first_bad == b.size()));
            if (got) {
                FUZZ_CHECK(*got == fuzz::text(b));
                FUZZ_CHECK(*encode_us_ascii(*got) == fuzz::text(b));
            }
            break;
        }
        case 1: {
            const std::string got = decode_iso_8859_1(b);
            std::string want;
            for (unsigned char c : b) put_utf8(want, c);
            FUZZ_CHECK(got == want);
            const auto back = encode_iso_8859_1(got);
            FUZZ_CHECK(back && *back == fuzz::text(b));
            break;
        }
        case 2: {
            const auto got = decode_windows_1252(b);
            if (starts_with(b, {0xEF, 0xBB, 0xBF})) {
                const auto u = decode_utf8(b.subspan(3));
                FUZZ_CHECK(bool(got) == bool(u));
                if (got) FUZZ_CHECK(*got == *u);
            } else if (starts_with(b, {0xFF, 0xFE}) || starts_with(b, {0xFE, 0xFF})) {
                const auto u = decode_utf16_with_endianness(b.subspan(2), b[0] == 0xFF);
                FUZZ_CHECK(bool(got) == bool(u));
                if (got) FUZZ_CHECK(*got == *u);
            } else {
                std::string want;
                for (unsigned char c : b) put_utf8(want, w1252(c));
                FUZZ_CHECK(got && *got == want);
                const auto back = encode_windows_1252(*got);
                FUZZ_CHECK(back && *back == fuzz::text(b));
            }
            break;
        }
        case 3: check_encoders(fuzz::text(b)); break;
    }
    return 0;
}

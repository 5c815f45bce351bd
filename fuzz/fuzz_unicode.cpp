// UTF-8, UTF-16 and UTF-32: every decoder against a plain code-point-at-a-time
// reference, and the encoders back again.
//
// Input: one selector byte, then the bytes to decode. Checked:
//   - each decoder succeeds exactly when the reference does, with the same text;
//   - what a decoder returns is well-formed UTF-8;
//   - encoding that text with the matching encoder gives the input back
//     (after the mark, for the plain forms);
//   - the encoders, given the raw input as (possibly ill-formed) text, stay
//     inside their buffers, which the sanitizers check.
#include <cstdint>
#include <optional>
#include <string>

#include "check.hpp"
#include "decoder/unicode.hpp"
#include "encoder/unicode.hpp"

using namespace bitframe;

namespace {

void put_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// UTF-8 by the definition: decode each sequence, then refuse overlongs,
// surrogates and values past U+10FFFF.
std::optional<std::string> ref_utf8(ByteView b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const unsigned lead = b[i];
        unsigned len = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                                                : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
        if (len == 0 || i + len > b.size()) return std::nullopt;
        std::uint32_t c = len == 1 ? lead : lead & (0x7F >> len);
        for (unsigned k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b[i + k] & 0x3F);
        }
        const std::uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        i += len;
    }
    return std::string(fuzz::text(b));
}

std::optional<std::string> ref_utf16(ByteView b, bool little) {
    if (b.size() % 2) return std::nullopt;
    std::string out;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return little ? b[2 * i] | (b[2 * i + 1] << 8) : (b[2 * i] << 8) | b[2 * i + 1];
    };
    const std::size_t n = b.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= n) return std::nullopt;
            const std::uint32_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> ref_utf32(ByteView b, bool little) {
    if (b.size() % 4) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t c = little ? b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (std::uint32_t(b[i + 3]) << 24)
                                       : (std::uint32_t(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        put_utf8(out, c);
    }
    return out;
}

void check_same(const Result<std::string>& got, const std::optional<std::string>& want) {
    FUZZ_CHECK(bool(got) == want.has_value());
    if (!got) {
        FUZZ_CHECK(!got.error().message().empty());
        return;
    }
    FUZZ_CHECK(*got == *want);
    FUZZ_CHECK(ref_utf8(fuzz::view(*got)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    const ByteView b(data + 1, size - 1);
    switch (selector % 8) {
        case 0: {
            const auto got = decode_utf8(b);
            check_same(got, ref_utf8(b));
            if (got) FUZZ_CHECK(encode_utf8(*got) == fuzz::text(b));
            break;
        }
        case 1:
        case 2: {
            const bool little = selector % 8 == 1;
            const auto got = decode_utf16_with_endianness(b, little);
            check_same(got, ref_utf16(b, little));
            if (got) FUZZ_CHECK((little ? encode_utf16le(*got) : encode_utf16be(*got)) == fuzz::text(b));
            break;
        }
        case 3:
        case 4: {
            const bool little = selector % 8 == 3;
            const auto got = decode_utf32_with_endianness(b, little);
            check_same(got, ref_utf32(b, little));
            if (got) FUZZ_CHECK((little ? encode_utf32le(*got) : encode_utf32be(*got)) == fuzz::text(b));
            break;
        }
        case 5: {
            // At least one unit; FE FF or FF FE at the start is a mark, else big-endian.
            const auto got = decode_utf16(b);
            std::optional<std::string> want;
            if (b.size() >= 2 && b.size() % 2 == 0) {
                const bool be = b[0] == 0xFE && b[1] == 0xFF, le = b[0] == 0xFF && b[1] == 0xFE;
                want = ref_utf16(be || le ? b.subspan(2) : b, le);
            }
            check_same(got, want);
            if (got && b[0] == 0xFE && b[1] == 0xFF) FUZZ_CHECK(encode_utf16(*got) == fuzz::text(b));
            break;
        }
        case 6: {
            const auto got = decode_utf32(b);
            std::optional<std::string> want;
            if (b.size() >= 4 && b.size() % 4 == 0) {
                const bool le = b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0;
                const bool be = b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF;
                want = ref_utf32(be || le ? b.subspan(4) : b, le);
            }
            check_same(got, want);
            if (got && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF)
                FUZZ_CHECK(encode_utf32(*got) == fuzz::text(b));
            break;
        }
        case 7: {
            // The encoders on raw bytes: well-formed text round-trips through
            // every form; ill-formed text must still be read in bounds.
            const std::string_view t = fuzz::text(b);
            const std::string forms[] = {encode_utf16(t), encode_utf16le(t), encode_utf16be(t),
                                         encode_utf32(t), encode_utf32le(t), encode_utf32be(t)};
            if (!ref_utf8(b)) break;
            const auto u16 = decode_utf16(fuzz::view(forms[0]));
            const auto u16le = decode_utf16_with_endianness(fuzz::view(forms[1]), true);
            const auto u16be = decode_utf16_with_endianness(fuzz::view(forms[2]), false);
            const auto u32 = decode_utf32(fuzz::view(forms[3]));
            const auto u32le = decode_utf32_with_endianness(fuzz::view(forms[4]), true);
            const auto u32be = decode_utf32_with_endianness(fuzz::view(forms[5]), false);
            for (const auto* r : {&u16, &u16le, &u16be, &u32, &u32le, &u32be}) FUZZ_CHECK(*r && **r == t);
            break;
        }
    }
    return 0;
}

#include "decoder/unicode.hpp"

#include "common/ascii.hpp"
#include "common/format.hpp"

namespace bitframe {

namespace {

// ---------------------------------------------------------------------------
// UTF-8 validation
//
//   lead byte      length  second byte   third, fourth
//   00..7F         1       -             -
//   C2..DF         2       80..BF        -
//   E0             3       A0..BF        80..BF          (no overlongs)
//   E1..EC, EE..EF 3       80..BF        80..BF
//   ED             3       80..9F        80..BF          (no surrogates)
//   F0             4       90..BF        80..BF, 80..BF  (no overlongs)
//   F1..F3         4       80..BF        80..BF, 80..BF
//   F4             4       80..8F        80..BF, 80..BF  (nothing above U+10FFFF)
//   80..C1, F5..FF are never lead bytes.

struct Utf8Fault {
    std::size_t index = 0;  // where the sequence that went wrong starts
    unsigned length = 0;    // its maximal subpart; 0 when the input ended inside it
};

// The allowed range of a second byte, and the sequence length, by lead byte.
struct LeadRule {
    unsigned char length;  // 0: not a lead byte
    unsigned char low;
    unsigned char high;
};

constexpr LeadRule lead_rule(unsigned b) noexcept {
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {0, 0, 0};
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// True when all n bytes are well-formed; otherwise false with the fault.
bool validate_utf8(const unsigned char* p, std::size_t n, Utf8Fault& fault) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i += ascii_prefix_length(p + i, n - i);
            continue;
        }
        const LeadRule rule = lead_rule(p[i]);
        fault.index = i;
        fault.length = 1;
        if (rule.length == 0) return false;
        // Second byte: its own range. Later bytes: any continuation byte.
        for (unsigned k = 1; k < rule.length; ++k) {
            if (i + k >= n) {
                fault.length = 0;
                return false;
            }
            const unsigned char b = p[i + k];
            const bool ok = k == 1 ? (b >= rule.low && b <= rule.high) : is_continuation(b);
            if (!ok) {
                fault.length = k;
                return false;
            }
        }
        i += rule.length;
    }
    return true;
}

EncodingError utf8_error(const Utf8Fault& fault) {
    if (fault.length == 0)
        return value_error(concat("Invalid UTF-8 bytes: incomplete utf-8 byte sequence from index ", fault.index));
    return value_error(
        concat("Invalid UTF-8 bytes: invalid utf-8 sequence of ", fault.length, " bytes from index ", fault.index));
}

// ---------------------------------------------------------------------------
// Writing scalar values as UTF-8

inline unsigned char* put_utf8(unsigned char* o, std::uint32_t c) noexcept {
    if (c < 0x80) {
        *o++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        *o++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *o++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return o;
}

inline std::size_t written(const std::string& out, const unsigned char* o) noexcept {
    return static_cast<std::size_t>(o - reinterpret_cast<const unsigned char*>(out.data()));
}

// ---------------------------------------------------------------------------
// UTF-16 and UTF-32 with a known byte order

constexpr std::string_view lone_surrogate = "Invalid UTF-16 sequence: invalid utf-16: lone surrogate found";

// Four units at a time while they are all ASCII: in a little-endian load of
// eight bytes, the bytes that must be zero or below 0x80 sit under this mask.
template <bool Little>
constexpr std::uint64_t utf16_non_ascii_mask =
    std::endian::native == std::endian::little
        ? (Little ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL)
        : (Little ? 0x80FF80FF80FF80FFULL : 0xFF80FF80FF80FF80ULL);

// A BMP unit takes at most 3 UTF-8 bytes, a surrogate pair 4 for its two
// units: 3 bytes per unit is enough.
template <bool Little>
Result<std::string> utf16_to_utf8(ByteView bytes) {
    if (bytes.size() % 2 != 0) return value_error("UTF-16 requires an even number of bytes");
    const unsigned char* p = bytes.data();
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.resize(3 * units);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0;
    while (i < units) {
        if (i + 4 <= units) {
            std::uint64_t w;
            std::memcpy(&w, p + 2 * i, 8);
            if ((w & utf16_non_ascii_mask<Little>) == 0) {
                for (int k = 0; k < 4; ++k) o[k] = p[2 * i + 2 * k + (Little ? 0 : 1)];
                o += 4;
                i += 4;
                continue;
            }
        }
        const std::uint32_t u = load16<Little>(p + 2 * i);
        if ((u & 0xF800) != 0xD800) {
            o = put_utf8(o, u);
            ++i;
            continue;
        }
        // A high surrogate followed by a low one; anything else is lone.
        if (u > 0xDBFF || i + 1 >= units) return value_error(lone_surrogate);
        const std::uint32_t low = load16<Little>(p + 2 * i + 2);
        if ((low & 0xFC00) != 0xDC00) return value_error(lone_surrogate);
        o = put_utf8(o, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
    }
    out.resize(written(out, o));
    return out;
}

// A scalar value takes at most 4 UTF-8 bytes: the output is never longer
// than the input.
template <bool Little>
Result<std::string> utf32_to_utf8(ByteView bytes) {
    if (bytes.size() % 4 != 0) return value_error("UTF-32 requires a multiple of 4 bytes");
    const unsigned char* p = bytes.data();
    const std::size_t units = bytes.size() / 4;
    std::string out;
    out.resize(bytes.size());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t c = load32<Little>(p + 4 * i);
        if (c < 0x80) {
            *o++ = static_cast<unsigned char>(c);
            continue;
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return value_error(concat("Invalid UTF-32 codepoint: 0x", Hex{c, 8}));
        o = put_utf8(o, c);
    }
    out.resize(written(out, o));
    return out;
}

}  // namespace

Result<std::string> decode_utf8(ByteView bytes) {
    Utf8Fault fault;
    if (!validate_utf8(bytes.data(), bytes.size(), fault)) return utf8_error(fault);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::string> decode_utf16_with_endianness(ByteView bytes, bool little_endian) {
    return little_endian ? utf16_to_utf8<true>(bytes) : utf16_to_utf8<false>(bytes);
}

Result<std::string> decode_utf16(ByteView bytes) {
    if (bytes.size() < 2 || bytes.size() % 2 != 0)
        return value_error("UTF-16 requires an even number of bytes with at least 2 bytes");
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) return utf16_to_utf8<false>(bytes.subspan(2));
    if (bytes[0] == 0xFF && bytes[1] == 0xFE) return utf16_to_utf8<true>(bytes.subspan(2));
    return utf16_to_utf8<false>(bytes);
}

Result<std::string> decode_utf32_with_endianness(ByteView bytes, bool little_endian) {
    return little_endian ? utf32_to_utf8<true>(bytes) : utf32_to_utf8<false>(bytes);
}

Result<std::string> decode_utf32(ByteView bytes) {
    if (bytes.size() < 4 || bytes.size() % 4 != 0)
        return value_error("UTF-32 requires a multiple of 4 bytes with at least 4 bytes");
    const bool le_mark = bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0;
    if (le_mark) return utf32_to_utf8<true>(bytes.subspan(4));
    const bool be_mark = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF;
    return utf32_to_utf8<false>(be_mark ? bytes.subspan(4) : bytes);
}

}  // namespace bitframe

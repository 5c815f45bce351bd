#include "py/text_functions.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.hpp"
#include "common/windows_1252.hpp"
#include "decoder/single_byte.hpp"
#include "decoder/unicode.hpp"
#include "encoder/single_byte.hpp"
#include "encoder/unicode.hpp"
#include "py/conversions.hpp"
#include "py/pyref.hpp"

namespace bitframe::py {

namespace text {
namespace {

const char* chars(ByteView b) noexcept { return reinterpret_cast<const char*>(b.data()); }
Py_ssize_t size(ByteView b) noexcept { return static_cast<Py_ssize_t>(b.size()); }

// ---------------------------------------------------------------------------
// Units in either byte order

constexpr bool host_little = std::endian::native == std::endian::little;

inline bool is_surrogate(std::uint32_t c) noexcept { return c - 0xD800u < 0x800u; }

// Vectors of the GCC and Clang vector extension: element-wise arithmetic on
// 16 bytes, compiled to SSE2 here and to NEON on ARM. Byte swaps written on
// them stay in vector registers; written on scalars, the compiler turns them
// into one bswap instruction per unit and gives up vectorising the loop.
template <class T, std::size_t Lanes>
struct VectorOf {
    typedef T type __attribute__((vector_size(sizeof(T) * Lanes)));
};
template <class T, std::size_t Lanes>
using Vector = typename VectorOf<T, Lanes>::type;

template <class V>
inline V load_vector(const void* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Units of a vector between the stated byte order and the host's.
template <bool Little, class V>
inline V order_units(V v) noexcept {
    if constexpr (Little == host_little) {
        return v;
    } else if constexpr (sizeof(v[0]) == 2) {
        return (v << 8) | (v >> 8);
    } else {
        using Halves = Vector<std::uint16_t, sizeof v / 2>;
        const Halves h = (Halves)((v << 16) | (v >> 16));
        return (V)((h << 8) | (h >> 8));
    }
}

template <class V>
inline std::uint32_t or_lanes(V v) noexcept {
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < sizeof v / sizeof v[0]; ++k) r |= static_cast<std::uint32_t>(v[k]);
    return r;
}

// ---------------------------------------------------------------------------
// Decoding
//
// For UTF-8, US-ASCII and ISO-8859-1 the interpreter's strict decoders
// accept exactly the byte strings that ours accept and give the same text;
// only their errors differ. So the interpreter decodes, and when it refuses,
// the reference decoder runs on the same bytes to produce our message.
// UTF-16 and UTF-32 are decoded here (see below); marks are always handled
// here, never by the interpreter.

// After the interpreter's decoder returned nullptr: true when that was a
// refusal of the bytes, now cleared; false for any other failure (memory),
// which stands.
bool refused_as_text() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return false;
    PyErr_Clear();
    return true;
}

// The reference decoder's result, normally its error.
PyObject* from_reference(Result<std::string>&& r) { return to_python<AsText>(r); }

// Hand-written UTF-16 and UTF-32 decoders. The interpreter's decode a byte
// order other than the host's one unit at a time, into a string that grows
// as wider characters turn up. These find the widest character first, with
// a vector pass that mostly just ORs the units together, then fill a str of
// exactly the right kind and length; surrogates are looked for only where
// the units reach U+D800. nullptr with nothing raised: the bytes are
// refused, and the reference decoder says why.

#if defined(__SSE2__)
// The narrowing copies below, sixteen bytes of characters at a time with
// SSE2's saturating packs, which are exact because every unit is known to
// fit the character. Returns how many units were copied.
template <bool Little, class Unit, class Char>
std::size_t narrow_units_sse2(const unsigned char* p, std::size_t n, Char* out) noexcept {
    static_assert(host_little);
    const auto load = [p](std::size_t unit) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + unit * sizeof(Unit)));
    };
    std::size_t i = 0;
    if constexpr (sizeof(Unit) == 2 && sizeof(Char) == 1) {
        for (; i + 16 <= n; i += 16) {
            __m128i a = load(i), b = load(i + 8);
            if constexpr (!Little) a = _mm_srli_epi16(a, 8), b = _mm_srli_epi16(b, 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
        }
    } else if constexpr (sizeof(Unit) == 4 && sizeof(Char) == 1) {
        for (; i + 16 <= n; i += 16) {
            __m128i a = load(i), b = load(i + 4), c = load(i + 8), d = load(i + 12);
            if constexpr (!Little) {
                a = _mm_srli_epi32(a, 24), b = _mm_srli_epi32(b, 24);
                c = _mm_srli_epi32(c, 24), d = _mm_srli_epi32(d, 24);
            }
            const __m128i r = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
        }
    } else if constexpr (sizeof(Unit) == 4 && sizeof(Char) == 2) {
        // The signed pack holds -0x8000..0x7FFF: shift the range there and back.
        const __m128i bias32 = _mm_set1_epi32(0x8000), bias16 = _mm_set1_epi16(-0x8000);
        const auto value = [](__m128i x) {
            if constexpr (Little) return x;
            return _mm_or_si128(_mm_srli_epi32(x, 24), _mm_and_si128(_mm_srli_epi32(x, 8), _mm_set1_epi32(0xFF00)));
        };
        for (; i + 8 <= n; i += 8) {
            const __m128i a = _mm_sub_epi32(value(load(i)), bias32), b = _mm_sub_epi32(value(load(i + 4)), bias32);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(_mm_packs_epi32(a, b), bias16));
        }
    }
    return i;
}
#endif

// Copies n units at p, in the stated byte order, into a str's characters,
// each known to fit. Narrowing is spelled so that no unit is byte-swapped
// whole: a big-endian unit below 0x100 is its last byte, one below 0x10000
// its last two bytes swapped. The compiler vectorises each loop.
template <bool Little, class Unit, class Char>
void narrow_units(const unsigned char* p, std::size_t n, Char* out) noexcept {
    constexpr bool native = Little == host_little;
    constexpr unsigned unit_bits = 8 * sizeof(Unit);
    if constexpr (native && sizeof(Unit) == sizeof(Char)) {
        std::memcpy(out, p, n * sizeof(Unit));
    } else if constexpr (sizeof(Unit) == sizeof(Char)) {
        using V = Vector<Unit, 16 / sizeof(Unit)>;
        constexpr std::size_t lanes = 16 / sizeof(Unit);
        std::size_t i = 0;
        for (; i + lanes <= n; i += lanes) {
            const V v = order_units<Little>(load_vector<V>(p + i * sizeof(Unit)));
            std::memcpy(out + i, &v, sizeof v);
        }
        for (; i < n; ++i) out[i] = static_cast<Char>(sizeof(Unit) == 2 ? load16<Little>(p + 2 * i) : load32<Little>(p + 4 * i));
    } else {
        std::size_t i = 0;
#if defined(__SSE2__)
        i = narrow_units_sse2<Little, Unit>(p, n, out);
#endif
        for (; i < n; ++i) {
            Unit u;
            std::memcpy(&u, p + i * sizeof(Unit), sizeof u);
            if constexpr (native) {
                out[i] = static_cast<Char>(u);
            } else if constexpr (sizeof(Char) == 1) {
                out[i] = static_cast<Char>(u >> (unit_bits - 8));
            } else {
                const auto low16 = static_cast<std::uint16_t>(u >> (unit_bits - 16));
                out[i] = static_cast<Char>(static_cast<std::uint16_t>((low16 << 8) | (low16 >> 8)));
            }
        }
    }
}

// A new str of the given length whose widest character is at most `widest`,
// filled from the units at p.
template <bool Little, class Unit>
PyObject* str_from_units(const unsigned char* p, std::size_t n, Py_UCS4 widest) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), widest);
    if (s == nullptr) return nullptr;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: narrow_units<Little, Unit>(p, n, PyUnicode_1BYTE_DATA(s)); break;
        case PyUnicode_2BYTE_KIND: narrow_units<Little, Unit>(p, n, PyUnicode_2BYTE_DATA(s)); break;
        default: narrow_units<Little, Unit>(p, n, PyUnicode_4BYTE_DATA(s)); break;
    }
    return s;
}

// The narrowest str kind for characters whose OR is `any`: the OR is below
// 0x80, 0x100 or 0x10000 exactly when every character is.
constexpr Py_UCS4 widest_for(std::uint32_t any) noexcept {
    return any < 0x80 ? 0x7F : any < 0x100 ? 0xFF : any < 0x10000 ? 0xFFFF : 0x10FFFF;
}

// The units are checked a block at a time: the OR of a block's raw units
// is its characters' OR with the bytes swapped, so one swap per block tells
// whether any character reaches U+D800. Only such blocks need the check of
// every unit; text below U+D800 (all but emoji, a few scripts and private
// use) is read once, at the speed of memory.
constexpr std::size_t scan_block = 64;

// Text whose first block already holds a character above U+00FF is most
// likely UCS-2 throughout: fill a UCS-2 str in the same pass that checks the
// units. nullptr with nothing raised: a surrogate turned up, and the general
// path starts over.
template <bool Little>
PyObject* ucs2_str_from_utf16(const unsigned char* p, std::size_t units) {
    using V = Vector<std::uint16_t, 8>;
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(units), 0xFFFF);
    if (s == nullptr) return nullptr;
    Py_UCS2* out = PyUnicode_2BYTE_DATA(s);
    V surrogates8{};
    std::size_t i = 0;
    for (; i + 8 <= units; i += 8) {
        const V v = order_units<Little>(load_vector<V>(p + 2 * i));
        surrogates8 |= (V)((v & 0xF800) == 0xD800);
        std::memcpy(out + i, &v, sizeof v);
    }
    unsigned surrogates = or_lanes(surrogates8);
    for (; i < units; ++i) {
        const std::uint32_t u = load16<Little>(p + 2 * i);
        surrogates |= (u & 0xF800) == 0xD800;
        out[i] = static_cast<Py_UCS2>(u);
    }
    if (surrogates) return Py_DECREF(s), nullptr;
    return s;
}

// Units with surrogates: if they are well-formed, a pair makes a character
// above U+FFFF, so the str is UCS-4. It is made with room for one character
// per unit, filled in one pass that checks the pairs, then cut to length.
// nullptr with nothing raised: a lone surrogate.
template <bool Little>
PyObject* ucs4_str_from_utf16(const unsigned char* p, std::size_t units) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(units), 0x10FFFF);
    if (s == nullptr) return nullptr;
    Py_UCS4* const begin = PyUnicode_4BYTE_DATA(s);
    Py_UCS4* out = begin;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = load16<Little>(p + 2 * i);
        if ((u & 0xF800) != 0xD800) {
            *out++ = u;
            continue;
        }
        // A high surrogate followed by a low one; anything else is lone.
        const std::uint32_t low = i + 1 < units ? load16<Little>(p + 2 * i + 2) : 0;
        if (u > 0xDBFF || (low & 0xFC00) != 0xDC00) return Py_DECREF(s), nullptr;
        *out++ = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
    }
    const auto length = static_cast<Py_ssize_t>(out - begin);
    if (length != static_cast<Py_ssize_t>(units) && PyUnicode_Resize(&s, length) < 0) return nullptr;
    return s;
}

template <bool Little>
PyObject* str_from_utf16(const unsigned char* p, std::size_t units) {
    {
        // The first block decides whether to guess the str's kind: text that
        // starts with surrogates or with characters above U+00FF usually
        // goes on the same way, and is then read only once.
        std::uint32_t first = 0;
        unsigned first_surrogates = 0;
        const std::size_t head = std::min(units, scan_block);
        for (std::size_t i = 0; i < head; ++i) {
            const std::uint32_t u = load16<Little>(p + 2 * i);
            first |= u;
            first_surrogates |= (u & 0xF800) == 0xD800;
        }
        if (first_surrogates) return ucs4_str_from_utf16<Little>(p, units);
        if (first >= 0x100) {
            if (PyObject* s = ucs2_str_from_utf16<Little>(p, units)) return s;
            if (PyErr_Occurred()) return nullptr;
        }
    }
    using V = Vector<std::uint16_t, 8>;
    V raw_any{}, surrogates8{};
    std::size_t i = 0;
    for (; i + scan_block <= units; i += scan_block) {
        V raw{};
        for (std::size_t k = 0; k < scan_block; k += 8) raw |= load_vector<V>(p + 2 * (i + k));
        raw_any |= raw;
        if (or_lanes(order_units<Little>(raw)) < 0xD800) continue;
        for (std::size_t k = 0; k < scan_block; k += 8) {
            const V v = order_units<Little>(load_vector<V>(p + 2 * (i + k)));
            surrogates8 |= (V)((v & 0xF800) == 0xD800);
        }
    }
    std::uint32_t any = or_lanes(order_units<Little>(raw_any));
    unsigned surrogates = or_lanes(surrogates8);
    for (; i < units; ++i) {
        const std::uint32_t u = load16<Little>(p + 2 * i);
        any |= u;
        surrogates |= (u & 0xF800) == 0xD800;
    }
    if (!surrogates) return str_from_units<Little, std::uint16_t>(p, units, widest_for(any));
    return ucs4_str_from_utf16<Little>(p, units);
}

// Copies n UTF-32 units below U+10000 into UCS-2 and tells whether any was
// a surrogate.
template <bool Little>
bool ucs2_from_utf32_checked(const unsigned char* p, std::size_t n, Py_UCS2* out) noexcept {
    std::size_t i = 0;
    unsigned bad = 0;
#if defined(__SSE2__)
    {
        // As in narrow_units_sse2, with the check on the way.
        const __m128i bias32 = _mm_set1_epi32(0x8000), bias16 = _mm_set1_epi16(-0x8000);
        const __m128i below = _mm_set1_epi32(0xD7FF), above = _mm_set1_epi32(0xE000);
        __m128i found = _mm_setzero_si128();
        const auto value = [p](std::size_t unit) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * unit));
            if constexpr (Little) return x;
            return _mm_or_si128(_mm_srli_epi32(x, 24), _mm_and_si128(_mm_srli_epi32(x, 8), _mm_set1_epi32(0xFF00)));
        };
        const auto surrogate = [&](__m128i x) {
            return _mm_and_si128(_mm_cmpgt_epi32(x, below), _mm_cmplt_epi32(x, above));
        };
        for (; i + 8 <= n; i += 8) {
            const __m128i a = value(i), b = value(i + 4);
            found = _mm_or_si128(found, _mm_or_si128(surrogate(a), surrogate(b)));
            const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(a, bias32), _mm_sub_epi32(b, bias32));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(packed, bias16));
        }
        bad = _mm_movemask_epi8(found) != 0;
    }
#endif
    for (; i < n; ++i) {
        const std::uint32_t c = load32<Little>(p + 4 * i);
        bad |= is_surrogate(c);
        out[i] = static_cast<Py_UCS2>(c);
    }
    return bad != 0;
}

template <bool Little>
PyObject* str_from_utf32(const unsigned char* p, std::size_t units) {
    using V = Vector<std::uint32_t, 4>;
    V raw_any{};
    std::size_t i = 0;
    for (; i + 4 <= units; i += 4) raw_any |= load_vector<V>(p + 4 * i);
    std::uint32_t any = or_lanes(order_units<Little>(raw_any));
    for (; i < units; ++i) any |= load32<Little>(p + 4 * i);
    if (any >= 0x10000) {
        // A UCS-4 str: checked while it is filled, in one pass.
        if (any > 0x1FFFFF) return nullptr;
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(units), 0x10FFFF);
        if (s == nullptr) return nullptr;
        Py_UCS4* out = PyUnicode_4BYTE_DATA(s);
        V bad4{};
        for (i = 0; i + 4 <= units; i += 4) {
            const V v = order_units<Little>(load_vector<V>(p + 4 * i));
            bad4 |= (V)((v - 0xD800) < 0x800) | (V)(v > 0x10FFFF);
            std::memcpy(out + i, &v, sizeof v);
        }
        unsigned bad = or_lanes(bad4);
        for (; i < units; ++i) {
            const std::uint32_t c = load32<Little>(p + 4 * i);
            bad |= is_surrogate(c) | (c > 0x10FFFF);
            out[i] = c;
        }
        if (bad) return Py_DECREF(s), nullptr;
        return s;
    }
    if (any >= 0xD800) {
        // A UCS-2 str, but possibly with surrogates: checked while filled.
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(units), 0xFFFF);
        if (s == nullptr) return nullptr;
        if (ucs2_from_utf32_checked<Little>(p, units, PyUnicode_2BYTE_DATA(s))) return Py_DECREF(s), nullptr;
        return s;
    }
    return str_from_units<Little, std::uint32_t>(p, units, widest_for(any));
}

// The bytes in a stated order, after any mark; nullptr with nothing raised
// when refused (an odd byte count included).
PyObject* utf16_in_order(ByteView b, bool little) {
    if (b.size() % 2 != 0) return nullptr;
    return little ? str_from_utf16<true>(b.data(), b.size() / 2) : str_from_utf16<false>(b.data(), b.size() / 2);
}
PyObject* utf32_in_order(ByteView b, bool little) {
    if (b.size() % 4 != 0) return nullptr;
    return little ? str_from_utf32<true>(b.data(), b.size() / 4) : str_from_utf32<false>(b.data(), b.size() / 4);
}

// The fast result, or else (refused, nothing raised) the reference decoder's.
template <class Reference>
PyObject* or_reference(PyObject* fast, Reference reference) {
    if (fast != nullptr || PyErr_Occurred()) return fast;
    return from_reference(reference());
}

PyObject* utf16_with_endianness(ByteView b, bool little) {
    return or_reference(utf16_in_order(b, little), [&] { return bitframe::decode_utf16_with_endianness(b, little); });
}

PyObject* utf32_with_endianness(ByteView b, bool little) {
    return or_reference(utf32_in_order(b, little), [&] { return bitframe::decode_utf32_with_endianness(b, little); });
}

// The windows-1252 index as UCS-2, byte by byte.
constexpr auto windows_1252_ucs2 = [] {
    std::array<Py_UCS2, 256> table{};
    for (unsigned b = 0; b < 256; ++b) table[b] = windows_1252_character(static_cast<unsigned char>(b));
    return table;
}();

// Hand-written: the interpreter has no windows-1252 decoder that follows the
// index (its cp1252 leaves 81 8D 8F 90 9D undefined), and its charmap
// decoder looks up every byte through a mapping object. Here, bytes whose
// character has the byte's own value (all but 27 of 80..9F) go through the
// Latin-1 decoder; otherwise the table fills a UCS-2 string. Cannot fail.
PyObject* windows_1252_proper(ByteView b) {
    const std::size_t n = b.size();
    const unsigned char* p = b.data();
    std::size_t i = ascii_prefix_length(p, n);
    while (i < n && windows_1252_ucs2[p[i]] <= 0xFF) ++i;
    if (i == n) return PyUnicode_DecodeLatin1(chars(b), size(b), nullptr);
    // At least one character above U+00FF: the string is UCS-2 by right.
    PyObject* s = PyUnicode_New(size(b), 0xFFFF);
    if (s == nullptr) return nullptr;
    Py_UCS2* out = PyUnicode_2BYTE_DATA(s);
    for (std::size_t k = 0; k < n; ++k) out[k] = windows_1252_ucs2[p[k]];
    return s;
}

// ---------------------------------------------------------------------------
// Encoding
//
// The encoders read the str's own representation (1, 2 or 4 bytes per
// character) instead of asking for its UTF-8 form: for a non-ASCII str that
// form is built on first request and then kept with the str. A 1-byte str
// cannot hold a surrogate; 2- and 4-byte ones are checked as they are read.
// Whatever the fast path does not finish (a surrogate, a character that the
// character set lacks) goes to the reference codec through the text kind's
// strict UTF-8 conversion, which raises the interpreter's UnicodeEncodeError
// for a surrogate, or else the codec gives its own error.

template <auto Codec>
PyObject* encode_by_reference(PyObject* str) {
    std::string_view utf8;
    if (!to_text(str, utf8)) return nullptr;
    return to_python<AsBytes>(Codec(utf8));
}

struct StrData {
    int kind;
    const void* data;
    std::size_t length;
    explicit StrData(PyObject* s) noexcept
        : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), length(static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))) {}
    const Py_UCS1* ucs1() const noexcept { return static_cast<const Py_UCS1*>(data); }
    const Py_UCS2* ucs2() const noexcept { return static_cast<const Py_UCS2*>(data); }
    const Py_UCS4* ucs4() const noexcept { return static_cast<const Py_UCS4*>(data); }
};


unsigned char* bytes_buffer(PyObject* bytes) noexcept {
    return reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes));
}

// Copies n characters into units of the stated width and byte order, and
// tells whether any was a surrogate. Only characters up to U+FFFF may be
// given for 16-bit units. As for decoding, no unit is byte-swapped whole
// unless it is as wide as the character: a character below 0x10000 is in
// big-endian order its own two bytes swapped, shifted up; the compiler
// vectorises these loops.
template <class Unit, bool Little, class Char>
bool widen(const Char* src, std::size_t n, unsigned char* out) noexcept {
    unsigned bad = 0;
    std::size_t i = 0;
    if constexpr (sizeof(Char) == sizeof(Unit)) {
        constexpr std::size_t lanes = 16 / sizeof(Unit);
        using V = Vector<Unit, lanes>;
        V bad_lanes{};
        for (; i + lanes <= n; i += lanes) {
            const V c = load_vector<V>(src + i);
            if constexpr (sizeof(Unit) == 2) bad_lanes |= (V)((c & 0xF800) == 0xD800);
            else bad_lanes |= (V)((c - 0xD800) < 0x800);
            const V v = order_units<Little>(c);
            std::memcpy(out + i * sizeof(Unit), &v, sizeof v);
        }
        bad = or_lanes(bad_lanes);
    } else if constexpr (sizeof(Char) < sizeof(Unit)) {
        for (; i < n; ++i) {
            const std::uint16_t c = src[i];
            if constexpr (sizeof(Char) == 2) bad |= (c & 0xF800) == 0xD800;
            if constexpr (sizeof(Unit) == 2 && sizeof(Char) == 1 && Little != host_little) {
                const auto v = static_cast<std::uint16_t>(c << 8);  // a byte's unit, swapped
                std::memcpy(out + 2 * i, &v, 2);
            } else if constexpr (sizeof(Unit) == 2) {
                store16<Little>(out + 2 * i, c);
            } else if constexpr (sizeof(Char) == 1 && Little != host_little) {
                const std::uint32_t v = std::uint32_t{c} << 24;
                std::memcpy(out + 4 * i, &v, 4);
            } else if constexpr (Little == host_little) {
                const std::uint32_t v = c;
                std::memcpy(out + 4 * i, &v, 4);
            } else {
                const std::uint32_t v = std::uint32_t{static_cast<std::uint16_t>((c << 8) | (c >> 8))} << 16;
                std::memcpy(out + 4 * i, &v, 4);
            }
        }
    }
    for (; i < n; ++i) {
        const std::uint32_t c = src[i];
        if constexpr (sizeof(Char) > 1) bad |= is_surrogate(c);
        if constexpr (sizeof(Unit) == 2) store16<Little>(out + 2 * i, static_cast<std::uint16_t>(c));
        else store32<Little>(out + 4 * i, c);
    }
    return bad != 0;
}

// Hand-written: the interpreter's public API has no UTF-16 or UTF-32 encoder
// with a chosen byte order and our mark rules short of the codec registry,
// which looks the codec up by name and calls it as a Python function.
// nullptr with nothing raised: the str holds a surrogate.
template <bool Little>
PyObject* utf16_from_str(const StrData& s, bool mark, bool& surrogate) {
    const std::size_t n = s.length;
    // A 4-byte str has characters above U+FFFF: room for a pair each, and
    // the bytes object is cut to size after one pass.
    const std::size_t room = s.kind == PyUnicode_4BYTE_KIND ? 2 * n : n;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * (room + mark)));
    if (bytes == nullptr) return nullptr;
    unsigned char* o = bytes_buffer(bytes);
    if (mark) store16<Little>(o, 0xFEFF), o += 2;
    if (s.kind == PyUnicode_1BYTE_KIND) {
        widen<std::uint16_t, Little>(s.ucs1(), n, o);
        return bytes;
    }
    if (s.kind == PyUnicode_2BYTE_KIND) {
        if (widen<std::uint16_t, Little>(s.ucs2(), n, o)) return Py_DECREF(bytes), surrogate = true, nullptr;
        return bytes;
    }
    const Py_UCS4* src = s.ucs4();
    unsigned bad = 0;
    const auto put = [&o, &bad](Py_UCS4 c) {
        if (c <= 0xFFFF) {
            bad |= is_surrogate(c);
            store16<Little>(o, static_cast<std::uint16_t>(c));
            o += 2;
        } else {
            // The pair in one store: the high unit first in memory.
            const Py_UCS4 v = c - 0x10000;
            const std::uint32_t high = order16<Little>(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            const std::uint32_t low = order16<Little>(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
            const std::uint32_t both = host_little ? high | (low << 16) : (high << 16) | low;
            std::memcpy(o, &both, 4);
            o += 4;
        }
    };
    // Four characters above U+FFFF in a row (emoji text, historic scripts)
    // become four pairs in one vector; other groups of four go one by one.
    using V = Vector<std::uint32_t, 4>;
    using Halves = Vector<std::uint16_t, 8>;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V c = load_vector<V>(src + i);
        if (or_lanes((V)(c <= 0xFFFF)) != 0) {
            for (std::size_t k = 0; k < 4; ++k) put(src[i + k]);
            continue;
        }
        const V v = c - 0x10000;
        const V pairs = host_little ? ((0xD800 + (v >> 10)) | ((0xDC00 + (v & 0x3FF)) << 16))
                                    : (((0xD800 + (v >> 10)) << 16) | (0xDC00 + (v & 0x3FF)));
        const Halves units = order_units<Little>((Halves)pairs);
        std::memcpy(o, &units, sizeof units);
        o += 16;
    }
    for (; i < n; ++i) put(src[i]);
    if (bad) return Py_DECREF(bytes), surrogate = true, nullptr;
    const auto used = static_cast<Py_ssize_t>(o - bytes_buffer(bytes));
    if (used != PyBytes_GET_SIZE(bytes) && _PyBytes_Resize(&bytes, used) < 0) return nullptr;
    return bytes;
}

// Hand-written for the same reason as UTF-16.
template <bool Little>
PyObject* utf32_from_str(const StrData& s, bool mark, bool& surrogate) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(4 * (s.length + mark)));
    if (bytes == nullptr) return nullptr;
    unsigned char* o = bytes_buffer(bytes);
    if (mark) store32<Little>(o, 0xFEFF), o += 4;
    bool bad = false;
    if (s.kind == PyUnicode_1BYTE_KIND) bad = widen<std::uint32_t, Little>(s.ucs1(), s.length, o);
    else if (s.kind == PyUnicode_2BYTE_KIND) bad = widen<std::uint32_t, Little>(s.ucs2(), s.length, o);
    else bad = widen<std::uint32_t, Little>(s.ucs4(), s.length, o);
    if (bad) return Py_DECREF(bytes), surrogate = true, nullptr;
    return bytes;
}

// A str with a surrogate goes on to the reference codec, whose strict UTF-8
// conversion raises the interpreter's error.
template <bool Little, bool Mark, auto Reference>
PyObject* encode_utf16_form(PyObject* str) {
    bool surrogate = false;
    if (PyObject* bytes = utf16_from_str<Little>(StrData(str), Mark, surrogate)) return bytes;
    return surrogate ? encode_by_reference<Reference>(str) : nullptr;
}

template <bool Little, bool Mark, auto Reference>
PyObject* encode_utf32_form(PyObject* str) {
    bool surrogate = false;
    if (PyObject* bytes = utf32_from_str<Little>(StrData(str), Mark, surrogate)) return bytes;
    return surrogate ? encode_by_reference<Reference>(str) : nullptr;
}

PyObject* copy_ucs1(const StrData& s) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.ucs1()), static_cast<Py_ssize_t>(s.length));
}

}  // namespace

bool StrObject::convert(PyObject* obj, PyObject*& out) {
    if (PyUnicode_Check(obj)) {
        out = obj;
        return true;
    }
    std::string_view unused;
    return to_text(obj, unused);  // refuses it with the text kind's TypeError
}

namespace {

// Copies ASCII bytes into an ASCII str's characters, 64 at a time; false when
// a byte above 0x7F is met (the copy is then incomplete).
bool copy_ascii(const unsigned char* s, std::size_t n, unsigned char* o) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(s + i);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) return false;
        auto* q = reinterpret_cast<__m128i*>(o + i);
        _mm_storeu_si128(q, a);
        _mm_storeu_si128(q + 1, b);
        _mm_storeu_si128(q + 2, c);
        _mm_storeu_si128(q + 3, d);
    }
#endif
    unsigned char high = 0;
    for (; i < n; ++i) high |= (o[i] = s[i]);
    return high < 0x80;
}

// Long ASCII text as a str, checked and copied in one pass (the interpreter's
// decoders take a word at a time, or scan and then copy). Returns nullptr
// with no exception set when the bytes are not all ASCII, or are too few to
// be worth it; text that is not ASCII from its start is not tried.
PyObject* long_ascii_text(ByteView b) {
    if (b.size() < 256) return nullptr;
    unsigned char head = 0;
    for (std::size_t i = 0; i < 64; ++i) head |= b[i];
    if (head >= 0x80) return nullptr;
    PyRef str = PyRef::steal(PyUnicode_New(size(b), 127));
    if (!str) return nullptr;
    if (!copy_ascii(b.data(), b.size(), PyUnicode_1BYTE_DATA(str.get()))) return nullptr;
    return str.release();
}

}  // namespace

PyObject* decode_utf8(ByteView b) {
    if (PyObject* s = long_ascii_text(b)) return s;
    if (PyErr_Occurred()) return nullptr;
    if (PyObject* s = PyUnicode_DecodeUTF8(chars(b), size(b), nullptr)) return s;
    if (!refused_as_text()) return nullptr;
    return from_reference(bitframe::decode_utf8(b));
}

PyObject* decode_utf16le(ByteView b) { return utf16_with_endianness(b, true); }
PyObject* decode_utf16be(ByteView b) { return utf16_with_endianness(b, false); }
PyObject* decode_utf32le(ByteView b) { return utf32_with_endianness(b, true); }
PyObject* decode_utf32be(ByteView b) { return utf32_with_endianness(b, false); }

PyObject* decode_utf16(ByteView b) {
    const auto reference = [&] { return bitframe::decode_utf16(b); };
    if (b.size() < 2 || b.size() % 2 != 0) return from_reference(reference());
    const bool be_mark = b[0] == 0xFE && b[1] == 0xFF;
    const bool le_mark = b[0] == 0xFF && b[1] == 0xFE;
    return or_reference(utf16_in_order(be_mark || le_mark ? b.subspan(2) : b, le_mark), reference);
}

PyObject* decode_utf32(ByteView b) {
    const auto reference = [&] { return bitframe::decode_utf32(b); };
    if (b.size() < 4 || b.size() % 4 != 0) return from_reference(reference());
    const bool le_mark = b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0;
    const bool be_mark = b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF;
    return or_reference(utf32_in_order(be_mark || le_mark ? b.subspan(4) : b, le_mark), reference);
}

PyObject* decode_us_ascii(ByteView b) {
    if (PyObject* s = long_ascii_text(b)) return s;
    if (PyErr_Occurred()) return nullptr;
    if (PyObject* s = PyUnicode_DecodeASCII(chars(b), size(b), nullptr)) return s;
    if (!refused_as_text()) return nullptr;
    return from_reference(bitframe::decode_us_ascii(b));
}

// Every byte stands for the character of the same value.
PyObject* decode_iso_8859_1(ByteView b) {
    if (PyObject* s = long_ascii_text(b)) return s;
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_DecodeLatin1(chars(b), size(b), nullptr);
}

PyObject* decode_windows_1252(ByteView b) {
    const auto reference = [&] { return bitframe::decode_windows_1252(b); };
    const std::size_t n = b.size();
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        if (PyObject* s = PyUnicode_DecodeUTF8(chars(b) + 3, size(b) - 3, nullptr)) return s;
        return refused_as_text() ? from_reference(reference()) : nullptr;
    }
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
        return or_reference(utf16_in_order(b.subspan(2), b[0] == 0xFF), reference);
    if (PyObject* s = long_ascii_text(b)) return s;
    if (PyErr_Occurred()) return nullptr;
    return windows_1252_proper(b);
}

PyObject* encode_utf8(PyObject* str) {
    // The interpreter's strict encoder refuses exactly the strs with a
    // surrogate, and those are refused by the text kind's own conversion.
    if (PyObject* bytes = PyUnicode_AsUTF8String(str)) return bytes;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
    return encode_by_reference<bitframe::encode_utf8>(str);
}

PyObject* encode_utf16(PyObject* s) { return encode_utf16_form<false, true, bitframe::encode_utf16>(s); }
PyObject* encode_utf16be(PyObject* s) { return encode_utf16_form<false, false, bitframe::encode_utf16be>(s); }
PyObject* encode_utf16le(PyObject* s) { return encode_utf16_form<true, false, bitframe::encode_utf16le>(s); }
PyObject* encode_utf32(PyObject* s) { return encode_utf32_form<false, true, bitframe::encode_utf32>(s); }
PyObject* encode_utf32be(PyObject* s) { return encode_utf32_form<false, false, bitframe::encode_utf32be>(s); }
PyObject* encode_utf32le(PyObject* s) { return encode_utf32_form<true, false, bitframe::encode_utf32le>(s); }

// An ASCII str's characters are its US-ASCII bytes, and a 1-byte str's its
// ISO-8859-1 bytes: copying them is all that the interpreter's encoders do
// for such strs. Any other str fails, with a message that only the
// reference codec gives, so the interpreter's encoders are not tried on it.
PyObject* encode_us_ascii(PyObject* str) {
    const StrData s(str);
    if (PyUnicode_IS_ASCII(str)) return copy_ucs1(s);
    return encode_by_reference<bitframe::encode_us_ascii>(str);
}

PyObject* encode_iso_8859_1(PyObject* str) {
    const StrData s(str);
    if (s.kind == PyUnicode_1BYTE_KIND) return copy_ucs1(s);
    return encode_by_reference<bitframe::encode_iso_8859_1>(str);
}

// Hand-written: the interpreter's cp1252 codec refuses the five C1 controls
// that the index keeps, and its charmap encoder looks every character up in
// a mapping object. Here a 1-byte str is copied unless it holds one of the
// 27 refused C1 controls, and a 2-byte str is mapped through the index.
PyObject* encode_windows_1252(PyObject* str) {
    const StrData s(str);
    if (s.kind == PyUnicode_1BYTE_KIND) {
        unsigned c1 = 0;
        for (std::size_t i = 0; i < s.length; ++i) c1 |= (s.ucs1()[i] & 0xE0) == 0x80;
        if (!c1) return copy_ucs1(s);
        for (std::size_t i = 0; i < s.length; ++i)
            if (windows_1252_byte(s.ucs1()[i]) < 0) return encode_by_reference<bitframe::encode_windows_1252>(str);
        return copy_ucs1(s);
    }
    if (s.kind == PyUnicode_2BYTE_KIND) {
        PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(s.length)));
        if (!bytes) return nullptr;
        unsigned char* o = bytes_buffer(bytes.get());
        for (std::size_t i = 0; i < s.length; ++i) {
            const Py_UCS2 c = s.ucs2()[i];
            const int b = c < 0x80 ? c : windows_1252_byte(c);
            if (b < 0) return encode_by_reference<bitframe::encode_windows_1252>(str);
            o[i] = static_cast<unsigned char>(b);
        }
        return bytes.release();
    }
    // Nothing above U+FFFF is in the index: this fails, or meets a surrogate first.
    return encode_by_reference<bitframe::encode_windows_1252>(str);
}

}  // namespace text

PyObject* decode_text(TextCodec codec, ByteView bytes) {
    switch (codec) {
        case TextCodec::utf8: return text::decode_utf8(bytes);
        case TextCodec::utf16: return text::decode_utf16(bytes);
        case TextCodec::utf16le: return text::decode_utf16le(bytes);
        case TextCodec::utf16be: return text::decode_utf16be(bytes);
        case TextCodec::utf32: return text::decode_utf32(bytes);
        case TextCodec::utf32le: return text::decode_utf32le(bytes);
        case TextCodec::utf32be: return text::decode_utf32be(bytes);
        case TextCodec::us_ascii: return text::decode_us_ascii(bytes);
        case TextCodec::iso_8859_1: return text::decode_iso_8859_1(bytes);
        case TextCodec::windows_1252: return text::decode_windows_1252(bytes);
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
    return std::string();
}

}  // namespace bitframe::py

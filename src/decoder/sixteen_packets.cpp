/*
 * Gathers one field from sixteen equally spaced packets in two loads of eight, and folds the
 * comparisons into 16-bit masks with packet j at bit j. Lengths, when checked, are settled before
 * any key is read, and one mismatch rejects the whole batch with is_a left unwritten. Callers need
 * a true sixteen_packets_run first, because sixteen_packets does not test the processor itself.
 */
#include "decoder/sixteen_packets.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// gcc 12 warns of its own intrinsics' undefined starting values (its bug
// 105593) wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define BITFRAME_SIXTEEN_PACKETS 1
#endif

namespace bitframe::framing_detail {

#if BITFRAME_SIXTEEN_PACKETS

namespace {

#define BITFRAME_BATCH_TARGET [[gnu::target("avx512f,avx512bw")]]

// Eight packets' field (packets j0 .. j0 + 7), as FieldReader reads it: the
// big-endian word at its first byte, shifted.
BITFRAME_BATCH_TARGET inline __m512i eight_values(const SixteenPackets& b, const LaneField& f, unsigned j0) noexcept {
    const auto s = static_cast<long long>(b.size);
    // Byte offsets from b.first: with size 100, first_byte 6 and j0 8 the lanes read at 806, 906,
    // up to 1506.
    const __m512i at = _mm512_add_epi64(_mm512_setr_epi64(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s),
                                        _mm512_set1_epi64(static_cast<long long>(j0 * b.size + f.first_byte)));
    const __m512i word = _mm512_i64gather_epi64(at, b.first, 1);
    // Each lane's bytes reversed: the word as a big-endian load reads it.
    const __m512i reverse = _mm512_set4_epi32(0x08090a0b, 0x0c0d0e0f, 0x00010203, 0x04050607);
    const __m512i big = _mm512_shuffle_epi8(word, reverse);
    // The left shift drops the bits before the field, the right shift those after it: shift 4 and
    // bits 12 turn a word starting AB CD into 0xBCD. The field must end within the eight loaded
    // bytes.
    return _mm512_srlv_epi64(_mm512_sllv_epi64(big, _mm512_set1_epi64(f.shift)), _mm512_set1_epi64(64 - f.bits));
}

}  // namespace

bool sixteen_packets_run() noexcept {
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }();
    return runs;
}

BITFRAME_BATCH_TARGET bool sixteen_packets(const SixteenPackets& b, std::uint16_t& is_a) noexcept {
    unsigned ok = 0xFFFF;
    if (b.check_length) {
        const __m512i want = _mm512_set1_epi64(static_cast<long long>(b.length_value));
        ok = _mm512_cmpeq_epi64_mask(eight_values(b, b.length, 0), want) |
             static_cast<unsigned>(_mm512_cmpeq_epi64_mask(eight_values(b, b.length, 8), want)) << 8;
        if (ok != 0xFFFF) return false;
    }
    const __m512i low = eight_values(b, b.key, 0), high = eight_values(b, b.key, 8);
    const __m512i a = _mm512_set1_epi64(static_cast<long long>(b.key_a));
    const __m512i other = _mm512_set1_epi64(static_cast<long long>(b.key_b));
    const unsigned on_a = _mm512_cmpeq_epi64_mask(low, a) | static_cast<unsigned>(_mm512_cmpeq_epi64_mask(high, a)) << 8;
    const unsigned on_b =
        _mm512_cmpeq_epi64_mask(low, other) | static_cast<unsigned>(_mm512_cmpeq_epi64_mask(high, other)) << 8;
    // Each packet needs a bit in at least one mask; with key_a equal to key_b both masks agree and
    // is_a becomes 0xFFFF.
    if ((on_a | on_b) != 0xFFFF) return false;
    is_a = static_cast<std::uint16_t>(on_a);
    return true;
}

#else

bool sixteen_packets_run() noexcept { return false; }
bool sixteen_packets(const SixteenPackets&, std::uint16_t&) noexcept { return false; }

#endif

}  // namespace bitframe::framing_detail

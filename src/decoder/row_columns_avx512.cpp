// The groups' kernel for AVX-512 with VBMI: sixteen 32-bit or eight 64-bit
// lanes filled by one masked load (two, for a group of two windows) and one
// byte permute a packet.
#include <algorithm>

#include "decoder/row_kernels.hpp"

#if BITFRAME_ROW_KERNELS
// gcc 12 warns of its own intrinsics' undefined starting values (its bug
// 105593) wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define BITFRAME_ROW_TARGET [[gnu::target("avx512f,avx512bw,avx512vbmi")]]

namespace bitframe {

namespace {

// Sixteen rows of sixteen 32-bit lanes turned into sixteen columns: after
// it, r[k] holds lane k of rows 0 to 15. Two rounds of unpacking within each
// 128-bit part, then two of moving the parts.
BITFRAME_ROW_TARGET inline void transpose16(__m512i r[16]) noexcept {
    __m512i t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        r[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        r[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        r[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        r[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 8; ++i) {
        const int a = (i / 4) * 8 + i % 4, b = a + 4;
        t[a] = _mm512_shuffle_i32x4(r[a], r[b], 0x88);
        t[b] = _mm512_shuffle_i32x4(r[a], r[b], 0xdd);
    }
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
    }
}

// The same for eight rows of eight 64-bit lanes.
BITFRAME_ROW_TARGET inline void transpose8(__m512i r[8]) noexcept {
    __m512i t[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm512_unpacklo_epi64(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi64(r[2 * i], r[2 * i + 1]);
    }
    const __m512i low = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), high = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    __m512i u[8];
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = _mm512_permutex2var_epi64(t[4 * i], low, t[4 * i + 2]);
        u[4 * i + 2] = _mm512_permutex2var_epi64(t[4 * i], high, t[4 * i + 2]);
        u[4 * i + 1] = _mm512_permutex2var_epi64(t[4 * i + 1], low, t[4 * i + 3]);
        u[4 * i + 3] = _mm512_permutex2var_epi64(t[4 * i + 1], high, t[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm512_shuffle_i64x2(u[i], u[i + 4], 0x44);
        r[i + 4] = _mm512_shuffle_i64x2(u[i], u[i + 4], 0xee);
    }
}

// A group's lane set-up, in registers for its loop.
struct GroupRegisters {
    __m512i permute, left, right, right_past_sign;
    __mmask16 signed_lanes, ones_lanes, magnitude_lanes;
};

// What a row loads: the bytes of `first` from its first window, those of
// `second` from its second (with Two).
struct RowLoads {
    __mmask64 first, second;
    std::uint64_t first_byte, second_byte;
};

// The values of one row's lanes, from the bytes of the packet at `packet`
// that `loads` names. The field's bits are moved to the top of the lane,
// then down to the bottom: logically, or arithmetically for the
// complements. Ones' complement adds one to a negative value (its pattern
// minus 2^bits - 1); sign-magnitude takes the bits below the sign and
// negates them under it.
template <bool Wide, bool Ones, bool Magnitude, bool Two>
BITFRAME_ROW_TARGET inline __m512i row_values(const GroupRegisters& g, const unsigned char* packet,
                                              RowLoads loads) noexcept {
    const __m512i low = _mm512_maskz_loadu_epi8(loads.first, packet + loads.first_byte);
    __m512i word;
    if constexpr (Two)
        word = _mm512_permutex2var_epi8(low, g.permute,
                                        _mm512_maskz_loadu_epi8(loads.second, packet + loads.second_byte));
    else
        word = _mm512_permutexvar_epi8(g.permute, low);
    if constexpr (Wide) {
        const auto signed_lanes = static_cast<__mmask8>(g.signed_lanes);
        const __m512i top = _mm512_sllv_epi64(word, g.left);
        __m512i v = _mm512_mask_srav_epi64(_mm512_srlv_epi64(top, g.right), signed_lanes, top, g.right);
        if constexpr (Ones)
            v = _mm512_mask_add_epi64(v, static_cast<__mmask8>(g.ones_lanes), v, _mm512_srli_epi64(v, 63));
        if constexpr (Magnitude) {
            const __m512i magnitude = _mm512_srlv_epi64(_mm512_slli_epi64(top, 1), g.right_past_sign);
            const __m512i sign = _mm512_srai_epi64(top, 63);
            v = _mm512_mask_sub_epi64(v, static_cast<__mmask8>(g.magnitude_lanes), _mm512_xor_si512(magnitude, sign),
                                      sign);
        }
        return v;
    } else {
        const __m512i top = _mm512_sllv_epi32(word, g.left);
        __m512i v = _mm512_mask_srav_epi32(_mm512_srlv_epi32(top, g.right), g.signed_lanes, top, g.right);
        if constexpr (Ones) v = _mm512_mask_add_epi32(v, g.ones_lanes, v, _mm512_srli_epi32(v, 31));
        if constexpr (Magnitude) {
            const __m512i magnitude = _mm512_srlv_epi32(_mm512_slli_epi32(top, 1), g.right_past_sign);
            const __m512i sign = _mm512_srai_epi32(top, 31);
            v = _mm512_mask_sub_epi32(v, g.magnitude_lanes, _mm512_xor_si512(magnitude, sign), sign);
        }
        return v;
    }
}

// Packets [0, n) of a block through one group, 16 at a time. Packet p
// starts at base + offsets[p] (Indexed) or base + p * stride.
template <bool Indexed, bool Wide, bool Ones, bool Magnitude, bool Two>
[[gnu::noinline]] BITFRAME_ROW_TARGET void group_rows(const RowGroup& g, const unsigned char* base,
                                                      std::uint64_t stride, const std::int64_t* offsets,
                                                      std::size_t n, RowLoads load,
                                                      unsigned char* const* outs, RowPrefetch& ahead,
                                                      std::size_t step) noexcept {
    const __m512i right = _mm512_load_si512(g.right);
    const GroupRegisters regs{
        _mm512_load_si512(g.permute), _mm512_load_si512(g.left), right,
        Wide ? _mm512_add_epi64(right, _mm512_set1_epi64(1)) : _mm512_add_epi32(right, _mm512_set1_epi32(1)),
        g.signed_lanes, g.ones_lanes, g.magnitude_lanes};
    const auto at = [base, stride, offsets](std::size_t p) {
        return Indexed ? base + offsets[p] : base + p * stride;
    };
    // The lanes come smallest element first (the plan sorted them), each
    // size's lanes up to its end. Their columns in locals: the stores
    // through the columns' pointers cannot change them.
    const std::uint32_t count = g.count;
    unsigned char* out_of[16];
    for (std::uint32_t i = 0; i < count; ++i) out_of[i] = outs[g.job[i]];
    const std::uint32_t ends[3] = {g.size_ends[0], g.size_ends[1], g.size_ends[2]};
    for (std::size_t p = 0; p < n; p += row_packets) {
        ahead.ask(step);
        if constexpr (Wide) {
            for (std::size_t half = 0; half < row_packets; half += 8) {
                __m512i r[8];
                for (std::size_t i = 0; i < 8; ++i) r[i] = row_values<Wide, Ones, Magnitude, Two>(regs, at(p + half + i), load);
                transpose8(r);
                const std::size_t q = p + half;
#pragma GCC unroll 8
                for (std::uint32_t i = 0; i < 8; ++i) {
                    if (i >= count) break;
                    if (i < ends[0])
                        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_of[i] + q), _mm512_cvtepi64_epi8(r[i]));
                    else if (i < ends[1])
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out_of[i] + 2 * q), _mm512_cvtepi64_epi16(r[i]));
                    else if (i < ends[2])
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_of[i] + 4 * q), _mm512_cvtepi64_epi32(r[i]));
                    else
                        _mm512_storeu_si512(out_of[i] + 8 * q, r[i]);
                }
            }
        } else {
            __m512i r[16];
            for (std::size_t i = 0; i < 16; ++i) r[i] = row_values<Wide, Ones, Magnitude, Two>(regs, at(p + i), load);
            transpose16(r);
#pragma GCC unroll 16
            for (std::uint32_t i = 0; i < 16; ++i) {
                if (i >= count) break;
                if (i < ends[0])
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_of[i] + p), _mm512_cvtepi32_epi8(r[i]));
                else if (i < ends[1])
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_of[i] + 2 * p), _mm512_cvtepi32_epi16(r[i]));
                else
                    _mm512_storeu_si512(out_of[i] + 4 * p, r[i]);
            }
        }
    }
}

using GroupRows = void (*)(const RowGroup&, const unsigned char*, std::uint64_t, const std::int64_t*, std::size_t,
                           RowLoads, unsigned char* const*, RowPrefetch&, std::size_t) noexcept;

template <bool Indexed, bool Wide, bool Two>
GroupRows rows_for(bool ones, bool magnitude) noexcept {
    if (ones)
        return magnitude ? group_rows<Indexed, Wide, true, true, Two> : group_rows<Indexed, Wide, true, false, Two>;
    return magnitude ? group_rows<Indexed, Wide, false, true, Two> : group_rows<Indexed, Wide, false, false, Two>;
}

template <bool Indexed, bool Wide>
GroupRows rows_for(bool ones, bool magnitude, bool two) noexcept {
    return two ? rows_for<Indexed, Wide, true>(ones, magnitude) : rows_for<Indexed, Wide, false>(ones, magnitude);
}

// The bytes every packet has of a window of `span` bytes from `from`: the
// lanes' reads past a packet's end (into bits they shift out) read zeros.
__mmask64 window_mask(std::uint64_t from, std::uint64_t span, std::uint64_t bound) noexcept {
    const std::uint64_t bytes = std::min(span, bound - from);
    return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
}

}  // namespace

void avx512_group_rows(const RowGroup& g, const PacketIndex& block, std::size_t n, std::uint64_t bound,
                       unsigned char* const* outs, RowPrefetch& ahead, std::size_t step) noexcept {
    const bool two = g.second_span != 0;
    const RowLoads load{window_mask(g.first_byte, g.span, bound),
                        two ? window_mask(g.second_byte, g.second_span, bound) : __mmask64{0}, g.first_byte,
                        g.second_byte};
    const bool ones = g.ones_lanes != 0, magnitude = g.magnitude_lanes != 0;
    const bool indexed = block.offsets != nullptr;
    const GroupRows rows = indexed ? (g.wide ? rows_for<true, true>(ones, magnitude, two)
                                             : rows_for<true, false>(ones, magnitude, two))
                                   : (g.wide ? rows_for<false, true>(ones, magnitude, two)
                                             : rows_for<false, false>(ones, magnitude, two));
    rows(g, block.data.data(), block.stride, block.offsets, n, load, outs, ahead, step);
}

}  // namespace bitframe

#endif

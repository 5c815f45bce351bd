// The groups' kernel for AVX2: eight 32-bit lanes a packet, each half of the
// register filled from a 16-byte window of its own by one byte shuffle.
#include <algorithm>

#include "decoder/row_kernels.hpp"

#if BITFRAME_ROW_KERNELS
#include <immintrin.h>
#define BITFRAME_AVX2_TARGET [[gnu::target("avx2")]]

namespace bitframe {

namespace {

// Eight rows of eight 32-bit lanes turned into eight columns: after it,
// r[k] holds lane k of rows 0 to 7. Two rounds of unpacking within each
// 128-bit half, then one of moving the halves.
BITFRAME_AVX2_TARGET inline void transpose8(__m256i r[8]) noexcept {
    __m256i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

// A group's lane set-up, in registers for its loop: the shifts, and per
// lane the sign bit of its field where the field is signed (a value
// extends its sign as (v ^ s) - s), a one in ones' complement lanes, all
// ones in sign-magnitude lanes.
struct GroupRegisters {
    __m256i permute, left, right, right_past_sign, sign_bit, ones, magnitude;
};

BITFRAME_AVX2_TARGET inline __m256i lanes_of(std::uint16_t mask) noexcept {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(mask), bit), bit);
}

// The values of one row's lanes, from the packet's bytes at `at`. As in the
// AVX-512 kernel: the field's bits moved to the top of the lane, then down
// to the bottom; the sign extended, one added to a negative ones'
// complement value, sign-magnitude's bits below the sign negated under it.
template <bool Ones, bool Magnitude>
BITFRAME_AVX2_TARGET inline __m256i row_values(const GroupRegisters& g, const unsigned char* at, std::uint64_t low,
                                               std::uint64_t high) noexcept {
    const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(at + high),
                                              reinterpret_cast<const __m128i*>(at + low));
    const __m256i top = _mm256_sllv_epi32(_mm256_shuffle_epi8(bytes, g.permute), g.left);
    __m256i v = _mm256_srlv_epi32(top, g.right);
    v = _mm256_sub_epi32(_mm256_xor_si256(v, g.sign_bit), g.sign_bit);
    if constexpr (Ones) v = _mm256_add_epi32(v, _mm256_and_si256(_mm256_srli_epi32(v, 31), g.ones));
    if constexpr (Magnitude) {
        const __m256i magnitude = _mm256_srlv_epi32(_mm256_slli_epi32(top, 1), g.right_past_sign);
        const __m256i sign = _mm256_srai_epi32(top, 31);
        v = _mm256_blendv_epi8(v, _mm256_sub_epi32(_mm256_xor_si256(magnitude, sign), sign), g.magnitude);
    }
    return v;
}

// One column's run of eight values, narrowed to its elements (every value
// fits): the low bytes of each lane gathered within each half, then the
// halves' pieces brought together.
BITFRAME_AVX2_TARGET inline void store8(unsigned char* to, __m256i v, unsigned size) noexcept {
    switch (size) {
        case 1: {
            const __m256i low = _mm256_shuffle_epi8(
                v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1,
                                    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
            const __m256i both = _mm256_permutevar8x32_epi32(low, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(both));
            break;
        }
        case 2: {
            const __m256i low = _mm256_shuffle_epi8(
                v, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12,
                                    13, -1, -1, -1, -1, -1, -1, -1, -1));
            const __m256i both = _mm256_permute4x64_epi64(low, 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(both));
            break;
        }
        default: _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v); break;
    }
}

// Packets [0, n) of a block through one group, 8 at a time. Packet p
// starts at base + offsets[p] (Indexed) or base + p * stride.
// Each half's window ends inside the bound: one that would end past it is
// moved back by `back` bytes, and its shuffle's indices up by as many (the
// zeros' indices keep their top bit).
template <bool Indexed, bool Ones, bool Magnitude>
[[gnu::noinline]] BITFRAME_AVX2_TARGET void group_rows(const RowGroup& g, const unsigned char* base,
                                                       std::uint64_t stride, const std::int64_t* offsets,
                                                       std::size_t n, std::uint64_t bound,
                                                       unsigned char* const* outs, RowPrefetch& ahead,
                                                       std::size_t step) noexcept {
    const std::uint64_t low = std::min(g.first_byte, bound - 16), high = std::min(g.second_byte, bound - 16);
    const auto back = [](std::uint64_t from, std::uint64_t to) { return static_cast<char>(from - to); };
    const __m256i moved = _mm256_add_epi8(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(g.permute)),
        _mm256_setr_m128i(_mm_set1_epi8(back(g.first_byte, low)), _mm_set1_epi8(back(g.second_byte, high))));
    const __m256i right = _mm256_load_si256(reinterpret_cast<const __m256i*>(g.right));
    const GroupRegisters regs{
        moved,
        _mm256_load_si256(reinterpret_cast<const __m256i*>(g.left)),
        right,
        _mm256_add_epi32(right, _mm256_set1_epi32(1)),
        _mm256_and_si256(lanes_of(g.signed_lanes), _mm256_srlv_epi32(_mm256_set1_epi32(INT32_MIN), right)),
        _mm256_and_si256(lanes_of(g.ones_lanes), _mm256_set1_epi32(1)),
        lanes_of(g.magnitude_lanes)};
    const auto at = [base, stride, offsets](std::size_t p) { return Indexed ? base + offsets[p] : base + p * stride; };
    const std::uint16_t used = g.used;
    for (std::size_t p = 0; p < n; p += row_packets) {
        ahead.ask(step);
        for (std::size_t half = 0; half < row_packets; half += 8) {
            __m256i r[8];
            for (std::size_t i = 0; i < 8; ++i) r[i] = row_values<Ones, Magnitude>(regs, at(p + half + i), low, high);
            transpose8(r);
            for (std::uint32_t lane = 0; lane < 8; ++lane)
                if (used >> lane & 1) store8(outs[g.job[lane]] + (p + half) * g.size[lane], r[lane], g.size[lane]);
        }
    }
}

using GroupRows = void (*)(const RowGroup&, const unsigned char*, std::uint64_t, const std::int64_t*, std::size_t,
                           std::uint64_t, unsigned char* const*, RowPrefetch&, std::size_t) noexcept;

template <bool Indexed>
GroupRows rows_for(bool ones, bool magnitude) noexcept {
    if (ones) return magnitude ? group_rows<Indexed, true, true> : group_rows<Indexed, true, false>;
    return magnitude ? group_rows<Indexed, false, true> : group_rows<Indexed, false, false>;
}

}  // namespace

void avx2_group_rows(const RowGroup& g, const PacketIndex& block, std::size_t n, std::uint64_t bound,
                     unsigned char* const* outs, RowPrefetch& ahead, std::size_t step) noexcept {
    const bool ones = g.ones_lanes != 0, magnitude = g.magnitude_lanes != 0;
    const GroupRows rows = block.offsets != nullptr ? rows_for<true>(ones, magnitude) : rows_for<false>(ones, magnitude);
    rows(g, block.data.data(), block.stride, block.offsets, n, bound, outs, ahead, step);
}

}  // namespace bitframe

#endif

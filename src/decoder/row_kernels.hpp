// The vector kernels behind decode_row_groups (decoder/row_columns.hpp), a
// file for each instruction set, and what they are given: a group of fields
// (RowGroup, made by a RowPlan) and the bytes to ask for meanwhile
// (RowPrefetch). Each kernel reads one group's fields out of packets [0, n)
// of a block (n a multiple of 16) into its jobs' columns, asking `ahead` for
// `step` at each 16 packets. Only called where the processor runs the
// kernel's instructions, for groups made for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decoder/column_jobs.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BITFRAME_ROW_KERNELS 1
#endif

namespace bitframe {

// Packets are taken by the groups 16 at a time.
inline constexpr std::size_t row_packets = 16;

// One group: up to 16 (or 8) fields whose windows lie inside 64 bytes from
// `first_byte`, or from `second_byte` (AVX-512: two loads), each read into
// one lane.
struct alignas(64) RowGroup {
    std::uint8_t permute[64];  // lane byte j <- loaded byte permute[j] (AVX-512: 64 on, of the second load;
                               // AVX2: of its half's window, 0x80 for zero)
    std::uint8_t left[64];     // shift counts per lane (16 x 32 or 8 x 64 bits): the field's first bit
    std::uint8_t right[64];    // lane width minus the field's width
    std::uint64_t first_byte = 0;   // where the load starts (AVX2: the low half's window)
    std::uint64_t second_byte = 0;  // AVX-512: the second load's start; AVX2: the high half's 16-byte window
    std::uint64_t span = 0;    // bytes from first_byte that the lanes read (1 to 64)
    std::uint64_t second_span = 0;  // AVX-512: bytes from second_byte that the lanes read (0: no second load)
    std::uint64_t need = 0;    // the packet size every field of the group needs
    std::uint32_t count = 0;   // lanes in use: the first `count` (AVX2: those of `used`)
    std::uint16_t used = 0;    // AVX2: a bit a lane in use (a half's lanes need not all be)
    bool wide = false;         // 64-bit lanes
    std::uint16_t signed_lanes = 0, ones_lanes = 0, magnitude_lanes = 0;
    std::uint32_t job[16]{};   // the job each lane in use fills
    std::uint8_t size[16]{};   // its element size
    // AVX-512: the lanes come by element size, smallest first; where the
    // lanes of sizes 1, 2 and 4 end (those of 8 after them).
    std::uint8_t size_ends[3]{};
};

// Bytes to ask the memory for while the groups read a block (the next
// block's, so that it has arrived when they come to it): asked for a share
// at each of the groups' steps. Either one stretch [from, to), or the
// stretch [first, end) of each of `count` packets placed by `offsets` from
// `base` (an index's next block). Prefetches never fault, so the bytes may
// lie anywhere, and their places are worked out as integers.
struct RowPrefetch {
    std::uintptr_t from = 0, to = 0;
    const std::int64_t* offsets = nullptr;
    std::size_t count = 0;
    std::uintptr_t base = 0;
    std::uint64_t first = 0, end = 0;

    bool any() const noexcept { return offsets != nullptr ? count != 0 : to > from; }
    // How much a step asks for so that `steps` steps ask for it all: bytes
    // of the stretch, or packets.
    std::size_t share(std::size_t steps) const noexcept {
        if (steps == 0) return 0;
        if (offsets != nullptr) return (count + steps - 1) / steps;
        return ((to - from) / steps + 64) / 64 * 64;
    }
    void ask(std::size_t share) noexcept {
        if (offsets == nullptr) {
            for (const std::uintptr_t last = std::min(to, from + share); from < last; from += 64)
                __builtin_prefetch(reinterpret_cast<const void*>(from));
            return;
        }
        std::size_t n = std::min(count, share);
        count -= n;
        for (; n != 0; --n) {
            const std::uintptr_t at = base + static_cast<std::uintptr_t>(*offsets++);
            for (std::uintptr_t line = at + first; line < at + end; line += 64)
                __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
    }
};

#if BITFRAME_ROW_KERNELS
// `bound`: every packet of the block has at least that many bytes, at least
// the group's need. AVX-512 masks its loads to them; AVX2 moves a window
// that would end past them back to end there.
void avx512_group_rows(const RowGroup& g, const PacketIndex& block, std::size_t n, std::uint64_t bound,
                       unsigned char* const* outs, RowPrefetch& ahead, std::size_t step) noexcept;
void avx2_group_rows(const RowGroup& g, const PacketIndex& block, std::size_t n, std::uint64_t bound,
                     unsigned char* const* outs, RowPrefetch& ahead, std::size_t step) noexcept;
#endif

}  // namespace bitframe

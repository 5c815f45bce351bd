// The vector kernels behind decode_row_groups (decoder/row_columns.hpp), a
// file for each instruction set. Each reads one group's fields out of
// packets [0, n) of a block (n a multiple of 16) into its jobs' columns,
// asking `ahead` for `step` at each 16 packets. Only called where the
// processor runs the kernel's instructions, for groups made for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/row_columns.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BITFRAME_ROW_KERNELS 1
#endif

namespace bitframe {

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

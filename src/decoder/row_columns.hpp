// Columns read many fields at a time: a packet's fields side by side in one
// vector register, then turned around so that each column gets a run of
// packets in one store.
//
// The column loops read one field out of a block of packets at a time: a
// word load, shifts, the decoder and a store per value, most of it shifts.
// Where the processor has vector byte permutes, fields that lie near one
// another are read as a group instead. With AVX-512 and its byte permutes
// (VBMI), fields within 64 bytes of each other:
//
//   packet p:  | ... | f0 | f1 f2 | ... f15 | ...   one masked 64-byte load
//                       |    |  |      |
//   lanes:     [ w0 ][ w1 ][ w2 ] ... [ w15 ]        one byte permute: in each
//                                                    lane its field's bytes,
//                                                    most significant first
//   shifts:    value of f_k = (w_k << at_k) >> (32 - bits_k), arithmetic for
//              the signed encodings, per lane (one instruction for 16 fields)
//   16 packets x 16 lanes, transposed:  lane k of packets p..p+15 = column k
//
// A group has sixteen 32-bit lanes (fields whose bits lie inside four bytes
// from their first: up to 25 bits at any position, 32 at a byte boundary) or
// eight 64-bit ones; where its fields do not fit one 64-byte window, a
// second load of 64 bytes further on fills the lanes left (the permute takes
// bytes from both), so that fields far apart still fill a group. With AVX2 alone, whose byte shuffle works within each
// half of a register, a group has eight 32-bit lanes: four fields within 16
// bytes of one another in each half, each half loaded from a 16-byte window
// of its own (placed inside the bytes the group's fields need, so that it
// never reads past a packet); 64-bit fields go through the loops there.
//
// The lanes take the encodings that decode with shifts alone (unsigned, the
// two complements and sign-magnitude, and the IEEE 754 patterns), big-endian
// fields at any bit, and little-endian fields or byte orders given as digits
// at a byte boundary in whole bytes (the permute puts their bytes in order);
// the column's type must be the field's own. A group with few of its lanes
// in use is not worth its cost. Any other field, packet or processor goes
// through the column loops, which give the same values.
//
// Nothing here allocates after the plan is made, throws or reads outside a
// packet: each load is masked to the bytes that the packet has, or lies
// inside them (the prefetches that ask for the next block read nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoder/column_jobs.hpp"
#include "decoder/row_kernels.hpp"

namespace bitframe {

// Which vector instructions read the groups: none (every column by its own
// loop), AVX2, or AVX-512 with VBMI.
enum class RowLanes : std::uint8_t { none, avx2, avx512 };

// The best this processor (and its operating system) runs.
RowLanes best_row_lanes() noexcept;
// The lanes that plans use unless told otherwise: the best, unless set to
// fewer (for tests and measurements, which compare them). A setting the
// processor cannot run is refused (false). Safe from any thread; a plan
// keeps the lanes it was made with.
RowLanes row_lanes() noexcept;
bool set_row_lanes(RowLanes lanes) noexcept;

// Which jobs go by groups, and how. Made once for a set of jobs (it depends
// on their fields, not on the packets) and used for any packets: a block
// whose packets are too short for a group leaves that group's columns to the
// column loops.
class RowPlan {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};
    // Empty (nothing by groups) with no lanes, where no job can be read in
    // a lane, or when memory cannot be had. `lanes` must be ones the
    // processor runs.
    RowPlan(const ColumnJob* jobs, std::size_t count, RowLanes lanes = row_lanes()) noexcept;
    bool empty() const noexcept { return group_count_ == 0; }
    RowLanes lanes() const noexcept { return lanes_; }
    std::size_t group_count() const noexcept { return group_count_; }
    const RowGroup& group(std::size_t g) const noexcept { return groups_[g]; }
    // The group that reads job k, or `none`.
    std::uint32_t group_of(std::size_t k) const noexcept { return group_of_ ? group_of_[k] : none; }
    // True when job k is read by its group in packets of at least `bound` bytes.
    bool takes(std::size_t k, std::uint64_t bound) const noexcept {
        const std::uint32_t g = group_of(k);
        return g != none && groups_[g].need <= bound;
    }

private:
    std::unique_ptr<RowGroup[]> groups_;
    std::unique_ptr<std::uint32_t[]> group_of_;
    std::size_t group_count_ = 0;
    RowLanes lanes_ = RowLanes::none;
};

// Every group the packets admit (`bound`: every packet of `block` has at
// least that many bytes) reads packets [0, n) of the block, n a multiple of
// 16, into its jobs' columns: job k's values into outs[k][0, n), elements of
// its type. The caller skips jobs whose group the bound does not admit.
// Returns whether the groups asked for the bytes of `ahead`.
bool decode_row_groups(const RowPlan& plan, const PacketIndex& block, std::size_t n, std::uint64_t bound,
                       unsigned char* const* outs, RowPrefetch ahead = {}) noexcept;

}  // namespace bitframe

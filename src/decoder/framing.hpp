// Packet framing by a length field: where each packet of a capture starts.
//
//   capture:  | packet 0          | packet 1      | packet 2 ...
//             ^ offsets[0] = 0    ^ offsets[1]    ^ offsets[2]
//   packet:   [ .. length field .. | rest of the packet ]
//             size = (length field's unsigned value) + adjust, in bytes
//
// One walk from the buffer's first byte reads each packet's length field
// (an unsigned field of 1 to 64 bits placed as a ColumnField, relative to
// the packet's start), records the packet, and steps over it. The walk stops
// at the end of the buffer or at the first packet that cannot be framed; the
// packets framed up to there are kept either way, so a caller can say what
// came before a failure.
//
// Contract: never throws and never reads outside `data`; the only
// allocation is the index itself, and failing to grow it is reported as
// `no_memory`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/bits.hpp"
#include "decoder/column_decoder.hpp"

namespace bitframe {

enum class FrameStatus : std::uint8_t {
    ok,             // every byte of the buffer is in a framed packet
    partial,        // the rest of the buffer is shorter than the length field or than the size it gives
    empty_packet,   // a size of 0 or less
    short_length,   // a size that ends before the length field does
    no_memory,      // the index could not grow
};

// A vector whose elements are left as they are when it grows by resize
// (the walk writes each one itself; zeroing them first was a pass of its own).
template <class T>
struct UnsetElements : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetElements<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using IndexColumn = std::vector<std::int64_t, UnsetElements<std::int64_t>>;

struct FramedIndex {
    IndexColumn offsets;  // packet i is data[offsets[i], offsets[i] + sizes[i])
    IndexColumn sizes;
    FrameStatus status = FrameStatus::ok;
    std::uint64_t offset = 0;  // where the walk stopped: the failing packet's start (ok: the buffer's end)
    __int128 size = 0;         // the size the failing packet gives (partial: 0 when its length field is cut)
};

// Frames `data` by `length_field` (1 to 64 bits; anything else frames
// nothing and reports empty_packet at offset 0 with size 0).
FramedIndex frame_by_length(ByteView data, const ColumnField& length_field, std::int64_t adjust) noexcept;

// Framing and decoding in one walk: a block of packets is framed, then the
// columns read out of it while it is still in cache, so that the capture is
// read once and no index is kept. Column k's values for packet i go to
// jobs[k].out's element i, for at most `capacity` packets: the caller sizes
// the columns for the most packets the capture can hold that every column
// can read (its size over the largest packet size a field needs), and a
// packet past them is reported as refused.
//
// `plan`, when given, is RowPlan(jobs, count) made before (for the lanes in
// use); else the walk makes it.
//
// `after_block`, when given, is called after the numeric columns of packets
// [first, end) of each block (block-relative; the block's first packet is
// packet `base` of the capture), and returns where it stopped, as
// decode_numeric_columns' after_block does.
struct FramedBlockHook {
    std::size_t (*run)(void* context, const PacketIndex& block, std::size_t base, std::size_t first,
                       std::size_t end) noexcept = nullptr;
    void* context = nullptr;
};

// Where the walk stopped and why, as FramedIndex says it, with the packets
// framed counted rather than listed.
struct FramedColumnsEnd {
    FrameStatus status = FrameStatus::ok;
    std::uint64_t offset = 0;  // where the walk stopped: the failing packet's start (ok: the buffer's end)
    __int128 size = 0;         // the size the failing packet gives (partial: 0 when its length field is cut)
    std::size_t count = 0;     // packets framed
    std::size_t failed = 0;    // the first packet a column refused, or `count`
    std::int64_t failed_offset = 0, failed_size = 0;  // where that packet lies
    std::size_t recent = 0;    // the last packets framed, oldest first: offsets and sizes
    std::int64_t last_offsets[3] = {}, last_sizes[3] = {};
};

// Packets framed per block: their offsets and sizes are kept on the stack.
constexpr std::size_t framed_block = 1024;

// A block of packets of at most this many bytes on average is in cache
// whole once framed: the walk reads each one's length, and the processor
// fetches the lines between as it follows the walk. Its columns are read
// without walking it again or asking for it ahead.
constexpr std::uint64_t framed_in_cache = 256;

FramedColumnsEnd decode_framed_columns(ByteView data, const ColumnField& length, std::int64_t adjust,
                                       const ColumnJob* jobs, std::size_t count, std::size_t capacity,
                                       FramedBlockHook after_block = {}, const RowPlan* plan = nullptr) noexcept;

}  // namespace bitframe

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

struct FramedIndex {
    std::vector<std::int64_t> offsets;  // packet i is data[offsets[i], offsets[i] + sizes[i])
    std::vector<std::int64_t> sizes;
    FrameStatus status = FrameStatus::ok;
    std::uint64_t offset = 0;  // where the walk stopped: the failing packet's start (ok: the buffer's end)
    __int128 size = 0;         // the size the failing packet gives (partial: 0 when its length field is cut)
};

// Frames `data` by `length_field` (1 to 64 bits; anything else frames
// nothing and reports empty_packet at offset 0 with size 0).
FramedIndex frame_by_length(ByteView data, const ColumnField& length_field, std::int64_t adjust) noexcept;

}  // namespace bitframe

// Packets grouped by the value of a key field (an APID, a packet type).
//
//   keys:    7  3  7  7  3  9            one per packet
//   values:  3  7  9                     the distinct keys, ascending
//   starts:  0  2  5  6                  group g is order[starts[g], starts[g + 1])
//   order:   1  4  0  2  3  5            each group's packets, in packet order
//
// Beside `order`, the packets' offsets and sizes in the same arrangement, so
// that each group's stretch is an index of its own packets.
//
// Two walks over the keys and no sort of the packets: the first counts each
// distinct key's packets, the second puts every packet in its place. A key
// is found in a small hash table (most captures have a few dozen keys), with
// the previous packet's key tried first.
//
// Contract: never throws; the only allocations are the table and the small
// vectors of values and starts, and failing one is reported by returning
// false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/column_decoder.hpp"

namespace bitframe {

struct KeyGroups {
    std::vector<std::uint64_t> values;
    std::vector<std::int64_t> starts;  // values.size() + 1 of them
};

// Groups packets [0, index.count) by keys[i]; `order`, `offsets` and `sizes`
// hold index.count elements each.
bool group_by_key(const PacketIndex& index, const std::uint64_t* keys, KeyGroups& groups, std::int64_t* order,
                  std::int64_t* offsets, std::int64_t* sizes) noexcept;

}  // namespace bitframe

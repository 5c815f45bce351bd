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

// Distinct keys, each given a number in the order first met. Open
// addressing, at most half full; the previous key is tried first, since
// packets of one kind often come in runs.
class KeyTable {
public:
    // The key's number, added when it is new (may throw std::bad_alloc).
    std::size_t number(std::uint64_t key) {
        if (key == last_key_ && !keys_.empty()) return last_number_;
        if (2 * (keys_.size() + 1) > entries_.size()) grow();
        std::size_t at = home(key);
        while (entries_[at].number != 0 && entries_[at].key != key) at = (at + 1) & (entries_.size() - 1);
        if (entries_[at].number == 0) {
            keys_.push_back(key);
            entries_[at] = {key, keys_.size()};
        }
        last_key_ = key;
        last_number_ = entries_[at].number - 1;
        return last_number_;
    }
    // The keys by number.
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }
    // The numbers in ascending order of their keys.
    std::vector<std::size_t> ranked() const;

private:
    struct Entry {
        std::uint64_t key = 0;
        std::size_t number = 0;  // the key's number + 1; 0: empty
    };
    std::size_t home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void grow();
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> keys_;
    unsigned shift_ = 64;
    std::uint64_t last_key_ = 0;
    std::size_t last_number_ = 0;
};

struct KeyGroups {
    std::vector<std::uint64_t> values;
    std::vector<std::int64_t> starts;  // values.size() + 1 of them
};

// Groups packets [0, index.count) by keys[i]; `order`, `offsets` and `sizes`
// hold index.count elements each.
bool group_by_key(const PacketIndex& index, const std::uint64_t* keys, KeyGroups& groups, std::int64_t* order,
                  std::int64_t* offsets, std::int64_t* sizes) noexcept;

}  // namespace bitframe

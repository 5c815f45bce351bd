/*
 * Groups packets by key with a counting sort. A first pass numbers the distinct keys through the
 * hash table and counts their packets; the ranking then orders those numbers by key, and a second
 * pass writes packets into their group's slice of the output arrays, keeping capture order within
 * a group.
 */
#include "decoder/key_groups.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <numeric>
#include <stdexcept>

namespace bitframe {

void KeyTable::grow() {
    // Starting at 64 and doubling keeps the size a power of two, which the probe mask and the
    // shift rely on: 64 entries give a shift of 58.
    std::vector<Entry> old(entries_.empty() ? 64 : 2 * entries_.size());
    old.swap(entries_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(entries_.size()));
    for (const Entry& e : old) {
        if (e.number == 0) continue;
        // A taken slot passes the entry on, wrapping to slot 0; the doubled table has room, so the
        // search ends.
        std::size_t at = home(e.key);
        while (entries_[at].number != 0) at = (at + 1) & (entries_.size() - 1);
        entries_[at] = e;
    }
}

std::vector<std::size_t> KeyTable::ranked() const {
    std::vector<std::size_t> numbers(keys_.size());
    std::iota(numbers.begin(), numbers.end(), std::size_t{0});
    std::sort(numbers.begin(), numbers.end(), [this](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    return numbers;
}

bool group_by_key(const PacketIndex& index, const std::uint64_t* keys, KeyGroups& groups, std::int64_t* order,
                  std::int64_t* offsets, std::int64_t* sizes) noexcept {
    try {
        const std::size_t count = index.count;
        KeyTable table;
        std::vector<std::int64_t> counts;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t k = table.number(keys[i]);
            if (k == counts.size()) counts.push_back(0);
            ++counts[k];
        }
        // The groups in ascending key order; `next` is where each number's
        // next packet goes.
        const std::vector<std::uint64_t>& found = table.keys();
        const std::vector<std::size_t> ranked = table.ranked();
        groups.values.resize(found.size());
        groups.starts.resize(found.size() + 1);
        std::vector<std::int64_t> next(found.size());
        std::int64_t at = 0;
        // Keys 7, 3, 7 get numbers 0, 1, 0 and counts 2, 1: key 3 goes first, `starts` becomes 0,
        // 1, 3 and `next` 1, 0.
        for (std::size_t g = 0; g < ranked.size(); ++g) {
            groups.values[g] = found[ranked[g]];
            groups.starts[g] = at;
            next[ranked[g]] = at;
            at += counts[ranked[g]];
        }
        // The closing bound lets the last group end at the next start too; with no packets it is
        // the sole entry, 0.
        groups.starts[found.size()] = at;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t k = table.number(keys[i]);
            if (k >= next.size()) return false;  // not a key the first walk met: the keys changed
            const std::int64_t to = next[k]++;
            order[to] = static_cast<std::int64_t>(i);
            if (index.offsets != nullptr) {
                offsets[to] = index.offsets[i];
                sizes[to] = index.sizes[i];
            } else {
                offsets[to] = static_cast<std::int64_t>(i * index.stride);
                sizes[to] = static_cast<std::int64_t>(index.stride);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace bitframe

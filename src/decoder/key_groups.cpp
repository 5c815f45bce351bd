#include "decoder/key_groups.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <numeric>
#include <stdexcept>

namespace bitframe {

namespace {

// Distinct keys, each given a number in the order first met. Open
// addressing, at most half full.
class KeyTable {
public:
    // The key's number, added when it is new.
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
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }

private:
    struct Entry {
        std::uint64_t key = 0;
        std::size_t number = 0;  // the key's number + 1; 0: empty
    };
    std::size_t home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void grow() {
        std::vector<Entry> old(entries_.empty() ? 64 : 2 * entries_.size());
        old.swap(entries_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(entries_.size()));
        for (const Entry& e : old) {
            if (e.number == 0) continue;
            std::size_t at = home(e.key);
            while (entries_[at].number != 0) at = (at + 1) & (entries_.size() - 1);
            entries_[at] = e;
        }
    }
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> keys_;
    unsigned shift_ = 64;
    std::uint64_t last_key_ = 0;
    std::size_t last_number_ = 0;
};

}  // namespace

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
        std::vector<std::size_t> ranked(found.size());
        std::iota(ranked.begin(), ranked.end(), std::size_t{0});
        std::sort(ranked.begin(), ranked.end(), [&found](std::size_t a, std::size_t b) { return found[a] < found[b]; });
        groups.values.resize(found.size());
        groups.starts.resize(found.size() + 1);
        std::vector<std::int64_t> next(found.size());
        std::int64_t at = 0;
        for (std::size_t g = 0; g < ranked.size(); ++g) {
            groups.values[g] = found[ranked[g]];
            groups.starts[g] = at;
            next[ranked[g]] = at;
            at += counts[ranked[g]];
        }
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

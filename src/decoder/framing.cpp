#include "decoder/framing.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "decoder/key_groups.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/row_columns.hpp"

namespace bitframe {

namespace {

// Asks for huge pages behind a large index. An index is about as large as
// the capture it frames when packets are small (16 bytes a packet), and
// faulting it in 4 KiB at a time cost more than the walk itself; numpy asks
// the same for its own large arrays. Only a hint: nothing depends on it.
void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Grows both halves of the index to room for `n` packets.
void reserve_index(FramedIndex& r, std::size_t n) {
    r.offsets.reserve(n);
    r.sizes.reserve(n);
    advise_huge_pages(r.offsets.data(), r.offsets.capacity() * sizeof(std::int64_t));
    advise_huge_pages(r.sizes.data(), r.sizes.capacity() * sizeof(std::int64_t));
}

// An unsigned field of a packet (1 to 64 bits), read from the capture at the
// packet's start.
class FieldReader {
public:
    explicit FieldReader(const ColumnField& f) noexcept
        : f_(f),
          first_byte_(f.start >> 3),
          shift_(static_cast<unsigned>(f.start & 7)),
          // A big-endian field that one word holds (a CCSDS length or APID)
          // is read with a single load wherever eight bytes from its first
          // byte lie inside the capture.
          one_load_(!f.little && !f.reverse && shift_ + f.bits <= 64) {}

    // `rest`: the capture from the packet's start on, holding the field's
    // `need` bytes.
    std::uint64_t value(ByteView rest) const noexcept {
        return one_load_ && rest.size() >= 8 && rest.size() - 8 >= first_byte_
                   ? word_bits(rest.data() + first_byte_, shift_, f_.bits)
                   : field_value(rest, f_.start, f_.bits, f_.little, f_.reverse);
    }
    std::uint64_t need() const noexcept { return f_.need; }

private:
    const ColumnField& f_;
    std::uint64_t first_byte_;
    unsigned shift_;
    bool one_load_;
};

// One step of the walk: the size of the packet at `at` as its length field
// gives it, or why no packet can be framed there.
class Framer {
public:
    Framer(const ColumnField& f, std::int64_t adjust) noexcept : length_(f), adjust_(adjust) {}

    // The packet's size, or 0 with `status` and `size` set to why it fails.
    std::uint64_t step(ByteView data, std::uint64_t at, FrameStatus& status, __int128& size) const noexcept {
        // Each length field is found from the one before, a chain of loads
        // that the processor's own prefetching does not run far enough ahead
        // of: the capture 4 KiB on is asked for now (a kilobyte on made a
        // walk on 40- to 120-byte packets 3.6 times as fast, in a C++ timing
        // of the walk alone, on a 2-core machine; on a 15-core one with
        // faster memory, 4 KiB framed and decoded 51-byte packets in one walk
        // 16% faster than one).
        __builtin_prefetch(data.data() + std::min<std::uint64_t>(at + prefetch_distance, data.size() - 1));
        const ByteView rest = data.subspan(at);
        if (rest.size() < length_.need()) {
            status = FrameStatus::partial;
            size = 0;
            return 0;
        }
        size = static_cast<__int128>(length_.value(rest)) + adjust_;
        if (size <= 0) status = FrameStatus::empty_packet;
        else if (size < static_cast<__int128>(length_.need())) status = FrameStatus::short_length;
        else if (size > static_cast<__int128>(rest.size())) status = FrameStatus::partial;
        else return static_cast<std::uint64_t>(size);
        return 0;
    }

    // Whether the packet at `at` is `size` bytes long, `size` being one that
    // step gave before, as step would frame it: its length field is
    // compared with the value such a packet has instead of read to find
    // the next packet, so that where packets of one size follow one another
    // the loads need not wait for one another, as a chain of steps makes
    // them.
    bool same_size(ByteView data, std::uint64_t at, std::uint64_t size) const noexcept {
        __builtin_prefetch(data.data() + std::min<std::uint64_t>(at + prefetch_distance, data.size() - 1));
        return data.size() - at >= size &&
               static_cast<__int128>(length_.value(data.subspan(at))) == static_cast<__int128>(size) - adjust_;
    }
    // The packets from `at` on that are `size` bytes long, up to `most`,
    // into `offsets` and `sizes`. Returns how many, `at` moved past them.
    std::size_t same_sizes(ByteView data, std::uint64_t& at, std::uint64_t size, std::int64_t* offsets,
                           std::int64_t* sizes, std::size_t most) const noexcept {
        std::size_t n = 0;
        for (; n < most && same_size(data, at, size); ++n) {
            offsets[n] = static_cast<std::int64_t>(at);
            sizes[n] = static_cast<std::int64_t>(size);
            at += size;
        }
        return n;
    }

private:
    static constexpr std::uint64_t prefetch_distance = 4096;
    FieldReader length_;
    std::int64_t adjust_;
};

}  // namespace

FramedIndex frame_by_length(ByteView data, const ColumnField& f, std::int64_t adjust) noexcept {
    FramedIndex r;
    if (f.bits == 0 || f.bits > 64) {
        r.status = FrameStatus::empty_packet;
        return r;
    }
    const Framer framer(f, adjust);
    std::uint64_t at = 0;
    try {
        while (at < data.size()) {
            r.offset = at;
            const std::uint64_t size = framer.step(data, at, r.status, r.size);
            if (size == 0) return r;
            if (r.offsets.size() == r.offsets.capacity()) {
                // Room for as many packets as the first one's size suggests
                // (exact when they are all alike, one doubling when not), but
                // never an index larger than the capture: a first packet of
                // a few bytes says little about the rest. Later, twice the
                // room, asked for here so that it gets huge pages too.
                const std::size_t guess =
                    std::min<std::size_t>(data.size() / static_cast<std::size_t>(size), data.size() / 16) + 1;
                reserve_index(r, std::max(guess, 2 * r.offsets.size()));
            }
            r.offsets.push_back(static_cast<std::int64_t>(at));
            r.sizes.push_back(static_cast<std::int64_t>(size));
            at += size;
        }
    } catch (const std::bad_alloc&) {
        r.status = FrameStatus::no_memory;
    } catch (const std::length_error&) {
        r.status = FrameStatus::no_memory;
    }
    if (r.status == FrameStatus::no_memory) {
        r.offsets.resize(r.sizes.size());  // the packets recorded whole
        r.offset = at;
        return r;
    }
    r.status = FrameStatus::ok;
    r.offset = at;
    r.size = 0;
    return r;
}

IndexRun::~IndexRun() {
#if defined(__linux__)
    if (mapped_) {
        munmap(data_, capacity_ * sizeof(std::int64_t));
        return;
    }
#endif
    std::free(data_);
}

bool IndexRun::grow() noexcept {
    // Twice the room each time, from a few values: a capture may have a
    // great many keys with a packet or two each.
    const std::size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t)) return false;
    const std::size_t bytes = capacity * sizeof(std::int64_t);
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
    // From 2 MiB on (a power of two, so a whole number of pages), pages of
    // its own: the heap's realloc copies a block of that size on every
    // growth, and faults its pages in 4 KiB at a time.
    constexpr std::size_t own_pages = std::size_t{2} << 20;
    if (bytes >= own_pages) {
        void* grown;
        if (mapped_) {
            grown = mremap(data_, capacity_ * sizeof(std::int64_t), bytes, MREMAP_MAYMOVE);
        } else {
            grown = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown != MAP_FAILED) {
                std::memcpy(grown, data_, size_ * sizeof(std::int64_t));
                std::free(data_);
            }
        }
        if (grown == MAP_FAILED) return false;
        data_ = static_cast<std::int64_t*>(grown);
        capacity_ = capacity;
        mapped_ = true;
        advise_huge_pages(data_, bytes);
        return true;
    }
#endif
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) return false;
    data_ = static_cast<std::int64_t*>(grown);
    capacity_ = capacity;
    return true;
}

KeyedFraming frame_by_key(ByteView data, const ColumnField& length, std::int64_t adjust,
                          const ColumnField& key) noexcept {
    KeyedFraming r;
    if (length.bits == 0 || length.bits > 64 || key.bits == 0 || key.bits > 64) {
        r.status = FrameStatus::empty_packet;
        return r;
    }
    const Framer framer(length, adjust);
    const FieldReader reader(key);
    std::uint64_t at = 0;
    try {
        KeyTable table;
        std::vector<KeyedGroup> found;  // by the key's number
        for (; at < data.size(); ++r.count) {
            r.offset = at;
            const std::uint64_t size = framer.step(data, at, r.status, r.size);
            if (size == 0) break;
            if (key.need > size) {
                r.key_cut = true;
                break;
            }
            // The packet filed under its key, then the packets after it of
            // its size likewise (they hold the key too).
            for (;;) {
                const std::uint64_t value = reader.value(data.subspan(at));
                const std::size_t k = table.number(value);
                if (k == found.size()) {
                    found.emplace_back();
                    found.back().key = value;
                }
                if (!found[k].offsets.push(static_cast<std::int64_t>(at)) ||
                    !found[k].sizes.push(static_cast<std::int64_t>(size)))
                    throw std::bad_alloc();
                at += size;
                if (!framer.same_size(data, at, size)) break;
                ++r.count;
                r.offset = at;
            }
        }
        for (const std::size_t k : table.ranked()) r.groups.push_back(std::move(found[k]));
    } catch (const std::bad_alloc&) {
        r.status = FrameStatus::no_memory;
        r.groups.clear();
        return r;
    } catch (const std::length_error&) {
        r.status = FrameStatus::no_memory;
        r.groups.clear();
        return r;
    }
    if (at >= data.size() && !r.key_cut) {
        r.status = FrameStatus::ok;
        r.offset = at;
        r.size = 0;
    }
    return r;
}

namespace {

// What the column loops see of a block: its packets, and where the block
// starts among the capture's packets.
struct FramedBlock {
    FramedBlockHook outer;
    const PacketIndex* block = nullptr;
    std::size_t base = 0;
};

std::size_t run_framed_hook(void* context, std::size_t first, std::size_t end) noexcept {
    const auto* b = static_cast<const FramedBlock*>(context);
    return b->outer.run(b->outer.context, *b->block, b->base, first, end);
}

}  // namespace

FramedColumnsEnd decode_framed_columns(ByteView data, const ColumnField& length, std::int64_t adjust,
                                       const ColumnJob* jobs, std::size_t count, std::size_t capacity,
                                       FramedBlockHook after_block) noexcept {
    FramedColumnsEnd r;
    if (length.bits == 0 || length.bits > 64) {
        r.status = FrameStatus::empty_packet;
        return r;
    }
    // Each block's jobs: the columns' own, moved on to the block's first packet.
    std::unique_ptr<ColumnJob[]> moved(new (std::nothrow) ColumnJob[count == 0 ? 1 : count]);
    if (!moved) {
        r.status = FrameStatus::no_memory;
        return r;
    }
    // The stores as one call over every packet would make them: past the
    // cache when the columns could not stay in it anyway.
    std::uint64_t row_bytes = 0;
    for (std::size_t k = 0; k < count; ++k) row_bytes += element_size(jobs[k].type);
    const std::uint64_t expected = std::min<std::uint64_t>(capacity, data.size() / std::max<std::uint64_t>(length.need, 1));
    const ColumnStores stores =
        row_bytes * expected >= (std::uint64_t{8} << 20) ? ColumnStores::streaming : ColumnStores::cached;

    // Which columns are read by groups: worked out once for the walk.
    const RowPlan rows(jobs, count);
    const Framer framer(length, adjust);
    std::int64_t offsets[framed_block], sizes[framed_block];
    const PacketIndex empty{data, 0, 0, offsets, sizes};
    FramedBlock hook{after_block, &empty, 0};
    bool decoding = true;
    std::uint64_t at = 0;
    for (;;) {
        // Frame a block of packets...
        std::size_t n = 0;
        bool stopped = false;
        bool alike = true;  // every packet of the block the size of its first
        for (; n < framed_block; ++n) {
            if (at >= data.size()) {
                stopped = true;
                break;
            }
            const std::uint64_t size = framer.step(data, at, r.status, r.size);
            if (size == 0) {
                stopped = true;
                break;
            }
            offsets[n] = static_cast<std::int64_t>(at);
            sizes[n] = static_cast<std::int64_t>(size);
            alike = alike && sizes[n] == sizes[0];
            at += size;
            n += framer.same_sizes(data, at, size, offsets + n + 1, sizes + n + 1, framed_block - n - 1);
        }
        // ...and read its columns while its packets are in cache. After a
        // refusal the walk only frames, to find a framing fault further on.
        if (decoding && n > 0) {
            const std::size_t take = std::min(n, capacity - std::min(capacity, r.count));
            // Packets of one size back to back (a capture of one kind of
            // packet) are read as fixed-size ones, without the index: the
            // column loops then take the fixed-size loop's fast path.
            const auto first = static_cast<std::size_t>(offsets[0]);
            const auto stride = static_cast<std::uint64_t>(sizes[0]);
            const PacketIndex part = alike ? PacketIndex{data.subspan(first, take * stride), take, stride}
                                           : PacketIndex{data, take, 0, offsets, sizes};
            for (std::size_t k = 0; k < count; ++k) {
                moved[k] = jobs[k];
                moved[k].out = static_cast<unsigned char*>(jobs[k].out) + r.count * element_size(jobs[k].type);
            }
            hook.block = &part;
            hook.base = r.count;
            const BlockHook block_hook = after_block.run != nullptr ? BlockHook{run_framed_hook, &hook} : BlockHook{};
            const std::size_t done =
                take == 0 ? 0 : decode_numeric_columns(part, moved.get(), count, take, stores, block_hook, nullptr, &rows);
            hook.block = &empty;
            if (done < n) {
                decoding = false;
                r.failed = r.count + done;
                r.failed_offset = offsets[done];
                r.failed_size = sizes[done];
            }
        }
        // The last packets framed, for a message about what follows them.
        for (std::size_t j = n > std::size(r.last_offsets) ? n - std::size(r.last_offsets) : 0; j < n; ++j) {
            if (r.recent == std::size(r.last_offsets)) {
                std::copy(r.last_offsets + 1, std::end(r.last_offsets), r.last_offsets);
                std::copy(r.last_sizes + 1, std::end(r.last_sizes), r.last_sizes);
                --r.recent;
            }
            r.last_offsets[r.recent] = offsets[j];
            r.last_sizes[r.recent] = sizes[j];
            ++r.recent;
        }
        r.count += n;
        if (stopped) break;
    }
    r.offset = at;
    if (at >= data.size()) {
        r.status = FrameStatus::ok;
        r.size = 0;
    }
    if (decoding) r.failed = r.count;
    return r;
}

}  // namespace bitframe

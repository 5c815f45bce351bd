#include "decoder/framing.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "decoder/framer.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/row_columns.hpp"

namespace bitframe {

using framing_detail::Framer;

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

// Grows both halves of the index to `n` packets, their room asked for
// first so that it gets huge pages (the elements past those framed are
// left unset, for the walk to write).
void grow_index(FramedIndex& r, std::size_t n) {
    r.offsets.reserve(n);
    r.sizes.reserve(n);
    advise_huge_pages(r.offsets.data(), r.offsets.capacity() * sizeof(std::int64_t));
    advise_huge_pages(r.sizes.data(), r.sizes.capacity() * sizeof(std::int64_t));
    r.offsets.resize(n);
    r.sizes.resize(n);
}

}  // namespace

FramedIndex frame_by_length(ByteView data, const ColumnField& f, std::int64_t adjust) noexcept {
    FramedIndex r;
    if (f.bits == 0 || f.bits > 64) {
        r.status = FrameStatus::empty_packet;
        return r;
    }
    const Framer framer(f, adjust);
    std::uint64_t at = 0;
    std::size_t count = 0;  // packets framed; the index has room for more
    std::uint64_t last = 0;  // the size of the packet before
    try {
        while (at < data.size()) {
            r.offset = at;
            const std::uint64_t size = framer.step(data, at, r.status, r.size);
            if (size == 0) break;
            if (r.offsets.size() == count) {
                // Room for as many packets as the first one's size suggests
                // (exact when they are all alike, one doubling when not), but
                // never an index larger than the capture: a first packet of
                // a few bytes says little about the rest. Later, twice the
                // room.
                const std::size_t guess =
                    std::min<std::size_t>(data.size() / static_cast<std::size_t>(size), data.size() / 16) + 1;
                grow_index(r, std::max(guess, 2 * r.offsets.size()));
            }
            r.offsets[count] = static_cast<std::int64_t>(at);
            r.sizes[count] = static_cast<std::int64_t>(size);
            at += size;
            ++count;
            // The packets after it of its size framed without each waiting
            // on the length before, once two of one size have followed one
            // another: where sizes vary from packet to packet, comparing the
            // next length with the size before failed nearly every time and
            // cost more than it saved. Up to a block, in the room the index
            // has (it grows at the next packet framed by a step).
            if (size == last) {
                const std::size_t most = std::min(framed_block, r.offsets.size() - count);
                count += framer.same_sizes(data, at, size, r.offsets.data() + count, r.sizes.data() + count, most);
            }
            last = size;
        }
    } catch (const std::bad_alloc&) {
        r.status = FrameStatus::no_memory;
    } catch (const std::length_error&) {
        r.status = FrameStatus::no_memory;
    }
    // The index cut to the packets framed (the room past them is let go of
    // only by the index's owner).
    r.offsets.resize(std::min(count, r.offsets.size()));
    r.sizes.resize(r.offsets.size());
    if (r.status == FrameStatus::no_memory) {
        r.offset = at;
        return r;
    }
    if (at < data.size()) return r;  // a packet that cannot be framed, as step says
    r.status = FrameStatus::ok;
    r.offset = at;
    r.size = 0;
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
                                       FramedBlockHook after_block, const RowPlan* plan) noexcept {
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

    // Which columns are read by groups: worked out once for the walk, unless given.
    std::optional<RowPlan> own;
    if (plan == nullptr) plan = &own.emplace(jobs, count);
    const RowPlan& rows = *plan;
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
            PacketIndex part = alike ? PacketIndex{data.subspan(first, take * stride), take, stride}
                                     : PacketIndex{data, take, 0, offsets, sizes};
            part.in_cache = static_cast<std::uint64_t>(offsets[n - 1] + sizes[n - 1] - offsets[0]) <= framed_in_cache * n;
            for (std::size_t k = 0; k < count; ++k) {
                moved[k] = jobs[k];
                moved[k].out = static_cast<unsigned char*>(jobs[k].out) + r.count * element_size(jobs[k].type);
            }
            hook.block = &part;
            hook.base = r.count;
            const BlockHook block_hook = after_block.run != nullptr ? BlockHook{run_framed_hook, &hook} : BlockHook{};
            // Packets of one size: the next block's bytes asked for while
            // this one is read (as many as this one took, from where the
            // walk goes on), so that the walk does not wait for them.
            RowPrefetch next;
            if (alike) {
                next.from = reinterpret_cast<std::uintptr_t>(data.data()) + at;
                next.to = next.from + take * stride;
            }
            const std::size_t done = take == 0 ? 0 : decode_numeric_columns(part, moved.get(), count, take, stores,
                                                                            block_hook, nullptr, &rows, &next);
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

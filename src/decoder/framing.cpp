#include "decoder/framing.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "decoder/packet_parser.hpp"

namespace bitframe {

namespace {

// Asks for huge pages behind a large index. An index is about as large as
// the capture it frames when packets are small (16 bytes a packet), and
// faulting it in 4 KiB at a time cost more than the walk itself; numpy asks
// the same for its own large arrays. Only a hint: nothing depends on it.
void advise_huge_pages(std::vector<std::int64_t>& v) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const std::size_t bytes = v.capacity() * sizeof(std::int64_t);
    if (bytes < 2 * huge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)v;
#endif
}

// Grows both halves of the index to room for `n` packets.
void reserve_index(FramedIndex& r, std::size_t n) {
    r.offsets.reserve(n);
    r.sizes.reserve(n);
    advise_huge_pages(r.offsets);
    advise_huge_pages(r.sizes);
}

}  // namespace

FramedIndex frame_by_length(ByteView data, const ColumnField& f, std::int64_t adjust) noexcept {
    FramedIndex r;
    if (f.bits == 0 || f.bits > 64) {
        r.status = FrameStatus::empty_packet;
        return r;
    }
    // A big-endian length field that one word holds (a CCSDS length, for
    // one) is read with a single load wherever eight bytes from its first
    // byte lie inside the capture.
    const std::uint64_t first_byte = f.start >> 3;
    const unsigned shift = static_cast<unsigned>(f.start & 7);
    const bool one_load = !f.little && !f.reverse && shift + f.bits <= 64;
    std::uint64_t at = 0;
    try {
        while (at < data.size()) {
            const ByteView rest = data.subspan(at);
            r.offset = at;
            if (rest.size() < f.need) {
                r.status = FrameStatus::partial;
                r.size = 0;
                return r;
            }
            const std::uint64_t value = one_load && rest.size() >= 8 && rest.size() - 8 >= first_byte
                                            ? word_bits(rest.data() + first_byte, shift, f.bits)
                                            : field_value(rest, f.start, f.bits, f.little, f.reverse);
            const __int128 size = static_cast<__int128>(value) + adjust;
            r.size = size;
            if (size <= 0) {
                r.status = FrameStatus::empty_packet;
                return r;
            }
            if (size < static_cast<__int128>(f.need)) {
                r.status = FrameStatus::short_length;
                return r;
            }
            if (size > static_cast<__int128>(rest.size())) {
                r.status = FrameStatus::partial;
                return r;
            }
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
            at += static_cast<std::uint64_t>(size);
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

}  // namespace bitframe

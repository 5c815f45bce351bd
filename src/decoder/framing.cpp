#include "decoder/framing.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "decoder/packet_parser.hpp"

namespace bitframe {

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
            if (r.offsets.empty()) {
                // Room for as many packets as the first one's size suggests
                // (exact when they are all alike, one doubling when not), but
                // never an index larger than the capture: a first packet of
                // a few bytes says little about the rest.
                const std::size_t guess =
                    std::min<std::size_t>(data.size() / static_cast<std::size_t>(size), data.size() / 16) + 1;
                r.offsets.reserve(guess);
                r.sizes.reserve(guess);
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

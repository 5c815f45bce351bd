// The two readers a walk over length-framed packets is made of: a packet's
// unsigned field (a length, a key) read at its start, and one step of the
// walk from a packet to the next. Shared by the walks that only frame, that
// frame and decode, and that frame, key and decode.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/bits.hpp"
#include "decoder/column_jobs.hpp"
#include "decoder/framing.hpp"
#include "decoder/packet_parser.hpp"

namespace bitframe::framing_detail {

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
    // Where value takes one word load: the field's first byte, its first bit
    // there and its width (a word's bits (w << shift) >> (64 - bits), w the
    // big-endian word at that byte).
    bool one_load() const noexcept { return one_load_; }
    std::uint64_t first_byte() const noexcept { return first_byte_; }
    unsigned shift() const noexcept { return shift_; }
    std::uint32_t bits() const noexcept { return f_.bits; }

private:
    ColumnField f_;  // its own copy: a reader may outlive the field it was made from
    std::uint64_t first_byte_;
    unsigned shift_;
    bool one_load_;
};

// One step of the walk: the size of the packet at `at` as its length field
// gives it, or why no packet can be framed there.
class Framer {
public:
    Framer(const ColumnField& f, std::int64_t adjust) noexcept : length_(f), adjust_(adjust) {}

    // The packet's size, or 0 with `status` and `size` set to why it fails
    // (neither is written for a packet that is framed).
    std::uint64_t step(ByteView data, std::uint64_t at, FrameStatus& status, __int128& size) const noexcept {
        // Each length field is found from the one before, a chain of loads
        // that the processor's own prefetching does not run far enough ahead
        // of: the capture 4 KiB on is asked for now (a kilobyte on made a
        // walk on 40- to 120-byte packets 3.6 times as fast, in a C++ timing
        // of the walk alone, on a 2-core machine; on a 15-core one with
        // faster memory, 4 KiB framed and decoded 51-byte packets in one walk
        // 16% faster than one).
        ask_ahead(data, at);
        const ByteView rest = data.subspan(at);
        if (rest.size() < length_.need()) {
            status = FrameStatus::partial;
            size = 0;
            return 0;
        }
        // The size in 64 bits, for the chain of steps: the compiler kept a
        // 128-bit sum in memory, and the walk waited on its store and load
        // at every packet (5.8 ns a packet against 2 for the loads alone).
        const std::uint64_t value = length_.value(rest);
        const std::uint64_t sum = value + static_cast<std::uint64_t>(adjust_);  // modulo 2^64
        // The sum is the size where it did not wrap: with a positive adjust
        // it is then no less than the value, with a negative one less.
        const bool exact = adjust_ >= 0 ? sum >= value : sum < value;
        if (exact && sum >= length_.need() && sum <= rest.size()) return sum;  // need is at least 1
        return refuse(value, status, size);
    }

    // The length field's value in a packet of `size` bytes, where a field
    // can hold it: has_length's `value`.
    bool length_for(std::uint64_t size, std::uint64_t& value) const noexcept {
        const std::uint64_t v = size - static_cast<std::uint64_t>(adjust_);  // modulo 2^64
        // Exact where it did not wrap: with a positive adjust no more than
        // the size, with a negative one more.
        if (adjust_ >= 0 ? v > size : v <= size) return false;
        value = v;
        return true;
    }
    // Whether the packet at `at` is `size` bytes long, `size` being one that
    // step gave before and `value` its length field's (length_for), as step
    // would frame it: its length field is compared with the value instead
    // of read to find the next packet, so that where packets of one size
    // follow one another the loads need not wait for one another, as a
    // chain of steps makes them.
    bool has_length(ByteView data, std::uint64_t at, std::uint64_t size, std::uint64_t value) const noexcept {
        ask_ahead(data, at);
        return data.size() - at >= size && length_.value(data.subspan(at)) == value;
    }
    // The packets from `at` on that are `size` bytes long (one that step
    // gave), up to `most`, into `offsets` and `sizes`. Returns how many,
    // `at` moved past them.
    std::size_t same_sizes(ByteView data, std::uint64_t& at, std::uint64_t size, std::int64_t* offsets,
                           std::int64_t* sizes, std::size_t most) const noexcept {
        std::uint64_t value = 0;
        if (!length_for(size, value)) return 0;
        std::size_t n = 0;
        for (; n < most && has_length(data, at, size, value); ++n) {
            offsets[n] = static_cast<std::int64_t>(at);
            sizes[n] = static_cast<std::int64_t>(size);
            at += size;
        }
        return n;
    }

    const FieldReader& length() const noexcept { return length_; }
    static constexpr std::uint64_t prefetch_distance = 4096;
    // Asks for the capture prefetch_distance bytes on from `at`. A hint, by
    // address: past the capture's end nothing is read and nothing faults,
    // so it needs no bound.
    static void ask_ahead(ByteView data, std::uint64_t at) noexcept {
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(data.data()) + at +
                                                         prefetch_distance));
    }

private:
    // Why a packet whose length field holds `value`, and which step could
    // not frame, cannot be framed.
    [[gnu::cold, gnu::noinline]] std::uint64_t refuse(std::uint64_t value, FrameStatus& status,
                                                      __int128& size) const noexcept {
        size = static_cast<__int128>(value) + adjust_;
        if (size <= 0) status = FrameStatus::empty_packet;
        else if (size < static_cast<__int128>(length_.need())) status = FrameStatus::short_length;
        else status = FrameStatus::partial;  // more than the bytes left
        return 0;
    }

    FieldReader length_;
    std::int64_t adjust_;
};

}  // namespace bitframe::framing_detail

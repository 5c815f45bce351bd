// What a column read is given: the packets of a capture (PacketIndex), a
// field placed in them (ColumnField), and a column to fill with its values
// (ColumnJob). Plain values, shared by the column loops
// (decoder/column_decoder.hpp) and the groups that read fields side by side
// (decoder/row_columns.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/bits.hpp"
#include "common/byte_shuffle.hpp"
#include "common/column_types.hpp"
#include "common/vocabulary.hpp"

namespace bitframe {

struct PacketIndex {
    ByteView data;
    std::size_t count = 0;
    std::uint64_t stride = 0;                // fixed-size packets when offsets is null
    const std::int64_t* offsets = nullptr;   // else: packet i is data[offsets[i], offsets[i] + sizes[i])
    const std::int64_t* sizes = nullptr;
    // Indexed packets: every one is at least this many bytes (a bound the
    // maker of the index vouches for; 0 when it knows none). A column whose
    // field lies inside the bound reads every packet without testing its size.
    std::uint64_t least = 0;
    // False for an index taken from outside whose packets have not been
    // checked to lie inside the buffer: decode_numeric_columns then checks
    // each block's, in cache, before anything reads them, rather than the
    // caller checking the whole index in a pass over memory of its own.
    bool checked = true;
    // True when the packets' bytes have just been read into the cache (by
    // the walk that framed them, a block of at most a few thousand at a
    // time): decode_numeric_columns then neither walks them first nor asks
    // for them ahead, and reads them as one block.
    bool in_cache = false;

    // Packets [first, first + n), as an index of their own (the bound holds
    // for any of them).
    PacketIndex slice(std::size_t first, std::size_t n) const noexcept {
        PacketIndex part = *this;
        part.count = n;
        if (offsets == nullptr) {
            part.data = data.subspan(first * stride, n * stride);
        } else {
            part.offsets += first;
            part.sizes += first;
        }
        return part;
    }
    // The same packets, with `least` set to the smallest of their sizes.
    PacketIndex bounded() const noexcept {
        PacketIndex own = *this;
        if (offsets == nullptr) return own;
        std::uint64_t smallest = ~std::uint64_t{0};
        for (std::size_t i = 0; i < count; ++i) smallest = std::min(smallest, static_cast<std::uint64_t>(sizes[i]));
        own.least = count == 0 ? 0 : smallest;
        return own;
    }
    ByteView packet(std::size_t i) const noexcept {
        if (offsets == nullptr) return data.subspan(i * stride, stride);
        return data.subspan(static_cast<std::size_t>(offsets[i]), static_cast<std::size_t>(sizes[i]));
    }
    // True when every offset and size lies inside the buffer (checked once
    // by the caller of a column loop that takes an index from outside).
    bool valid() const noexcept;
};

// One field, placed: its first bit from the packet's start, and the packet
// size it needs (the end of its last byte; for an empty field, the byte it
// would start in). `need` saturates for fields that lie beyond any packet.
struct ColumnField {
    std::uint64_t start = 0;
    std::uint32_t bits = 0;
    Encoding encoding = Encoding::unsigned_binary;
    bool little = false;
    bool reverse = false;
    std::uint64_t need = 0;
    ByteShuffle shuffle;  // a byte order given as digits (integer and float fields); `little` is then false
};

// A column to fill: `field`'s values, elements of `type`, into `out`.
struct ColumnJob {
    ColumnField field;
    ColumnType type;
    void* out;
};

}  // namespace bitframe

// Packing columns of values into many packets at once: the mirror of
// decoder/column_decoder.hpp.
//
// The packets lie back to back, `stride` bytes each, and already hold
// everything that is the same in every packet (the caller builds one packet
// and repeats it). Each column then writes one field into every packet, its
// value taken from a typed array: the same encoder, serialisation, byte order
// step and placement as the packet builder, so a packet is what the builder
// makes of the same values. A value the encoder refuses stops the loop and
// its row is returned, for the caller to ask the builder why.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/column_types.hpp"
#include "common/vocabulary.hpp"
#include "encoder/packet_builder.hpp"

namespace bitframe {

struct PackColumn {
    std::uint64_t start = 0;  // the field's first bit in its packet
    std::uint32_t bits = 0;
    Encoding encoding = Encoding::unsigned_binary;  // the builder's: an integer encoding or a float family
    bool little = false;
    bool reverse = false;
    ColumnType type = ColumnType::i64;  // of `values`
    const void* values = nullptr;
};

// True when `encode_columns` packs values of `type` into fields of this
// encoding and width: integer columns into integer encodings, float32 and
// float64 columns into a width of a float family. Other pairs (and fields
// wider than 64 bits, which no number fills) are left to the builder.
bool pack_column_supported(Encoding encoding, std::uint32_t bits, ColumnType type) noexcept;

// Writes rows [0, count) of every column into packets [0, count). Returns the
// first row that any column refuses (every column has written the rows before
// it), or `count`. The fields must lie inside a packet of `stride` bytes.
std::size_t encode_columns(MutableBytes packets, std::size_t stride, const PackColumn* columns,
                           std::size_t column_count, std::size_t count) noexcept;

}  // namespace bitframe

// Captures: many packets back to back in one buffer, read a column at a time.
//
// A capture is cut into packets by a packet index (PacketIndex): either every
// packet is `stride` bytes, or packet i starts at offsets[i] and is sizes[i]
// bytes. A column is one recipe field read out of every packet in a single
// tight loop: the field's bit position, width, byte order and encoding are
// fixed before the loop, and each packet costs one field_value (the parser's
// own routine), the encoding's decoder and a store into the typed output.
//
// Nothing here allocates or throws, and nothing reads outside the buffer: a
// field that does not lie inside a packet, or that its decoder refuses, stops
// the loop and the packet's index is returned, so the caller can ask the
// per-packet parser why.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/bits.hpp"
#include "common/byte_shuffle.hpp"
#include "common/column_types.hpp"
#include "common/vocabulary.hpp"
#include "decoder/column_jobs.hpp"
#include "decoder/column_types.hpp"

namespace bitframe {

// Reads the field out of packets [0, limit) into out[0, limit). Returns the
// index of the first packet where the field does not lie inside the packet or
// fails to decode, or `limit` when every one was read.
std::size_t decode_numeric_column(const PacketIndex& index, const ColumnField& field, ColumnType type, void* out,
                                  std::size_t limit) noexcept;

// Several columns over the same packets. The packets are taken in blocks
// small enough to stay in cache while every column reads its field out of
// them, so a capture is read from memory once, not once per column. Returns
// the first packet any column refuses (every column is read up to it), or
// `limit`.
//
// How the columns are written: `cached`, with ordinary stores; `streaming`,
// each block's values gathered in a small buffer and then written past the
// cache in whole 64-byte lines (non-temporal stores), which spares memory the
// read of every line before it is written; `automatic`, streaming when the
// columns together are too large to stay in cache anyway. The values are the
// same every way.
// Each job (decoder/column_jobs.hpp) names a field, its column's type and
// the column.
//
// `after_block`, when given, is called after the columns of each block of
// packets [first, end), while the block is still in cache, so that other
// columns (text) can read it there rather than take the capture from memory
// again; it returns where it stopped (end when it read every packet), and
// the call stops there as at a refusal.
//
// An index that is not `checked` is checked a block at a time: at a block
// with a packet outside the buffer the call stops before reading any of it,
// sets *outside (which such a caller must pass) and returns the block's
// first packet.
//
// Columns whose fields a vector register can read many at a time go by the
// groups of a RowPlan (decoder/row_columns.hpp), the rest by their own
// loops; the values are the same. A caller that reads the same jobs over
// many calls can make the plan once and pass it (for these jobs' fields);
// otherwise each call makes its own. A caller whose packets are `in_cache`
// may pass `next`, bytes that the groups ask the memory for meanwhile (the
// walk's next block): a hint, which reads nothing.
enum class ColumnStores : std::uint8_t { automatic, cached, streaming };
struct BlockHook {
    std::size_t (*run)(void* context, std::size_t first, std::size_t end) noexcept = nullptr;
    void* context = nullptr;
};
class RowPlan;
struct RowPrefetch;
std::size_t decode_numeric_columns(const PacketIndex& index, const ColumnJob* jobs, std::size_t count,
                                   std::size_t limit, ColumnStores stores = ColumnStores::automatic,
                                   BlockHook after_block = {}, bool* outside = nullptr,
                                   const RowPlan* plan = nullptr, const RowPrefetch* next = nullptr) noexcept;

// Text columns: each packet's field decoded to UTF-8, exactly as the parser
// decodes it, and handed to a sink that stores it (the text is only valid
// during the call). Returns the packet it stopped at, `limit` when every one
// was read, and why it stopped. Unlike the numeric loops this one allocates
// (a buffer for fields that are not whole bytes at a byte boundary, and the
// decoded text of non-ASCII fields) and reports failing to as `no_memory`.
enum class TextStop : std::uint8_t { done, refused, sink_failed, no_memory };
struct TextColumnEnd {
    std::size_t packet = 0;
    TextStop why = TextStop::done;
};
using TextSink = bool (*)(void* context, std::size_t i, std::string_view utf8) noexcept;

// Copies n <= 16 bytes with two overlapping loads and stores of one width:
// text columns copy a few bytes a packet, where a call to memcpy cost more
// than the copy itself.
inline void copy_few_bytes(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
    const auto two = [&](auto word) {
        constexpr std::size_t w = sizeof word;
        decltype(word) a, b;
        std::memcpy(&a, from, w);
        std::memcpy(&b, from + n - w, w);
        std::memcpy(to, &a, w);
        std::memcpy(to + n - w, &b, w);
    };
    if (n >= 8) two(std::uint64_t{});
    else if (n >= 4) two(std::uint32_t{});
    else if (n >= 2) two(std::uint16_t{});
    else if (n == 1) to[0] = from[0];
}
// Texts handed over many at a time: texts [first, first + count) of the
// column, each `size` bytes (0 to `widest`) of ASCII, which is also their
// UTF-8. Text j is bytes [stride j, stride j + size) of `slots`. Texts of up
// to 16 bytes come in 16-byte slots whose rest is zero; longer ones in slots
// of their size rounded up to words, whose rest is unspecified.
struct AsciiRun {
    static constexpr std::size_t slot = 16;
    static constexpr std::size_t widest = 256;
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t size = 0;
    const unsigned char* slots = nullptr;
    std::size_t stride = slot;
};
using TextRunSink = bool (*)(void* context, const AsciiRun& run) noexcept;

// With `runs`, a column of whole-byte big-endian fields of up to
// AsciiRun::widest bytes at a byte boundary (short ones, of up to 15 bytes,
// at any bit) in a codec where ASCII is itself is read a block of packets at
// a time: each field copied into its slot with word loads, the block's
// copies checked for ASCII together, and an all-ASCII block handed to `runs`
// in one call. Other blocks, and other columns, go text by text to `sink`.
// The texts are the same either way.
TextColumnEnd decode_text_column(const PacketIndex& index, const ColumnField& field, TextSink sink, void* context,
                                 std::size_t limit, TextRunSink runs = nullptr) noexcept;

// Packet framing by a length field: decoder/framing.hpp.

}  // namespace bitframe

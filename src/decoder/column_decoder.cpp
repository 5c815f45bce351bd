#include "decoder/column_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/ascii.hpp"
#include "decoder/numeric_decoders.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/row_columns.hpp"
#include "decoder/single_byte.hpp"
#include "decoder/unicode.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define BITFRAME_STREAMING_STORES 1
#endif

namespace bitframe {

using numeric_decoders::NumberKind;
using numeric_decoders::ValueRange;

bool PacketIndex::valid() const noexcept {
    if (offsets == nullptr) return count == 0 || (stride != 0 && count <= data.size() / stride);
    for (std::size_t i = 0; i < count; ++i) {
        if (offsets[i] < 0 || sizes[i] < 0 || static_cast<std::uint64_t>(sizes[i]) < least) return false;
        const auto at = static_cast<std::uint64_t>(offsets[i]);
        if (at > data.size() || static_cast<std::uint64_t>(sizes[i]) > data.size() - at) return false;
    }
    return true;
}

namespace {

// Where a field lies in a packet of `size` bytes when one word holds it: the
// word's first byte (moved back from the packet's end when it would run past
// it, as extract_pattern does) and the field's first bit in it.
struct WordPlace {
    std::uint64_t byte;
    unsigned at;
};
// word_place places any field of 1 to 64 bits (its bits, before any turning
// around); one_word only fields that need none.
inline bool word_place(const ColumnField& f, std::uint64_t size, WordPlace& w) noexcept {
    if (f.bits == 0 || f.bits > 64 || size < 8) return false;
    const std::uint64_t byte = f.start >> 3;
    w.byte = std::min<std::uint64_t>(byte, size - 8);
    const std::uint64_t at = (byte - w.byte) * 8 + (f.start & 7);
    w.at = static_cast<unsigned>(at);
    return at + f.bits <= 64;
}
inline bool one_word(const ColumnField& f, std::uint64_t size, WordPlace& w) noexcept {
    return !f.little && !f.reverse && f.shuffle.count == 0 && word_place(f, size, w);
}

// The field value as the parser takes it out, or for a byte order given as
// digits, the field's bytes put in the value's order first.
inline std::uint64_t column_value(ByteView packet, const ColumnField& f) noexcept {
    if (f.shuffle.count == 0) return field_value(packet, f.start, f.bits, f.little, f.reverse);
    const std::uint64_t v = unshuffle(extract_pattern(packet, f.start, f.bits), f.shuffle);
    return f.reverse ? reverse_low_bits(v, f.bits) : v;
}

// Compiled twice on x86-64 (the column function, with every column loop
// inlined into each copy, and turned_values), the copy for processors with the
// x86-64-v3 instructions (variable shifts that leave the flags alone,
// byte-swapping loads, AVX2) chosen when the module is loaded: on a 50 MB
// capture it reads the columns two to three times faster.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BITFRAME_COLUMN_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define BITFRAME_COLUMN_CLONES
#endif
// A function kept out of the column loops that inline everything else.
// clang never inlines a function it compiles twice, and refuses to be told
// so as well.
#if defined(__clang__) && defined(__x86_64__)
#define BITFRAME_OUT_OF_LINE
#else
#define BITFRAME_OUT_OF_LINE [[gnu::noinline]]
#endif

// A field's value in one packet, by one word load where one holds a plain
// field (moved back from the packet's end when it would run past it), else
// by the parser's routine: out of line, for the loops' rare packets.
[[gnu::noinline]] std::uint64_t packet_value(const unsigned char* packet, std::uint64_t size,
                                             const ColumnField& f) noexcept {
    WordPlace w;
    return one_word(f, size, w) ? word_bits(packet + w.byte, w.at, f.bits) : column_value(ByteView(packet, size), f);
}

// turned_values' loop, with the turning around of each value as `turn`:
// inlined into each copy of turned_values, so that the x86-64-v3 copy runs
// it. Nothing in it builds a ByteView: clang 19 then leaves the constructor
// undefined in that copy.
template <class Turn>
[[gnu::always_inline]] inline std::size_t turned_loop(const PacketIndex& index, const ColumnField& f,
                                                      std::size_t first, std::size_t n, std::uint64_t* into,
                                                      Turn turn) noexcept {
    const unsigned char* base = index.data.data();
    const std::uint32_t bits = f.bits;
    WordPlace w;
    if (index.offsets == nullptr) {
        const std::uint64_t stride = index.stride;
        const unsigned char* packet = base + first * stride;
        if (word_place(f, stride, w)) {
            const unsigned char* word = packet + w.byte;
            const unsigned at = w.at;
            for (std::size_t i = 0; i < n; ++i) into[i] = turn(word_bits(word + i * stride, at, bits));
        } else {
            for (std::size_t i = 0; i < n; ++i) into[i] = packet_value(packet + i * stride, stride, f);
        }
        return n;
    }
    const std::uint64_t byte = f.start >> 3;
    const auto at = static_cast<unsigned>(f.start & 7);
    const bool word = bits != 0 && at + bits <= 64;
    const std::uint64_t window_end = byte + 8;
    const std::uint64_t need = f.need;
    const std::int64_t* offsets = index.offsets + first;
    const std::int64_t* sizes = index.sizes + first;
    // Every packet holding the field: one load a packet, from a place worked
    // out once, as column_loop reads a word field (a field near the end of
    // short packets from the eight bytes that end with its last byte).
    const std::uint64_t past_field = (f.start + bits + 7) / 8;
    if (word && index.least >= need && (index.least >= window_end || past_field >= 8)) {
        const std::uint64_t load_from = index.least >= window_end ? byte : past_field - 8;
        const unsigned char* loads = base + load_from;
        const auto first_bit = static_cast<unsigned>((byte - load_from) * 8 + at);
        for (std::size_t i = 0; i < n; ++i) into[i] = turn(word_bits(loads + offsets[i], first_bit, bits));
        return n;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto size = static_cast<std::uint64_t>(sizes[i]);
        if (size < need) return i;
        const unsigned char* packet = base + offsets[i];
        if (word && size >= window_end) [[likely]] {
            into[i] = turn(word_bits(packet + byte, at, bits));
        } else {
            into[i] = word_place(f, size, w) ? turn(word_bits(packet + w.byte, w.at, bits))
                                             : packet_value(packet, size, f);
        }
    }
    return n;
}

// A field the plain word loads of column_loop do not take (little-endian,
// reversed, a byte order given as digits, or not inside one word): its values
// for packets [first, first + n), into `into`, as the parser takes them out.
// A field inside one word is read by one load and turned around after, as
// the parser does; the rest by the parser's own routine. Fixed-size packets
// hold the field (the caller checked); an indexed packet too short for it
// stops the read there. Returns how many were read.
//
// Kept out of line: every column loop calls it a stretch at a time, and each
// of their many instances carrying its own copy made the column code several
// times larger, and its optimised build many times longer, for no speed.
BITFRAME_COLUMN_CLONES BITFRAME_OUT_OF_LINE std::size_t turned_values(const PacketIndex& index, const ColumnField& f,
                                                                   std::size_t first, std::size_t n,
                                                                   std::uint64_t* into) noexcept {
    const std::uint32_t bits = f.bits;
    if (f.shuffle.count != 0) {
        const ByteShuffle shuffle = f.shuffle;
        const bool reverse = f.reverse;
        return turned_loop(index, f, first, n, into, [shuffle, reverse, bits](std::uint64_t v) {
            v = unshuffle(v, shuffle);
            return reverse ? reverse_low_bits(v, bits) : v;
        });
    }
    // A little-endian field of fewer than 8 bits is its big-endian self.
    const bool little = f.little && bits >= 8;
    const auto as_is = [](std::uint64_t v) { return v; };
    const auto turned = [bits](std::uint64_t v) { return from_little_endian_layout(v, bits); };
    const auto mirrored = [bits](std::uint64_t v) { return reverse_low_bits(v, bits); };
    if (!f.reverse) return little ? turned_loop(index, f, first, n, into, turned)
                                  : turned_loop(index, f, first, n, into, as_is);
    if (!little) return turned_loop(index, f, first, n, into, mirrored);
    return turned_loop(index, f, first, n, into, [bits](std::uint64_t v) {
        return reverse_low_bits(from_little_endian_layout(v, bits), bits);
    });
}

// The loop every column runs: for each packet, the field's value as the
// parser takes it out, handed to `decode`, which stores it or refuses.
// Fixed-size packets are checked for room once; indexed ones one by one.
// Most fields are big-endian, not reversed, and fit one word: then a packet
// costs one load, two shifts, the decoder and a store. Other fields are read
// a stretch at a time by turned_values, then decoded.
template <class Out, class Decode>
[[gnu::flatten]] std::size_t column_loop(const PacketIndex& index, const ColumnField& f, Out* out,
                                         std::size_t limit, Decode decode) noexcept {
    if (limit == 0) return 0;
    const unsigned char* base = index.data.data();
    const std::uint64_t need = f.need;
    const std::uint64_t byte = f.start >> 3;
    const auto at = static_cast<unsigned>(f.start & 7);
    const std::uint32_t bits = f.bits;
    const bool word_field = !f.little && !f.reverse && f.shuffle.count == 0 && bits != 0 && at + bits <= 64;
    const std::uint64_t window_end = byte + 8;
    if (index.offsets == nullptr && index.stride < need) return 0;
    WordPlace w;
    if (index.offsets == nullptr && one_word(f, index.stride, w)) {
        // Locals, so that the stores into `out` cannot be taken to change them.
        const std::uint64_t stride = index.stride;
        const unsigned char* word = base + w.byte;
        const unsigned shift = w.at;
        for (std::size_t i = 0; i < limit; ++i)
            if (!decode(word_bits(word + i * stride, shift, bits), out[i])) return i;
        return limit;
    }
    if (index.offsets != nullptr && word_field) {
        // Indexed packets. A field that one word holds is read with one load
        // from its first byte wherever the packet has eight bytes from there
        // (as one_word places it then); the placing is worked out once, into
        // locals that the stores into `out` cannot be taken to change.
        const std::int64_t* offsets = index.offsets;
        const std::int64_t* sizes = index.sizes;
        // When every packet holds the field (the common case: a block of
        // packets of one recipe), the loop is the fixed-size one's with an
        // offset in place of the stride: no test a packet. The word is the
        // one at the field's first byte when every packet has eight bytes
        // from there, else the eight bytes that end with the field's last
        // byte, which every packet has too.
        const std::uint64_t field_end = (f.start + bits + 7) / 8;
        if (index.least >= need && (index.least >= window_end || field_end >= 8)) {
            const std::uint64_t from = index.least >= window_end ? byte : field_end - 8;
            const unsigned char* word = base + from;
            const auto shift = static_cast<unsigned>((byte - from) * 8 + at);
            for (std::size_t i = 0; i < limit; ++i)
                if (!decode(word_bits(word + offsets[i], shift, bits), out[i])) return i;
            return limit;
        }
        for (std::size_t i = 0; i < limit; ++i) {
            const auto size = static_cast<std::uint64_t>(sizes[i]);
            if (size < need) return i;
            const unsigned char* packet = base + offsets[i];
            const std::uint64_t v = size >= window_end ? word_bits(packet + byte, at, bits)
                                                       : packet_value(packet, size, f);
            if (!decode(v, out[i])) return i;
        }
        return limit;
    }
    constexpr std::size_t stretch = 256;
    std::uint64_t values[stretch];
    for (std::size_t first = 0; first < limit; first += stretch) {
        const std::size_t n = std::min(stretch, limit - first);
        const std::size_t got = turned_values(index, f, first, n, values);
        for (std::size_t i = 0; i < got; ++i)
            if (!decode(values[i], out[first + i])) return first + i;
        if (got < n) return first + got;
    }
    return limit;
}

// A column of decoder D's values, each converted to the column's element type.
template <class D, class Out>
std::size_t decoded_column(const PacketIndex& index, const ColumnField& f, Out* out, std::size_t limit) noexcept {
    const std::uint32_t bits = f.bits;
    return column_loop(index, f, out, limit, [bits](std::uint64_t v, Out& o) {
        return numeric_decoders::decode_to<D>(v, bits, o);
    });
}

// An IEEE 754 field is stored as its own pattern: the parser's decoders use
// the low 16, 32 or 64 bits of the field value and widen them exactly, which
// is what reading the stored element as a Python float does too.
template <class Pattern>
std::size_t pattern_column(const PacketIndex& index, const ColumnField& f, void* out, std::size_t limit) noexcept {
    return column_loop(index, f, static_cast<Pattern*>(out), limit, [](std::uint64_t v, Pattern& o) {
        o = static_cast<Pattern>(v);
        return true;
    });
}

// A column whose type the caller has checked holds the field.
//
// Out of line, with a copy of its own for each processor the column loops are
// compiled for. It holds every column loop of every decoder and element type;
// inlined into the block loop of decode_numeric_columns (twice, in each of
// that function's copies), they took the optimiser 55 s of this file's 58 in
// the development build. Measured against that, interleaved (each build in
// each place in turn): the bench layout of floats and text 6-8% faster,
// those of 500 fields and of text and 4 numbers 2-4%, the 33-field
// housekeeping one 2-5% slower (one call a column and block), the rest alike.
//
// clang inlines it into the block loop's copies, as before: a function it
// compiles twice may not be flattened, and in such a copy of this one clang
// leaves the inline functions it calls undefined (Result's destructor).
#if defined(__clang__)
#define BITFRAME_CHECKED_COLUMN [[gnu::flatten]]
#else
#define BITFRAME_CHECKED_COLUMN BITFRAME_COLUMN_CLONES BITFRAME_OUT_OF_LINE [[gnu::flatten]]
#endif
BITFRAME_CHECKED_COLUMN std::size_t decode_checked_column(
    const PacketIndex& index, const ColumnField& f, ColumnType type, void* out, std::size_t limit) noexcept {
    return with_numeric_decoder(
        f.encoding,
        [&](auto decoder) -> std::size_t {
            using D = decltype(decoder);
            if constexpr (D::kind == NumberKind::ieee_pattern) {
                return pattern_column<typename D::pattern_type>(index, f, out, limit);
            } else if constexpr (D::kind == NumberKind::other_float) {
                return decoded_column<D>(index, f, static_cast<double*>(out), limit);
            } else {
                switch (type) {
                    case ColumnType::i8: return decoded_column<D>(index, f, static_cast<std::int8_t*>(out), limit);
                    case ColumnType::i16: return decoded_column<D>(index, f, static_cast<std::int16_t*>(out), limit);
                    case ColumnType::i32: return decoded_column<D>(index, f, static_cast<std::int32_t*>(out), limit);
                    case ColumnType::i64: return decoded_column<D>(index, f, static_cast<std::int64_t*>(out), limit);
                    case ColumnType::u8: return decoded_column<D>(index, f, static_cast<std::uint8_t*>(out), limit);
                    case ColumnType::u16: return decoded_column<D>(index, f, static_cast<std::uint16_t*>(out), limit);
                    case ColumnType::u32: return decoded_column<D>(index, f, static_cast<std::uint32_t*>(out), limit);
                    case ColumnType::u64: return decoded_column<D>(index, f, static_cast<std::uint64_t*>(out), limit);
                    case ColumnType::f16: case ColumnType::f32: case ColumnType::f64: break;
                }
                return 0;  // not reached: numeric_column_supported refused it
            }
        },
        [] { return std::size_t{0}; });
}

}  // namespace

std::size_t decode_numeric_column(const PacketIndex& index, const ColumnField& f, ColumnType type, void* out,
                                  std::size_t limit) noexcept {
    if (!numeric_column_supported(f.encoding, f.bits, type)) return 0;
    return decode_checked_column(index.slice(0, limit).bounded(), f, type, out, limit);
}

namespace {

// The bytes of a packet that a call's columns read: [first, end) from the
// packet's start (a one-word field may read up to 8 bytes from its first).
struct ReadSpan {
    std::uint64_t first = UINT64_MAX;
    std::uint64_t end = 0;
};
ReadSpan read_span(const ColumnJob* jobs, std::size_t count) noexcept {
    ReadSpan span;
    for (std::size_t k = 0; k < count; ++k) {
        const ColumnField& f = jobs[k].field;
        span.first = std::min(span.first, f.start >> 3);
        span.end = std::max(span.end, std::max(f.need, (f.start >> 3) + 8));
    }
    return span;
}

// Whether the span is most of each packet of a fixed-size index: its
// packets are then read whole, as one stretch.
bool spans_most(const PacketIndex& index, ReadSpan span) noexcept {
    return index.offsets == nullptr &&
           2 * (std::min(span.end, index.stride) - std::min(span.first, index.stride)) >= index.stride;
}

// Reads the span of a block's packets from memory front to back, one load a
// cache line, before the columns read them field by field. The column loops
// go down the block a packet at a time, one cache line of each packet per
// column, which memory serves a line at a time at its full latency; a walk
// in address order is served at its full bandwidth by the processor's own
// prefetching, and leaves the block in the cache for the columns (on
// 1506-byte packets of 500 fields, the loops ran 1.3 to 1.6 times as fast
// with it in a C++ timing of the loops alone). When the span is most of each
// fixed-size packet, the block is walked whole.
void stream_in(const PacketIndex& part, ReadSpan span) noexcept {
    if (span.end <= span.first) return;
    constexpr std::size_t line = 64;
    unsigned char seen = 0;
    const auto walk = [&seen](const unsigned char* p, std::size_t n) {
        if (n == 0) return;
        for (std::size_t at = 0; at < n; at += line) seen |= p[at];
        seen |= p[n - 1];
    };
    const unsigned char* base = part.data.data();
    if (spans_most(part, span)) {
        walk(base, part.count * part.stride);
    } else {
        for (std::size_t i = 0; i < part.count; ++i) {
            const std::uint64_t at = part.offsets == nullptr ? i * part.stride
                                                             : static_cast<std::uint64_t>(part.offsets[i]);
            const std::uint64_t size = part.offsets == nullptr ? part.stride
                                                               : static_cast<std::uint64_t>(part.sizes[i]);
            const std::uint64_t first = std::min(span.first, size);
            walk(base + at + first, static_cast<std::size_t>(std::min(span.end, size) - first));
        }
    }
    // The loads are kept: the compiler must assume `seen` is used.
#if defined(__GNUC__) || defined(__clang__)
    asm volatile("" : : "r"(seen));
#else
    static volatile unsigned char sink;
    sink = seen;
#endif
}

// Column stores that bypass the cache.
//
// A large call's columns do not fit in any cache, and every line an ordinary
// store writes is first read from memory (to own it), then written back: the
// columns cost twice their bytes in memory traffic, and a fresh page, zeroed
// by the kernel when first touched, three times. A column's values for a
// block are therefore decoded into a small buffer that stays in the
// first-level cache, then copied out with non-temporal stores, which write
// whole 64-byte lines straight to memory without reading them. The partial
// lines at either end of a stretch are copied with ordinary stores.
constexpr std::size_t line_bytes = 64;
constexpr std::size_t stage_bytes = 8 * 1024;  // a multiple of line_bytes and of every element size
// Calls whose columns take less than this are left in the cache, where the
// caller is likely to read them next.
constexpr std::uint64_t streaming_threshold = 8u << 20;

#if BITFRAME_STREAMING_STORES
// Whole lines, `to` on a line's start: one 64-byte store a line where the
// processor has AVX-512 (four 16-byte ones took as long as the column's
// decoding on 51-byte packets of 33 fields), else four.
#if defined(__GNUC__) || defined(__clang__)
#define BITFRAME_STREAM_AVX512 1
[[gnu::target("avx512f")]] [[gnu::noinline]] void stream_lines_avx512(unsigned char* to, const unsigned char* from,
                                                                      std::size_t lines) noexcept {
    for (std::size_t i = 0; i < lines; ++i)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(to + i * line_bytes), _mm512_loadu_si512(from + i * line_bytes));
}
#endif
void stream_lines_sse2(unsigned char* to, const unsigned char* from, std::size_t lines) noexcept {
    for (std::size_t i = 0; i < lines; ++i) {
        const auto* src = reinterpret_cast<const __m128i*>(from + i * line_bytes);
        auto* dst = reinterpret_cast<__m128i*>(to + i * line_bytes);
        const __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1), c = _mm_loadu_si128(src + 2),
                      d = _mm_loadu_si128(src + 3);
        _mm_stream_si128(dst, a);
        _mm_stream_si128(dst + 1, b);
        _mm_stream_si128(dst + 2, c);
        _mm_stream_si128(dst + 3, d);
    }
}
using StreamLines = void (*)(unsigned char*, const unsigned char*, std::size_t) noexcept;
const StreamLines stream_lines = [] {
#if BITFRAME_STREAM_AVX512
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return stream_lines_avx512;
#endif
    return stream_lines_sse2;
}();
#endif

void copy_streaming(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
#if BITFRAME_STREAMING_STORES
    const std::size_t head = std::min(n, (line_bytes - reinterpret_cast<std::uintptr_t>(to) % line_bytes) % line_bytes);
    std::memcpy(to, from, head);
    const std::size_t lines = (n - head) / line_bytes;
    if (lines != 0) stream_lines(to + head, from + head, lines);
    const std::size_t at = head + lines * line_bytes;
    std::memcpy(to + at, from + at, n - at);
#else
    std::memcpy(to, from, n);
#endif
}

// Orders the non-temporal stores before whatever the caller does next (they
// are weakly ordered): the columns are complete when the call returns.
void finish_streaming() noexcept {
#if BITFRAME_STREAMING_STORES
    _mm_sfence();
#endif
}

// A column's packets [first, end) through the staging buffer, `block` being
// the packets from `first` on. Returns the end of what was read (a refusal
// stops it early).
std::size_t decode_streamed(const PacketIndex& block, const ColumnJob& job, std::size_t first, std::size_t end,
                            unsigned char* stage) noexcept {
    const std::size_t size = element_size(job.type);
    auto* out = static_cast<unsigned char*>(job.out);
    const std::size_t most = stage_bytes / size;
    for (std::size_t at = first; at < end;) {
        const std::size_t n = std::min(most, end - at);
        const std::size_t done = decode_checked_column(block.slice(at - first, n), job.field, job.type, stage, n);
        copy_streaming(out + at * size, stage, done * size);
        if (done < n) return at + done;
        at += n;
    }
    return end;
}

// The columns a call reads by groups (RowPlan), and where each block's
// values of each go. With `stage_packets`, through a staging buffer of that
// many packets a column, copied past the cache after each block.
class GroupedColumns {
public:
    GroupedColumns(const RowPlan* given, const ColumnJob* jobs, std::size_t count, std::size_t stage_packets) noexcept
        : jobs_(jobs), count_(count) {
        if (given == nullptr) {
            own_.emplace(jobs, count);
            given = &*own_;
        }
        if (given->empty()) return;
        outs_.reset(new (std::nothrow) unsigned char*[count]());
        if (!outs_) return;
        if (stage_packets != 0) {
            // Each grouped column's stretch, whole cache lines from a line's start.
            const auto stretch = [&](std::size_t k) -> std::size_t {
                if (given->group_of(k) == RowPlan::none) return 0;
                return (stage_packets * element_size(jobs[k].type) + line_bytes - 1) / line_bytes * line_bytes;
            };
            std::size_t bytes = 0;
            for (std::size_t k = 0; k < count; ++k) bytes += stretch(k);
            stage_.reset(new (std::nothrow) unsigned char[bytes + line_bytes]);
            if (!stage_) return;
            unsigned char* at = stage_.get() + (line_bytes - reinterpret_cast<std::uintptr_t>(stage_.get()) % line_bytes);
            for (std::size_t k = 0; k < count; ++k) {
                if (stretch(k) == 0) continue;
                outs_[k] = at;
                at += stretch(k);
            }
        }
        plan_ = given;
    }
    bool any() const noexcept { return plan_ != nullptr; }
    bool takes(std::size_t k, std::uint64_t bound) const noexcept { return plan_ != nullptr && plan_->takes(k, bound); }

    // The first `whole` packets of a block, packets [first, first + whole)
    // of the capture (`part` being those from `first` on), into every column
    // that the bound admits. The rest of the block is for the column loops,
    // into out(k) + whole elements.
    // Returns whether the groups asked for the bytes of `ahead`.
    bool decode(const PacketIndex& part, std::size_t first, std::size_t whole, std::uint64_t bound,
                bool streaming, RowPrefetch ahead) const noexcept {
        if (!streaming)
            for (std::size_t k = 0; k < count_; ++k)
                if (plan_->takes(k, bound))
                    outs_[k] = static_cast<unsigned char*>(jobs_[k].out) + first * element_size(jobs_[k].type);
        return decode_row_groups(*plan_, part, whole, bound, outs_.get(), ahead);
    }
    unsigned char* out(std::size_t k) const noexcept { return outs_[k]; }
    // Past the cache: the block's n values of each column copied out.
    void finish(std::size_t first, std::size_t n, std::uint64_t bound) const noexcept {
        for (std::size_t k = 0; k < count_; ++k) {
            if (!plan_->takes(k, bound)) continue;
            const std::size_t size = element_size(jobs_[k].type);
            copy_streaming(static_cast<unsigned char*>(jobs_[k].out) + first * size, outs_[k], n * size);
        }
    }

private:
    const ColumnJob* jobs_;
    std::size_t count_;
    std::optional<RowPlan> own_;
    const RowPlan* plan_ = nullptr;
    std::unique_ptr<unsigned char*[]> outs_;
    std::unique_ptr<unsigned char[]> stage_;
};

}  // namespace


BITFRAME_COLUMN_CLONES [[gnu::flatten]] std::size_t decode_numeric_columns(const PacketIndex& index,
                                                                           const ColumnJob* jobs, std::size_t count,
                                                                           std::size_t limit,
                                                                           ColumnStores stores,
                                                                           BlockHook after_block,
                                                                           bool* outside,
                                                                           const RowPlan* plan,
                                                                           const RowPrefetch* next) noexcept {
    // Blocks whose bytes, with the stretch of every column they fill, take
    // about 32 KiB, so that the block is still in cache when the next column
    // reads it; but at least 64 packets, so that wide packets of hundreds of
    // fields do not pay a column's set-up every few packets. Measured on 50 MB
    // captures: one pass per column over the whole capture ran at a quarter of
    // the speed, blocks of 256 KiB of small packets at half, and 500-field
    // packets 1.3x faster in blocks of 64 than of 16 (about 220 KiB, still in
    // the second-level cache).
    // Every column's type is checked once, not once a block.
    for (std::size_t k = 0; k < count; ++k)
        if (!numeric_column_supported(jobs[k].field.encoding, jobs[k].field.bits, jobs[k].type)) return 0;
    const ReadSpan span = read_span(jobs, count);
    constexpr std::uint64_t block_bytes = 32 * 1024;
    std::uint64_t mean_size = index.stride;
    if (index.offsets != nullptr && index.count > 0) {
        // Only a guide to the block size: taken modulo 2^64, since an index
        // not yet checked may hold anything.
        mean_size = (static_cast<std::uint64_t>(index.offsets[index.count - 1]) +
                     static_cast<std::uint64_t>(index.sizes[index.count - 1]) -
                     static_cast<std::uint64_t>(index.offsets[0])) / index.count;
    }
    std::uint64_t row_bytes = mean_size;
    for (std::size_t k = 0; k < count; ++k) row_bytes += element_size(jobs[k].type);
    // A multiple of 64 packets, so that each column's stretch of a block is
    // whole cache lines when the column starts on one. Packets that the walk
    // which framed them has just read (a block of at most a few thousand,
    // in the second-level cache) are read as one block: cut to the
    // first-level cache, they only repeated each column's set-up and its
    // copies out of the staging buffers (50 MB of 51-byte packets under two
    // keys: 10.7 ms in blocks of 32 KiB, 9.3 of 192 KiB, 8.7 whole).
    const std::uint64_t cut = index.in_cache ? limit : block_bytes / std::max<std::uint64_t>(row_bytes, 1);
    const std::size_t block = static_cast<std::size_t>((std::max<std::uint64_t>(64, cut) + 63) / 64 * 64);
    std::uint64_t out_bytes = 0;
    for (std::size_t k = 0; k < count; ++k) out_bytes += std::uint64_t{element_size(jobs[k].type)} * limit;
    const bool streaming = stores == ColumnStores::streaming ||
                           (stores == ColumnStores::automatic && out_bytes >= streaming_threshold);
    alignas(line_bytes) unsigned char stage[stage_bytes];
    // The columns read by groups: each one's place for the block at hand
    // (past the cache, a block-sized stretch of a staging buffer of their
    // own, set here once).
    const GroupedColumns grouped(plan, jobs, count, streaming ? block : 0);
    // Packets of a few cache lines each are read in address order by the
    // column loops themselves, which the processor's prefetching follows;
    // walking them first was slower (1.4x on 51-byte packets of 33 fields).
    // The groups go through a block so fast that it falls behind them: with
    // the walk first, a 50 MB capture of 37 fields in 50-byte packets took
    // 6.9 ms instead of 10.5.
    const bool stream = !index.in_cache && (mean_size > 128 || grouped.any());
    const bool whole_packets = spans_most(index, span);
    bool prefetched = false;
    for (std::size_t first = 0; first < limit; first += block) {
        std::size_t end = std::min(limit, first + block);
        const PacketIndex block_index = index.slice(first, end - first);
        if (!block_index.checked && !block_index.valid()) {
            if (outside != nullptr) *outside = true;
            if (streaming) finish_streaming();
            return first;
        }
        const PacketIndex part = block_index.bounded();
        if (stream && !prefetched) stream_in(part, span);
        prefetched = false;
        // Fixed-size packets whose fields span most of each: the groups ask
        // for the next block's bytes while they read this one, instead of
        // the walk waiting for them (on 50 MB captures of 50- and 1506-byte
        // packets, 6.8 ms became 5.0 and 5.2 became 4.3).
        // Indexed packets: each one's span of the next block, likewise.
        RowPrefetch ahead;
        if (index.in_cache) {
            if (next != nullptr) ahead = *next;
        } else if (part.offsets == nullptr && end < limit && whole_packets) {
            ahead.from = reinterpret_cast<std::uintptr_t>(part.data.data()) + part.count * part.stride;
            ahead.to = ahead.from + (std::min(limit, end + block) - end) * part.stride;
        } else if (part.offsets != nullptr && end < limit && span.end > span.first) {
            ahead.offsets = index.offsets + end;
            ahead.count = std::min(limit, end + block) - end;
            ahead.base = reinterpret_cast<std::uintptr_t>(index.data.data());
            ahead.first = span.first;
            ahead.end = span.end;
        }
        // Every packet of the block has this many bytes.
        const std::uint64_t bound = part.offsets != nullptr ? part.least : part.stride;
        // First the columns that no group reads, each by its own loop; then
        // the grouped ones up to any refusal of those (they refuse nothing
        // in packets that hold their fields), 16 packets at a time, their
        // last few packets by their own loops. One call of the loops serves
        // both, so that they are compiled once into each copy of this
        // function.
        std::size_t whole = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool by_groups = pass == 1;
            if (by_groups) {
                if (!grouped.any() || first >= end) break;
                whole = (end - first) / row_packets * row_packets;
                prefetched = grouped.decode(part, first, whole, bound, streaming, ahead);
            }
            const std::size_t from = first + whole;
            for (std::size_t k = 0; k < count && from < end; ++k) {
                const ColumnJob& job = jobs[k];
                if (grouped.takes(k, bound) != by_groups) continue;
                // A refusal: the later columns need only be read up to it.
                if (streaming && !by_groups) {
                    end = decode_streamed(part, job, first, end, stage);
                    continue;
                }
                const std::size_t size = element_size(job.type);
                auto* out = by_groups ? grouped.out(k) + whole * size
                                      : static_cast<unsigned char*>(job.out) + first * size;
                const std::size_t done =
                    decode_checked_column(part.slice(whole, end - from), job.field, job.type, out, end - from);
                if (from + done < end) end = from + done;
            }
            if (by_groups && streaming) grouped.finish(first, end - first, bound);
        }
        if (after_block.run != nullptr && first < end)
            end = std::min(end, after_block.run(after_block.context, first, end));
        if (end < std::min(limit, first + block)) {
            if (streaming) finish_streaming();
            return end;
        }
    }
    if (streaming) finish_streaming();
    return limit;
}

namespace {

Result<std::string> decode_text_bytes(TextCodec codec, ByteView bytes) {
    switch (codec) {
        case TextCodec::utf8: return decode_utf8(bytes);
        case TextCodec::utf16: return decode_utf16(bytes);
        case TextCodec::utf16le: return decode_utf16_with_endianness(bytes, true);
        case TextCodec::utf16be: return decode_utf16_with_endianness(bytes, false);
        case TextCodec::utf32: return decode_utf32(bytes);
        case TextCodec::utf32le: return decode_utf32_with_endianness(bytes, true);
        case TextCodec::utf32be: return decode_utf32_with_endianness(bytes, false);
        case TextCodec::us_ascii: return decode_us_ascii(bytes);
        case TextCodec::iso_8859_1: return decode_iso_8859_1(bytes);
        case TextCodec::windows_1252: return decode_windows_1252(bytes);
    }
    return decode_utf8(bytes);  // not reached: every codec is a case
}

}  // namespace

namespace {

// A short field's bytes in a 16-byte slot, as two little-endian words with
// zeros past the text: the bytes are loaded once each, in a few word loads
// chosen by the width class (fixed for a column, so the loop does not branch
// on it). Returns the words; the caller checks and stores those, never the
// packet again.
struct SlotWords {
    std::uint64_t low, high;
};
// `shifted`: a field of whole bytes that starts inside a packet byte (1 to 15
// bytes, spanning one byte more than it holds).
enum class SlotWidth : std::uint8_t { empty, bytes, halves, words, shifted };

template <class Word>
inline std::uint64_t load_word(const unsigned char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

struct SlotLoad {
    SlotWidth width = SlotWidth::empty;
    std::size_t n = 0;
    unsigned shift = 0;        // words: the high word's bytes before the text's 9th, shifted out
    std::uint64_t keep = 0;    // words: all ones when the text has more than 8 bytes, else zero
    unsigned bit = 0;          // shifted: the field's first bit within its first byte (1 to 7)
    std::uint64_t low_keep = 0, high_keep = 0;  // shifted: the text's bytes of each word
    SlotLoad(std::size_t size, unsigned first_bit) noexcept : n(size), bit(first_bit) {
        if (bit != 0 && n != 0) {
            width = SlotWidth::shifted;
            low_keep = n >= 8 ? ~std::uint64_t{0} : low_mask(static_cast<std::uint32_t>(8 * n));
            high_keep = n > 8 ? low_mask(static_cast<std::uint32_t>(8 * (n - 8))) : 0;
        } else if (n == 0) width = SlotWidth::empty;
        else if (n < 4) width = SlotWidth::bytes;
        else if (n < 8) width = SlotWidth::halves, shift = static_cast<unsigned>(8 * (8 - n));
        else {
            width = SlotWidth::words;
            shift = n > 8 ? static_cast<unsigned>(8 * (16 - n)) : 0;
            keep = n > 8 ? ~std::uint64_t{0} : 0;
        }
    }
    template <SlotWidth W>
    SlotWords load(const unsigned char* p) const noexcept {
        if constexpr (W == SlotWidth::empty) {
            return {0, 0};
        } else if constexpr (W == SlotWidth::bytes) {
            std::uint64_t low = p[0];
            if (n > 1) low |= std::uint64_t{p[1]} << 8;
            if (n > 2) low |= std::uint64_t{p[2]} << 16;
            return {low, 0};
        } else if constexpr (W == SlotWidth::halves) {
            // Bytes 0-3, then bytes 4 to n-1 from a load that ends at the text's end.
            return {load_word<std::uint32_t>(p) | ((load_word<std::uint32_t>(p + n - 4) >> shift) << 32), 0};
        } else if constexpr (W == SlotWidth::words) {
            return {load_word<std::uint64_t>(p), (load_word<std::uint64_t>(p + n - 8) >> shift) & keep};
        } else {
            // The m = n + 1 bytes the field spans, first byte highest in
            // `top`, the 9th on in `bottom`, from loads that stay inside
            // them (overlapping ones OR the same bytes twice); then moved up
            // by the field's first bit, so that the text's bytes lead.
            const std::size_t m = n + 1;
            std::uint64_t top, bottom = 0;
            if (m >= 8) {
                top = bswap64(load_word<std::uint64_t>(p));
                if (m > 8) bottom = bswap64(load_word<std::uint64_t>(p + m - 8)) << (8 * (16 - m));
            } else if (m >= 4) {
                top = (std::uint64_t{load32<false>(p)} << 32) | (std::uint64_t{load32<false>(p + m - 4)} << (8 * (8 - m)));
            } else {
                top = (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[1]} << 48) |
                      (m > 2 ? std::uint64_t{p[2]} << 40 : 0);
            }
            const std::uint64_t first = (top << bit) | (bottom >> (64 - bit));
            return {bswap64(first) & low_keep, bswap64(bottom << bit) & high_keep};
        }
    }
};

constexpr std::uint64_t ascii_high_bits = 0x8080808080808080ULL;
constexpr std::size_t run_packets = 256;

// Packets [first, first + m) of the column copied into `slots`, each field as
// SlotLoad takes it; returns how many were copied (fewer when an indexed
// packet is too short for the field) and ORs every word copied into `seen`.
template <SlotWidth W>
std::size_t fill_slots(const PacketIndex& index, const ColumnField& f, const SlotLoad& load, std::size_t first,
                       std::size_t m, unsigned char* slots, std::uint64_t& seen) noexcept {
    const unsigned char* base = index.data.data();
    const std::uint64_t byte = f.start / 8;
    std::uint64_t any = 0;
    const auto put = [&](std::size_t j, const unsigned char* field) {
        const SlotWords w = load.load<W>(field);
        any |= w.low | w.high;
        std::memcpy(slots + j * AsciiRun::slot, &w.low, 8);
        std::memcpy(slots + j * AsciiRun::slot + 8, &w.high, 8);
    };
    std::size_t j = 0;
    if (index.offsets == nullptr) {
        const std::uint64_t stride = index.stride;
        const unsigned char* p = base + first * stride + byte;
        for (; j < m; ++j, p += stride) put(j, p);
    } else {
        for (; j < m; ++j) {
            if (static_cast<std::uint64_t>(index.sizes[first + j]) < f.need) break;
            put(j, base + index.offsets[first + j] + byte);
        }
    }
    seen = any;
    return j;
}

// A column's texts a block of packets at a time: `fill(first, m, slots,
// seen)` copies packets [first, first + m) into slots of `stride` bytes and
// says how many it copied (fewer when an indexed packet is too short for
// the field), ORing every word copied into `seen`. A block that is all
// ASCII goes to `runs` in one call; in any other, each text is decoded from
// its copy. At most `block` packets at a time.
template <class Fill>
TextColumnEnd text_blocks(std::size_t n, std::size_t stride, std::size_t block, unsigned char* slots, TextCodec codec,
                          TextSink sink, TextRunSink runs, void* context, std::size_t limit, Fill fill) {
    for (std::size_t first = 0; first < limit; first += block) {
        const std::size_t m = std::min(block, limit - first);
        std::uint64_t seen;
        const std::size_t got = fill(first, m, slots, seen);
        if ((seen & ascii_high_bits) == 0) {
            if (got != 0 && !runs(context, AsciiRun{first, got, n, slots, stride}))
                return {first, TextStop::sink_failed};
        } else {
            // Some text in the block is not ASCII: each decoded from its copy.
            for (std::size_t j = 0; j < got; ++j) {
                const ByteView bytes(slots + j * stride, n);
                if (ascii_prefix_length(bytes.data(), n) == n) {
                    if (!sink(context, first + j, std::string_view(reinterpret_cast<const char*>(bytes.data()), n)))
                        return {first + j, TextStop::sink_failed};
                    continue;
                }
                const Result<std::string> text = decode_text_bytes(codec, bytes);
                if (!text) return {first + j, TextStop::refused};
                if (!sink(context, first + j, *text)) return {first + j, TextStop::sink_failed};
            }
        }
        if (got < m) return {first + got, TextStop::refused};
    }
    return {limit, TextStop::done};
}

// The column of short fields a block at a time (decode_text_column's `runs`).
template <SlotWidth W>
TextColumnEnd short_text_column(const PacketIndex& index, const ColumnField& f, TextCodec codec, TextSink sink,
                                TextRunSink runs, void* context, std::size_t limit) {
    const SlotLoad load(static_cast<std::size_t>((std::uint64_t{f.bits} + 7) / 8), static_cast<unsigned>(f.start % 8));
    if (limit != 0 && index.offsets == nullptr && index.stride < f.need) return {0, TextStop::refused};
    alignas(16) unsigned char slots[run_packets * AsciiRun::slot];
    return text_blocks(load.n, AsciiRun::slot, run_packets, slots, codec, sink, runs, context, limit,
                       [&](std::size_t first, std::size_t m, unsigned char* to, std::uint64_t& seen) {
                           return fill_slots<W>(index, f, load, first, m, to, seen);
                       });
}

// The field's n bytes (more than 8) copied with word loads, the last one
// ending at the field's end; returns the words ORed. Every byte of the copy
// comes from a word that is ORed in, so the copy is ASCII when that is.
inline std::uint64_t copy_wide_text(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
    std::uint64_t any = 0, w;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::memcpy(&w, from + k, 8);
        any |= w;
        std::memcpy(to + k, &w, 8);
    }
    if (k < n) {
        std::memcpy(&w, from + n - 8, 8);
        any |= w;
        std::memcpy(to + n - 8, &w, 8);
    }
    return any;
}

// The column of wide fields (17 to AsciiRun::widest whole bytes at a byte
// boundary) a block at a time, each text copied into a slot of its size
// rounded up to words.
TextColumnEnd wide_text_column(const PacketIndex& index, const ColumnField& f, std::size_t n, TextCodec codec,
                               TextSink sink, TextRunSink runs, void* context, std::size_t limit) {
    if (limit != 0 && index.offsets == nullptr && index.stride < f.need) return {0, TextStop::refused};
    constexpr std::size_t slot_bytes = 16 * 1024;
    alignas(16) unsigned char slots[slot_bytes];
    const std::size_t stride = (n + 7) / 8 * 8;
    const std::size_t block = std::min(run_packets, slot_bytes / stride);
    const unsigned char* base = index.data.data();
    const std::uint64_t byte = f.start / 8;
    return text_blocks(n, stride, block, slots, codec, sink, runs, context, limit,
                       [&](std::size_t first, std::size_t m, unsigned char* to, std::uint64_t& seen) {
                           std::uint64_t any = 0;
                           std::size_t j = 0;
                           if (index.offsets == nullptr) {
                               const unsigned char* p = base + first * index.stride + byte;
                               for (; j < m; ++j, p += index.stride) any |= copy_wide_text(to + j * stride, p, n);
                           } else {
                               for (; j < m; ++j) {
                                   if (static_cast<std::uint64_t>(index.sizes[first + j]) < f.need) break;
                                   any |= copy_wide_text(to + j * stride, base + index.offsets[first + j] + byte, n);
                               }
                           }
                           seen = any;
                           return j;
                       });
}

}  // namespace

TextColumnEnd decode_text_column(const PacketIndex& index, const ColumnField& f, TextSink sink, void* context,
                                 std::size_t limit, TextRunSink runs) noexcept {
    const auto codec = text_codec(f.encoding);
    if (!codec || f.shuffle.count != 0) return {0, TextStop::refused};
    // ASCII bytes are the same characters in these four, and their UTF-8.
    const bool ascii_is_itself = *codec == TextCodec::utf8 || *codec == TextCodec::us_ascii ||
                                 *codec == TextCodec::iso_8859_1 || *codec == TextCodec::windows_1252;
    const std::size_t n = static_cast<std::size_t>((std::uint64_t{f.bits} + 7) / 8);
    const bool in_place = !f.little && f.start % 8 == 0 && f.bits % 8 == 0;
    std::size_t i = 0;
    try {
        // Whole bytes in big-endian order fit a slot: at a byte boundary up
        // to 16 of them, 15 when the field starts inside a byte.
        const bool slotted = !f.little && f.bits % 8 == 0 && n <= AsciiRun::slot - (f.start % 8 != 0 ? 1 : 0);
        if (runs != nullptr && ascii_is_itself && slotted && std::endian::native == std::endian::little) {
            const TextCodec c = *codec;
            switch (SlotLoad(n, static_cast<unsigned>(f.start % 8)).width) {
                case SlotWidth::empty:
                    return short_text_column<SlotWidth::empty>(index, f, c, sink, runs, context, limit);
                case SlotWidth::bytes:
                    return short_text_column<SlotWidth::bytes>(index, f, c, sink, runs, context, limit);
                case SlotWidth::halves:
                    return short_text_column<SlotWidth::halves>(index, f, c, sink, runs, context, limit);
                case SlotWidth::words:
                    return short_text_column<SlotWidth::words>(index, f, c, sink, runs, context, limit);
                case SlotWidth::shifted:
                    return short_text_column<SlotWidth::shifted>(index, f, c, sink, runs, context, limit);
            }
        }
        if (runs != nullptr && ascii_is_itself && in_place && n > AsciiRun::slot && n <= AsciiRun::widest &&
            std::endian::native == std::endian::little)
            return wide_text_column(index, f, n, *codec, sink, runs, context, limit);
        // Every field's bytes are copied out of the packet before they are
        // looked at, and only the copy is checked and decoded: a capture
        // written by another thread during the call can tear a text, but
        // never leave invalid UTF-8 in the column. Fields that are not whole
        // big-endian bytes at a byte boundary are taken out as the parser
        // takes them.
        std::string scratch(n, '\0');
        auto* buf = reinterpret_cast<unsigned char*>(scratch.data());
        const ByteView bytes(buf, n);
        for (; i < limit; ++i) {
            const ByteView packet = index.packet(i);
            if (packet.size() < f.need) return {i, TextStop::refused};
            if (in_place) {
                if (n <= 16) copy_few_bytes(buf, packet.data() + f.start / 8, n);
                else std::memcpy(buf, packet.data() + f.start / 8, n);
            } else {
                extract_field_bytes(packet, f.start, f.bits, buf);
                if (f.little) std::reverse(buf, buf + n);
            }
            if (ascii_is_itself && ascii_prefix_length(bytes.data(), n) == n) {
                if (!sink(context, i, std::string_view(reinterpret_cast<const char*>(bytes.data()), n)))
                    return {i, TextStop::sink_failed};
                continue;
            }
            const Result<std::string> text = decode_text_bytes(*codec, bytes);
            if (!text) return {i, TextStop::refused};
            if (!sink(context, i, *text)) return {i, TextStop::sink_failed};
        }
    } catch (const std::bad_alloc&) {
        return {i, TextStop::no_memory};
    } catch (const std::length_error&) {
        return {i, TextStop::no_memory};
    }
    return {limit, TextStop::done};
}

}  // namespace bitframe

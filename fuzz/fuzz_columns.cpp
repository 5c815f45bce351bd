// The column decoder against the per-packet reading of the same field.
//
// Input: a field (start, width, encoding, byte order, reversal, column type),
// a framing (fixed-size packets, or a length field with an adjustment) and
// the capture bytes. Framing by length is checked against a plain walk over
// the capture; then the column, read into a buffer of exactly `count`
// elements, must equal, packet by packet, what the parser's field_value and
// the encoding's decoder give for that packet alone, and the loop must stop
// exactly at the first packet that cannot hold the field or whose value the
// decoder refuses. Fields with a byte order given as digits are drawn too,
// and read byte by byte for the reference. ASan catches any read outside the
// capture (the capture is its own allocation of exactly its size).
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "check.hpp"
#include "decoder/column_decoder.hpp"
#include "decoder/framing.hpp"
#include "decoder/key_groups.hpp"
#include "decoder/keyed_columns.hpp"
#include "decoder/numeric_decoders.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/row_columns.hpp"
#include "decoder/single_byte.hpp"
#include "decoder/unicode.hpp"

using namespace bitframe;

namespace {

// The encodings that `pick` takes, in the order of the enumerators.
template <auto pick>
constexpr auto encodings_where() {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (std::size_t i = 0; i <= static_cast<std::size_t>(Encoding::last); ++i) n += pick(static_cast<Encoding>(i));
        return n;
    }();
    std::array<Encoding, count> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i <= static_cast<std::size_t>(Encoding::last); ++i)
        if (pick(static_cast<Encoding>(i))) out[n++] = static_cast<Encoding>(i);
    return out;
}

// Every numeric encoding of the parser, and every text encoding.
constexpr bool numeric(Encoding e) { return number_kind(e).has_value(); }
constexpr bool text(Encoding e) { return text_codec(e).has_value(); }
constexpr auto encodings = encodings_where<numeric>();
constexpr auto text_encodings = encodings_where<text>();

std::uint64_t need_of(std::uint64_t start, std::uint32_t bits) {
    return bits == 0 ? start / 8 : (start + bits + 7) / 8;
}

// A field with a byte order given as digits, read a byte at a time: value
// byte k (most significant first) is field byte source[k]; a reversed field
// is then mirrored bit by bit.
std::uint64_t shuffled_value(ByteView packet, const ColumnField& f) {
    unsigned char bytes[8];
    extract_field_bytes(packet, f.start, f.bits, bytes);
    std::uint64_t v = 0;
    for (unsigned k = 0; k < f.shuffle.count; ++k) v = (v << 8) | bytes[f.shuffle.source[k]];
    if (!f.reverse) return v;
    std::uint64_t mirrored = 0;
    for (std::uint32_t b = 0; b < f.bits; ++b) mirrored |= ((v >> b) & 1) << (f.bits - 1 - b);
    return mirrored;
}

// One packet's element, read the per-packet way, as the raw bytes the column
// stores; false when the parser would refuse the packet.
bool reference(ByteView packet, const ColumnField& f, ColumnType type, unsigned char* out) {
    if (packet.size() < need_of(f.start, f.bits)) return false;
    const std::uint64_t v = f.shuffle.count == 0 ? field_value(packet, f.start, f.bits, f.little, f.reverse)
                                                 : shuffled_value(packet, f);
    return with_numeric_decoder(
        f.encoding,
        [&](auto decoder) {
            using D = decltype(decoder);
            if constexpr (D::kind == numeric_decoders::NumberKind::ieee_pattern) {
                // The field's own bits, as the parser's decoder reads them.
                const auto p = static_cast<typename D::pattern_type>(v);
                std::memcpy(out, &p, sizeof p);
                return true;
            } else {
                typename D::value_type value;
                if (!numeric_decoders::decode_to<D>(v, f.bits, value)) return false;
                if constexpr (std::is_same_v<typename D::value_type, double>) {
                    std::memcpy(out, &value, 8);
                    return true;
                } else {
                    // Integers: the value cast to the column type, as any store would.
                    switch (type) {
                        case ColumnType::i8: case ColumnType::u8: { const auto x = static_cast<std::uint8_t>(value); std::memcpy(out, &x, 1); break; }
                        case ColumnType::i16: case ColumnType::u16: { const auto x = static_cast<std::uint16_t>(value); std::memcpy(out, &x, 2); break; }
                        case ColumnType::i32: case ColumnType::u32: { const auto x = static_cast<std::uint32_t>(value); std::memcpy(out, &x, 4); break; }
                        default: std::memcpy(out, &value, 8); break;
                    }
                    return true;
                }
            }
        },
        [] { return false; });
}

// One packet's text, read the per-packet way: the field bytes taken out, put
// in order, and the whole of them decoded (no shortcut for ASCII).
Result<std::string> reference_text(ByteView packet, const ColumnField& f) {
    std::vector<unsigned char> buf((std::uint64_t{f.bits} + 7) / 8 + 1);
    const std::size_t n = buf.size() - 1;
    extract_field_bytes(packet, f.start, f.bits, buf.data());
    if (f.little) std::reverse(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    const ByteView b(buf.data(), n);
    switch (*text_codec(f.encoding)) {
        case TextCodec::utf8: return decode_utf8(b);
        case TextCodec::utf16: return decode_utf16(b);
        case TextCodec::utf16le: return decode_utf16_with_endianness(b, true);
        case TextCodec::utf16be: return decode_utf16_with_endianness(b, false);
        case TextCodec::utf32: return decode_utf32(b);
        case TextCodec::utf32le: return decode_utf32_with_endianness(b, true);
        case TextCodec::utf32be: return decode_utf32_with_endianness(b, false);
        case TextCodec::us_ascii: return decode_us_ascii(b);
        case TextCodec::iso_8859_1: return decode_iso_8859_1(b);
        case TextCodec::windows_1252: return decode_windows_1252(b);
    }
    return decode_utf8(b);
}

bool collect(void* context, std::size_t i, std::string_view utf8) noexcept {
    auto& texts = *static_cast<std::vector<std::string>*>(context);
    if (i != texts.size()) return false;
    texts.emplace_back(utf8);
    return true;
}

// A run of ASCII texts: each slot's text, its slot zero past it.
bool collect_run(void* context, const AsciiRun& run) noexcept {
    auto& texts = *static_cast<std::vector<std::string>*>(context);
    // Short texts in 16-byte slots, zero past the text; wide ones in slots
    // of at least their size.
    const bool wide = run.size > AsciiRun::slot;
    if (run.first != texts.size() || run.size > AsciiRun::widest ||
        (wide ? run.stride < run.size : run.stride != AsciiRun::slot))
        return false;
    for (std::size_t j = 0; j < run.count; ++j) {
        const unsigned char* slot = run.slots + j * run.stride;
        for (std::size_t k = 0; k < (wide ? run.size : AsciiRun::slot); ++k)
            if (k < run.size ? slot[k] >= 0x80 : slot[k] != 0) return false;
        texts.emplace_back(reinterpret_cast<const char*>(slot), run.size);
    }
    return true;
}

// A start for the second field, derived from the first so that either may
// be the one a short packet cannot hold.
std::uint64_t in_tail_start(const ColumnField& f) { return (f.start * 7 + f.bits) % 200; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    ColumnField f;
    f.start = in.in_range<std::uint64_t>(0, 300);
    f.bits = in.in_range<std::uint32_t>(0, 140);
    f.encoding = encodings[in.in_range<std::size_t>(0, std::size(encodings) - 1)];
    f.little = in.boolean();
    f.reverse = in.boolean();
    f.need = need_of(f.start, f.bits);
    // Sometimes a byte order given as digits: a whole-byte big-endian field
    // of 2 to 8 bytes with its bytes in a drawn order.
    if (!f.little && f.bits % 8 == 0 && f.bits >= 16 && f.bits <= 64 && in.boolean()) {
        const auto n = static_cast<std::uint8_t>(f.bits / 8);
        f.shuffle.count = n;
        for (std::uint8_t k = 0; k < n; ++k) f.shuffle.source[k] = k;
        for (unsigned k = n - 1u; k > 0; --k) std::swap(f.shuffle.source[k], f.shuffle.source[in.in_range<unsigned>(0, k)]);
    }
    // A float field's own column type; any integer type for an integer field.
    const auto kind = *number_kind(f.encoding);
    const bool integer = kind == numeric_decoders::NumberKind::unsigned_integer ||
                         kind == numeric_decoders::NumberKind::signed_integer;
    const ColumnType type = integer ? static_cast<ColumnType>(in.in_range<int>(0, 7)) : *column_type(f.encoding, f.bits);
    const bool by_length = in.boolean();
    // Up to 300 bytes: packets longer than two cache lines take the blocked
    // reader's walk into the cache too.
    const std::uint64_t stride = in.in_range<std::uint64_t>(1, 300);
    ColumnField length;
    length.start = in.in_range<std::uint64_t>(0, 40);
    length.bits = in.in_range<std::uint32_t>(1, 16);
    length.little = in.boolean();
    length.need = need_of(length.start, length.bits);
    const auto adjust = in.in_range<std::int64_t>(-4, 8);
    const Encoding text_encoding = text_encodings[in.in_range<std::size_t>(0, std::size(text_encodings) - 1)];
    const std::vector<unsigned char> bytes = in.bytes(in.remaining_bytes());
    // The capture in an allocation of its own exact size.
    std::unique_ptr<unsigned char[]> capture(new unsigned char[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(capture.get(), bytes.data(), bytes.size());
    const ByteView all(capture.get(), bytes.size());

    PacketIndex index;
    index.data = all;
    std::vector<std::int64_t> offsets, sizes;
    if (by_length) {
        // The walk, written out: a packet is as long as its field plus the adjustment.
        std::uint64_t at = 0;
        FrameStatus expected = FrameStatus::ok;
        while (at < all.size()) {
            const ByteView rest = all.subspan(at);
            if (rest.size() < length.need) { expected = FrameStatus::partial; break; }
            const __int128 n = static_cast<__int128>(field_value(rest, length.start, length.bits, length.little, false)) + adjust;
            if (n <= 0) { expected = FrameStatus::empty_packet; break; }
            if (n < static_cast<__int128>(length.need)) { expected = FrameStatus::short_length; break; }
            if (n > static_cast<__int128>(rest.size())) { expected = FrameStatus::partial; break; }
            offsets.push_back(static_cast<std::int64_t>(at));
            sizes.push_back(static_cast<std::int64_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
        const FramedIndex framed = frame_by_length(all, length, adjust);
        FUZZ_CHECK(framed.status == expected &&
                   std::equal(framed.offsets.begin(), framed.offsets.end(), offsets.begin(), offsets.end()) &&
                   std::equal(framed.sizes.begin(), framed.sizes.end(), sizes.begin(), sizes.end()));
        // Where the walk stopped: the end of the last packet framed, failing or not.
        FUZZ_CHECK(framed.offset == (offsets.empty() ? 0 : static_cast<std::uint64_t>(offsets.back() + sizes.back())));
        index.count = offsets.size();
        index.offsets = offsets.data();
        index.sizes = sizes.data();
    } else {
        index.stride = stride;
        index.count = all.size() / stride;
    }
    FUZZ_CHECK(index.valid());

    const std::size_t width = element_size(type);
    std::unique_ptr<unsigned char[]> column(new unsigned char[index.count * width + 1]);
    const std::size_t stopped = decode_numeric_column(index, f, type, column.get(), index.count);
    std::size_t first_refused = index.count;
    unsigned char expected[16];
    // A column type that cannot hold every value of the field is refused
    // before the first packet.
    const bool holds = numeric_column_supported(f.encoding, f.bits, type);
    for (std::size_t i = 0; i < index.count; ++i) {
        if (!holds || !reference(index.packet(i), f, type, expected)) {
            first_refused = i;
            break;
        }
        FUZZ_CHECK(std::memcmp(column.get() + i * width, expected, width) == 0);
    }
    FUZZ_CHECK(stopped == first_refused);

    // The blocked reader of several columns: a second field that only the
    // last bytes of a packet hold, read first, and the fuzzed field again.
    ColumnField tail;
    tail.start = in_tail_start(f);
    tail.bits = 8;
    tail.need = need_of(tail.start, tail.bits);
    std::vector<std::uint64_t> tails(index.count + 1);
    std::unique_ptr<unsigned char[]> again(new unsigned char[index.count * width + 1]);
    const ColumnJob jobs[] = {{tail, ColumnType::u64, tails.data()}, {f, type, again.get()}};
    const std::size_t tail_stop = decode_numeric_column(index, tail, ColumnType::u64, tails.data(), index.count);
    const std::size_t both = decode_numeric_columns(index, jobs, 2, index.count, ColumnStores::cached);
    FUZZ_CHECK(both == std::min(tail_stop, stopped));
    FUZZ_CHECK(std::memcmp(again.get(), column.get(), both * width) == 0);
    // Again past the cache, into columns that start a few bytes into a cache
    // line: the same values, the same stop, and nothing written beyond it.
    const std::size_t skew = 64 + 8 * (f.start % 8);
    std::unique_ptr<std::uint64_t[]> lines(new std::uint64_t[(index.count * width + skew + 64 * 4) / 8 + 1]());
    auto* streamed = reinterpret_cast<unsigned char*>(lines.get()) + skew - width;
    std::vector<std::uint64_t> streamed_tails(index.count + 1, 0);
    const ColumnJob streamed_jobs[] = {{tail, ColumnType::u64, streamed_tails.data()}, {f, type, streamed}};
    FUZZ_CHECK(decode_numeric_columns(index, streamed_jobs, 2, index.count, ColumnStores::streaming) == both);
    FUZZ_CHECK(std::memcmp(streamed, column.get(), both * width) == 0);
    FUZZ_CHECK(std::memcmp(streamed_tails.data(), tails.data(), both * sizeof(std::uint64_t)) == 0);
    for (std::size_t at = both * width; at < index.count * width; ++at) FUZZ_CHECK(streamed[at] == 0);

    // An index from outside, not checked beforehand, with one packet moved
    // past the capture's end: the call stops at that packet's block at the
    // latest, having read nothing outside (ASan watches), says so unless a
    // refusal came first, and every value before the stop is the same.
    if (by_length && !offsets.empty()) {
        std::vector<std::int64_t> moved = offsets;
        const std::size_t bad = static_cast<std::size_t>((f.start * 13 + f.bits) % offsets.size());
        moved[bad] = static_cast<std::int64_t>(all.size()) + 64;
        PacketIndex unchecked = index;
        unchecked.offsets = moved.data();
        unchecked.checked = false;
        std::vector<std::uint64_t> outside_tails(index.count + 1, 0);
        std::vector<unsigned char> outside_column(index.count * width + 1, 0);
        const ColumnJob outside_jobs[] = {{tail, ColumnType::u64, outside_tails.data()},
                                          {f, type, outside_column.data()}};
        bool outside = false;
        const std::size_t got = decode_numeric_columns(unchecked, outside_jobs, 2, index.count, ColumnStores::cached,
                                                       {}, &outside);
        FUZZ_CHECK(outside ? got <= bad && got <= both : got == both && both <= bad);
        FUZZ_CHECK(std::memcmp(outside_column.data(), column.get(), got * width) == 0);
        FUZZ_CHECK(std::memcmp(outside_tails.data(), tails.data(), got * sizeof(std::uint64_t)) == 0);
    }

    // Framed and read in one walk: the walk's own stop and the same values up
    // to the same refusal. Columns sized for fewer packets than the capture
    // has stop at their end as at a refusal, and nothing is written past it;
    // the last column (as above) is written up to the refusal only.
    if (by_length) {
        const std::size_t capacity = f.start % 5 == 0 ? index.count / 2 : index.count;
        std::vector<std::uint64_t> framed_tails(index.count + 1, 0);
        std::vector<unsigned char> framed_column(index.count * width + 1, 0);
        const ColumnJob framed_jobs[] = {{tail, ColumnType::u64, framed_tails.data()}, {f, type, framed_column.data()}};
        const FramedColumnsEnd e = decode_framed_columns(all, length, adjust, framed_jobs, 2, capacity);
        const FramedIndex framed = frame_by_length(all, length, adjust);
        FUZZ_CHECK(e.status == framed.status && e.offset == framed.offset && e.count == offsets.size());
        FUZZ_CHECK(e.status == FrameStatus::ok ? e.size == 0 : e.size == framed.size);
        const std::size_t failed = std::min(both, capacity);
        FUZZ_CHECK(e.failed == failed);
        if (failed < e.count)
            FUZZ_CHECK(e.failed_offset == offsets[failed] && e.failed_size == sizes[failed]);
        FUZZ_CHECK(std::memcmp(framed_column.data(), column.get(), failed * width) == 0);
        FUZZ_CHECK(std::memcmp(framed_tails.data(), tails.data(), failed * sizeof(std::uint64_t)) == 0);
        for (std::size_t at = failed * width; at < framed_column.size(); ++at) FUZZ_CHECK(framed_column[at] == 0);
        for (std::size_t i = capacity; i < framed_tails.size(); ++i) FUZZ_CHECK(framed_tails[i] == 0);
        FUZZ_CHECK(e.recent == std::min<std::size_t>(offsets.size(), 3));
        for (std::size_t j = 0; j < e.recent; ++j)
            FUZZ_CHECK(e.last_offsets[j] == offsets[offsets.size() - e.recent + j] &&
                       e.last_sizes[j] == sizes[offsets.size() - e.recent + j]);
    }

    // The fuzzed field as a key: framed and filed under its keys in one walk,
    // and grouped from an index, each key's packets in capture order and the
    // keys ascending, as a map of the packets read one by one has them. The
    // walk stops at the first packet too short for its key.
    if (f.bits >= 1 && f.bits <= 64 && f.shuffle.count == 0) {
        std::map<std::uint64_t, std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> want;
        std::vector<std::uint64_t> keys;
        std::size_t cut = index.count;
        for (std::size_t i = 0; i < index.count; ++i) {
            const ByteView packet = index.packet(i);
            if (packet.size() < f.need) {
                cut = i;
                break;
            }
            keys.push_back(field_value(packet, f.start, f.bits, f.little, f.reverse));
            const std::int64_t at = index.offsets != nullptr ? index.offsets[i] : static_cast<std::int64_t>(i * stride);
            want[keys.back()].first.push_back(at);
            want[keys.back()].second.push_back(static_cast<std::int64_t>(packet.size()));
        }
        const auto same = [&want](auto&& groups_of) {
            std::size_t g = 0;
            for (const auto& [key, packets] : want) {
                const auto [k, got_offsets, got_sizes] = groups_of(g++);
                FUZZ_CHECK(k == key && got_offsets == packets.first && got_sizes == packets.second);
            }
        };
        {
            // Framed (by length, or as packets of one size), keyed and read in one walk: each key's tail column and
            // offsets as the packets read one by one have them. Keys that are
            // multiples of 3 are passed over; columns start with room for 2
            // packets and are grown fourfold when the walk finds them full.
            // The walk stops at the first packet of a kept key that its column
            // refuses, or else at the first packet too short for its key.
            struct Kept {
                std::vector<std::uint64_t> tails;
                std::vector<std::int64_t> offsets;
                ColumnJob job;
            };
            std::map<std::uint64_t, Kept> got;  // nodes stay put: the walk keeps pointers to them
            std::unique_ptr<KeyedColumnsWalk> owned(by_length ? new KeyedColumnsWalk(all, length, adjust, f)
                                                              : new KeyedColumnsWalk(all, stride, f));
            KeyedColumnsWalk& walk = *owned;
            KeyedWalkEnd e;
            for (;;) {
                e = walk.run();
                if (e.why == KeyedStop::new_key && e.key % 3 == 0) {
                    FUZZ_CHECK(walk.skip());
                } else if (e.why == KeyedStop::new_key) {
                    Kept& k = got[e.key];
                    k.tails.assign(2, 0);
                    k.offsets.assign(2, -1);
                    k.job = {tail, ColumnType::u64, k.tails.data()};
                    FUZZ_CHECK(walk.add({&k.job, 1, 2, k.offsets.data(), {}}));
                } else if (e.why == KeyedStop::full) {
                    Kept& k = got.at(e.key);
                    const std::size_t room = 4 * k.tails.size();
                    k.tails.resize(room);
                    k.offsets.resize(room);
                    k.job.out = k.tails.data();
                    FUZZ_CHECK(walk.grow(e.key, {&k.job, 1, room, k.offsets.data(), {}}));
                } else {
                    break;
                }
            }
            std::size_t refused = cut;
            for (std::size_t i = 0; i < cut && refused == cut; ++i)
                if (keys[i] % 3 != 0 && index.packet(i).size() < tail.need) refused = i;
            if (refused < cut) {
                FUZZ_CHECK(e.why == KeyedStop::refused);
            } else if (cut < index.count) {
                FUZZ_CHECK(e.why == KeyedStop::key_cut &&
                           e.offset == (by_length ? static_cast<std::uint64_t>(offsets[cut]) : cut * stride));
            } else {
                if (by_length) {
                    const FramedIndex framed = frame_by_length(all, length, adjust);
                    FUZZ_CHECK(e.why == KeyedStop::done && e.status == framed.status && e.offset == framed.offset);
                } else {
                    const bool whole = all.size() % stride == 0;
                    FUZZ_CHECK(e.why == KeyedStop::done && e.offset == index.count * stride &&
                               e.status == (whole ? FrameStatus::ok : FrameStatus::partial));
                }
                FUZZ_CHECK(walk.packets() == index.count);
                std::size_t kept = 0;
                for (std::size_t g = 0; g < walk.groups(); ++g) {
                    const std::uint64_t key = walk.key(g);
                    FUZZ_CHECK(walk.skipped(g) == (key % 3 == 0) && want.count(key) == 1);
                    if (walk.skipped(g)) continue;
                    ++kept;
                    const Kept& k = got.at(key);
                    const std::vector<std::int64_t>& at = want[key].first;
                    FUZZ_CHECK(walk.filled(g) == at.size());
                    FUZZ_CHECK(std::equal(at.begin(), at.end(), k.offsets.begin()));
                    for (std::size_t j = 0; j < at.size(); ++j) {
                        const auto i = by_length ? static_cast<std::size_t>(std::lower_bound(offsets.begin(),
                                                                                             offsets.end(), at[j]) -
                                                                            offsets.begin())
                                                 : static_cast<std::size_t>(at[j]) / stride;
                        FUZZ_CHECK(i < index.count &&
                                   k.tails[j] == field_value(index.packet(i), tail.start, tail.bits, false, false));
                    }
                }
                FUZZ_CHECK(kept == got.size() && walk.groups() == want.size());
            }
        }
        if (cut == index.count) {
            KeyGroups groups;
            std::vector<std::int64_t> order(index.count + 1), grouped_offsets(index.count + 1), grouped_sizes(index.count + 1);
            FUZZ_CHECK(group_by_key(index, keys.data(), groups, order.data(), grouped_offsets.data(), grouped_sizes.data()));
            FUZZ_CHECK(groups.values.size() == want.size() && groups.starts.size() == want.size() + 1);
            same([&](std::size_t g) {
                const auto a = groups.starts[g], b = groups.starts[g + 1];
                for (auto j = a; j < b; ++j) FUZZ_CHECK(keys[static_cast<std::size_t>(order[j])] == groups.values[g]);
                return std::tuple(groups.values[g], std::vector<std::int64_t>(grouped_offsets.begin() + a, grouped_offsets.begin() + b),
                                  std::vector<std::int64_t>(grouped_sizes.begin() + a, grouped_sizes.begin() + b));
            });
        }
    }

    // Neighbours of the fuzzed field, each of its own type, read together
    // (where the processor has them, by vector lanes side by side) and one
    // by one: the same values and the same stop, cached and past the cache.
    {
        constexpr std::size_t n = 6;
        ColumnField near[n];
        ColumnType near_types[n];
        std::vector<std::vector<unsigned char>> alone(n), together(n), streamed_together(n);
        ColumnJob near_jobs[n], streamed_near_jobs[n];
        std::size_t first_stop = index.count;
        for (std::size_t k = 0; k < n; ++k) {
            ColumnField& g = near[k];
            g = f;
            g.start = f.start + k * (f.bits % 29 + 1);
            g.bits = k == 0 ? f.bits : static_cast<std::uint32_t>((f.bits * (k + 3) + k) % 65);
            g.encoding = encodings[(static_cast<std::size_t>(f.encoding) + k) % std::size(encodings)];
            g.little = k % 2 == 1 ? !f.little : f.little;
            g.shuffle = ByteShuffle{};
            g.need = need_of(g.start, g.bits);
            const auto own = column_type(g.encoding, g.bits);
            near_types[k] = own ? *own : ColumnType::u64;
            const std::size_t w = element_size(near_types[k]);
            alone[k].assign(index.count * w + 1, 0);
            together[k].assign(index.count * w + 1, 0);
            streamed_together[k].assign(index.count * w + 1, 0);
            first_stop = std::min(first_stop, decode_numeric_column(index, g, near_types[k], alone[k].data(), index.count));
            near_jobs[k] = {g, near_types[k], together[k].data()};
            streamed_near_jobs[k] = {g, near_types[k], streamed_together[k].data()};
        }
        // By every kind of lane the processor has, and by none.
        for (const RowLanes lanes : {RowLanes::none, RowLanes::avx2, RowLanes::avx512}) {
            if (static_cast<int>(lanes) > static_cast<int>(best_row_lanes())) continue;
            const RowPlan plan(near_jobs, n, lanes);
            for (std::size_t k = 0; k < n; ++k) {
                std::fill(together[k].begin(), together[k].end(), 0);
                std::fill(streamed_together[k].begin(), streamed_together[k].end(), 0);
            }
            FUZZ_CHECK(decode_numeric_columns(index, near_jobs, n, index.count, ColumnStores::cached, {}, nullptr,
                                              &plan) == first_stop);
            FUZZ_CHECK(decode_numeric_columns(index, streamed_near_jobs, n, index.count, ColumnStores::streaming, {},
                                              nullptr, &plan) == first_stop);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t bytes = first_stop * element_size(near_types[k]);
                FUZZ_CHECK(std::memcmp(together[k].data(), alone[k].data(), bytes) == 0);
                FUZZ_CHECK(std::memcmp(streamed_together[k].data(), alone[k].data(), bytes) == 0);
            }
        }
    }

    // The same place read as text: each packet's text as the per-packet
    // reading gives it, up to the first packet that cannot hold the field or
    // whose bytes the codec refuses.
    ColumnField t = f;
    t.encoding = text_encoding;
    t.shuffle = ByteShuffle{};  // text fields take big and little only
    std::vector<std::string> texts;
    const TextColumnEnd end = decode_text_column(index, t, collect, &texts, index.count);
    std::size_t text_refused = index.count;
    for (std::size_t i = 0; i < index.count; ++i) {
        const ByteView packet = index.packet(i);
        if (packet.size() < t.need) { text_refused = i; break; }
        const Result<std::string> want = reference_text(packet, t);
        if (!want) { text_refused = i; break; }
        FUZZ_CHECK(i < texts.size() && texts[i] == *want);
    }
    FUZZ_CHECK(end.packet == text_refused && texts.size() == text_refused);
    FUZZ_CHECK(end.why == (text_refused == index.count ? TextStop::done : TextStop::refused));
    // Texts read a block at a time: the same texts, the same stop.
    std::vector<std::string> run_texts;
    const TextColumnEnd run_end = decode_text_column(index, t, collect, &run_texts, index.count, collect_run);
    FUZZ_CHECK(run_end.packet == end.packet && run_end.why == end.why && run_texts == texts);
    return 0;
}

#include "decoder/row_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "decoder/column_types.hpp"
#include "decoder/row_kernels.hpp"

namespace bitframe {

RowLanes best_row_lanes() noexcept {
#if BITFRAME_ROW_KERNELS
    // The "avx" bits include the operating system's saving of the
    // registers; VBMI brings the byte permute that fills 64-byte lanes.
    static const RowLanes best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vbmi"))
            return RowLanes::avx512;
        return __builtin_cpu_supports("avx2") ? RowLanes::avx2 : RowLanes::none;
    }();
    return best;
#else
    return RowLanes::none;
#endif
}

namespace {

// What set_row_lanes chose; `best` until then.
constexpr std::uint8_t lanes_unset = 0xff;
std::atomic<std::uint8_t> chosen_lanes{lanes_unset};

}  // namespace

RowLanes row_lanes() noexcept {
    const std::uint8_t chosen = chosen_lanes.load(std::memory_order_relaxed);
    return chosen == lanes_unset ? best_row_lanes() : static_cast<RowLanes>(chosen);
}

bool set_row_lanes(RowLanes lanes) noexcept {
    if (static_cast<std::uint8_t>(lanes) > static_cast<std::uint8_t>(best_row_lanes())) return false;
    chosen_lanes.store(static_cast<std::uint8_t>(lanes), std::memory_order_relaxed);
    return true;
}

namespace {

enum class LaneKind : std::uint8_t { plain, twos, ones, magnitude };

// How one field fills a lane: the bytes it takes from its first byte on, in
// the lane's order (most significant first), its first bit there, and what
// its lane does with the bits.
struct Lane {
    std::uint64_t byte = 0;    // the field's first byte in the packet
    unsigned at = 0;           // its first bit in the lane's leading byte
    unsigned reads = 0;        // bytes from `byte` that the lane reads
    std::uint8_t source[8]{};  // lane byte k (most significant first) is packet byte byte + source[k]
    bool wide = false;
    LaneKind kind = LaneKind::plain;
    std::uint8_t size = 0;
};

bool lane_kind(Encoding e, LaneKind& kind) noexcept {
    switch (e) {
        case Encoding::unsigned_binary:
        case Encoding::ieee754_f16:
        case Encoding::ieee754_f32:
        case Encoding::ieee754_f64: kind = LaneKind::plain; return true;
        case Encoding::twos_complement: kind = LaneKind::twos; return true;
        case Encoding::ones_complement: kind = LaneKind::ones; return true;
        case Encoding::sign_magnitude: kind = LaneKind::magnitude; return true;
        default: return false;
    }
}

// The lane a job's field is read in, if one can read it exactly as the
// column loops do.
bool lane_for(const ColumnJob& job, Lane& lane) noexcept {
    const ColumnField& f = job.field;
    if (f.bits == 0 || f.bits > 64 || f.reverse || !lane_kind(f.encoding, lane.kind)) return false;
    // The field's own type only: a wider one would need the value extended.
    const std::optional<ColumnType> own = column_type(f.encoding, f.bits);
    if (!own || *own != job.type) return false;
    lane.size = static_cast<std::uint8_t>(element_size(job.type));
    lane.byte = f.start / 8;
    // A little-endian field of fewer than 8 bits is its big-endian self.
    const bool permuted = f.shuffle.count != 0 || (f.little && f.bits >= 8);
    if (permuted) {
        // Whole bytes at a byte boundary, put in the value's order by the
        // permute: value byte k (most significant first) from field byte
        // source[k].
        if (f.start % 8 != 0 || f.bits % 8 != 0) return false;
        const unsigned n = f.bits / 8;
        for (unsigned k = 0; k < n; ++k)
            lane.source[k] = f.shuffle.count != 0 ? f.shuffle.source[k] : static_cast<std::uint8_t>(n - 1 - k);
        lane.at = 0;
        lane.reads = n;
        lane.wide = n > 4 || lane.size > 4;
        return true;
    }
    lane.at = static_cast<unsigned>(f.start % 8);
    if (lane.at + f.bits > 64) return false;
    lane.wide = lane.at + f.bits > 32 || lane.size > 4;
    lane.reads = lane.wide ? 8 : 4;
    for (unsigned k = 0; k < lane.reads; ++k) lane.source[k] = static_cast<std::uint8_t>(k);
    return true;
}

// Lane byte j of a lane (counting from its least significant) takes the
// value's byte k_from_top, most significant first: that byte's place from
// the lane's field's first byte.
unsigned lane_source(const Lane& lane, unsigned lane_bytes, unsigned j) noexcept {
    const unsigned k_from_top = lane_bytes - 1 - j;
    return k_from_top < lane.reads ? lane.source[k_from_top] : 0;
}

// Lane `slot` of g reads job k's field.
void fill_lane(RowGroup& g, std::uint32_t slot, const ColumnJob* jobs, std::uint32_t k, const Lane& lane,
               unsigned lane_bytes) noexcept {
    const std::uint64_t left = lane.at, right = 8 * lane_bytes - jobs[k].field.bits;
    if (lane_bytes == 8) {
        std::memcpy(g.left + 8 * slot, &left, 8);
        std::memcpy(g.right + 8 * slot, &right, 8);
    } else {
        const auto left32 = static_cast<std::uint32_t>(left), right32 = static_cast<std::uint32_t>(right);
        std::memcpy(g.left + 4 * slot, &left32, 4);
        std::memcpy(g.right + 4 * slot, &right32, 4);
    }
    const auto bit = static_cast<std::uint16_t>(1u << slot);
    if (lane.kind == LaneKind::twos || lane.kind == LaneKind::ones) g.signed_lanes |= bit;
    if (lane.kind == LaneKind::ones) g.ones_lanes |= bit;
    if (lane.kind == LaneKind::magnitude) g.magnitude_lanes |= bit;
    g.used |= bit;
    ++g.count;
    g.need = std::max(g.need, jobs[k].field.need);
    g.job[slot] = k;
    g.size[slot] = lane.size;
}

// The AVX-512 group from order[i] on: fields of one lane width within 64
// bytes of the first, then within 64 bytes of the first that does not fit
// there (a second load, which the permute takes bytes from as well), up to
// the lanes there are. Returns where the next group starts.
std::size_t avx512_group(RowGroup& g, const ColumnJob* jobs, const Lane* lanes, const std::uint32_t* order,
                         std::size_t i, std::size_t taken) noexcept {
    const bool wide = lanes[order[i]].wide;
    const unsigned lane_bytes = wide ? 8 : 4;
    const std::uint32_t lane_count = wide ? 8 : 16;
    g.wide = wide;
    g.first_byte = lanes[order[i]].byte;
    bool second = false;
    for (; i < taken && g.count < lane_count; ++i) {
        const std::uint32_t k = order[i];
        const Lane& lane = lanes[k];
        if (lane.wide != wide) break;
        const bool in_first = lane.byte + lane.reads - g.first_byte <= 64;
        if (!in_first && !second) {
            second = true;
            g.second_byte = lane.byte;
        }
        if (!in_first && lane.byte + lane.reads - g.second_byte > 64) break;
        const std::uint32_t slot = g.count;
        const auto from = static_cast<unsigned>(lane.byte - (in_first ? g.first_byte : g.second_byte));
        const unsigned load = in_first ? 0 : 64;
        for (unsigned j = 0; j < lane_bytes; ++j)
            g.permute[slot * lane_bytes + j] =
                static_cast<std::uint8_t>(load + from + lane_source(lane, lane_bytes, j));
        std::uint64_t& span = in_first ? g.span : g.second_span;
        span = std::max<std::uint64_t>(span, from + lane.reads);
        fill_lane(g, slot, jobs, k, lane, 4 * (1 + wide));
    }
    return i;
}

// The AVX2 group from order[i] on: 32-bit lanes, four a half, each half's
// fields inside 16 bytes from its first one's first byte, its window. A
// lane's bytes outside its window are zeros (they hold none of its field's
// bits). The group needs packets of 16 bytes at least: in shorter ones a
// window would not fit. Returns where the next group starts.
std::size_t avx2_group(RowGroup& g, const ColumnJob* jobs, const Lane* lanes, const std::uint32_t* order,
                       std::size_t i, std::size_t taken) noexcept {
    std::uint64_t window[2] = {lanes[order[i]].byte, lanes[order[i]].byte};
    for (unsigned half = 0; half < 2 && i < taken; ++half) {
        window[half] = lanes[order[i]].byte;
        for (std::uint32_t slot = 4 * half; slot < 4 * half + 4 && i < taken; ++slot, ++i) {
            const std::uint32_t k = order[i];
            if (lanes[k].wide || jobs[k].field.need > window[half] + 16) break;
            fill_lane(g, slot, jobs, k, lanes[k], 4);
        }
    }
    g.need = std::max<std::uint64_t>(g.need, 16);
    g.first_byte = window[0];
    g.second_byte = window[1];
    std::memset(g.permute, 0x80, 32);
    for (std::uint32_t slot = 0; slot < 8; ++slot) {
        if ((g.used >> slot & 1) == 0) continue;
        const Lane& lane = lanes[g.job[slot]];
        const std::uint64_t from = window[slot / 4];
        for (unsigned j = 0; j < 4; ++j) {
            const std::uint64_t byte = lane.byte + lane_source(lane, 4, j);
            if (byte >= from && byte < from + 16) g.permute[slot * 4 + j] = static_cast<std::uint8_t>(byte - from);
        }
    }
    return i;
}

// An AVX-512 group's lanes moved into the order of their element sizes,
// smallest first (stable), and where each size's lanes end: the kernel then
// stores each size's lanes, unrolled, from their registers, instead of
// choosing a store for each lane from a copy of them all in memory.
void sort_lanes_by_size(RowGroup& g) noexcept {
    std::uint8_t order[16];
    std::uint32_t n = 0;
    const unsigned sizes[4] = {1, 2, 4, 8};
    for (unsigned s = 0; s < 4; ++s) {
        for (std::uint32_t slot = 0; slot < g.count; ++slot)
            if (g.size[slot] == sizes[s]) order[n++] = static_cast<std::uint8_t>(slot);
        if (s < 3) g.size_ends[s] = static_cast<std::uint8_t>(n);
    }
    const RowGroup old = g;
    const unsigned lane_bytes = g.wide ? 8 : 4;
    g.signed_lanes = g.ones_lanes = g.magnitude_lanes = g.used = 0;
    for (std::uint32_t to = 0; to < n; ++to) {
        const std::uint32_t from = order[to];
        std::memcpy(g.permute + to * lane_bytes, old.permute + from * lane_bytes, lane_bytes);
        std::memcpy(g.left + to * lane_bytes, old.left + from * lane_bytes, lane_bytes);
        std::memcpy(g.right + to * lane_bytes, old.right + from * lane_bytes, lane_bytes);
        const auto moved = [&](std::uint16_t lanes) { return static_cast<std::uint16_t>((lanes >> from & 1u) << to); };
        g.signed_lanes |= moved(old.signed_lanes);
        g.ones_lanes |= moved(old.ones_lanes);
        g.magnitude_lanes |= moved(old.magnitude_lanes);
        g.used |= moved(old.used);
        g.job[to] = old.job[from];
        g.size[to] = old.size[from];
    }
}

}  // namespace

RowPlan::RowPlan(const ColumnJob* jobs, std::size_t count, RowLanes lanes) noexcept : lanes_(lanes) {
    if (count == 0 || lanes == RowLanes::none) return;
    std::unique_ptr<Lane[]> lane_of(new (std::nothrow) Lane[count]);
    std::unique_ptr<std::uint32_t[]> order(new (std::nothrow) std::uint32_t[count]);
    group_of_.reset(new (std::nothrow) std::uint32_t[count]);
    if (!lane_of || !order || !group_of_) {
        group_of_.reset();
        return;
    }
    std::size_t taken = 0;
    for (std::size_t k = 0; k < count; ++k) {
        group_of_[k] = none;
        if (lane_for(jobs[k], lane_of[k]) && (lanes == RowLanes::avx512 || !lane_of[k].wide))
            order[taken++] = static_cast<std::uint32_t>(k);
    }
    if (taken == 0) {
        group_of_.reset();
        return;
    }
    // Each width's fields in packet order, so that neighbours share a group.
    std::sort(order.get(), order.get() + taken, [&](std::uint32_t a, std::uint32_t b) {
        if (lane_of[a].wide != lane_of[b].wide) return lane_of[b].wide;
        return lane_of[a].byte != lane_of[b].byte ? lane_of[a].byte < lane_of[b].byte : a < b;
    });
    // At most one group a field.
    groups_.reset(new (std::nothrow) RowGroup[taken]);
    if (!groups_) {
        group_of_.reset();
        return;
    }
    for (std::size_t i = 0; i < taken;) {
        RowGroup& g = groups_[group_count_];
        g = RowGroup{};
        const bool avx2 = lanes == RowLanes::avx2;
        i = avx2 ? avx2_group(g, jobs, lane_of.get(), order.get(), i, taken)
                 : avx512_group(g, jobs, lane_of.get(), order.get(), i, taken);
        // A group costs the same however few of its lanes it uses: with one
        // or two of sixteen 32-bit lanes, or one of eight 64-bit ones, its
        // fields' own loops were cheaper (measured in the optimised build
        // while its loops ran at half their speed; sparse fields in long
        // packets may now pay in a group); with AVX2, one of eight.
        const std::uint32_t lane_count = avx2 || g.wide ? 8 : 16;
        if (6 * g.count < lane_count) continue;
        if (!avx2) sort_lanes_by_size(g);
        for (std::uint32_t slot = 0; slot < 16; ++slot)
            if (g.used >> slot & 1) group_of_[g.job[slot]] = static_cast<std::uint32_t>(group_count_);
        ++group_count_;
    }
    if (group_count_ == 0) group_of_.reset();
}

bool decode_row_groups(const RowPlan& plan, const PacketIndex& block, std::size_t n, std::uint64_t bound,
                       unsigned char* const* outs, RowPrefetch ahead) noexcept {
#if BITFRAME_ROW_KERNELS
    if (n == 0) return false;
    // The prefetches' share of each step of 16 packets of each group.
    std::size_t steps = 0;
    for (std::size_t i = 0; i < plan.group_count(); ++i) steps += plan.group(i).need <= bound ? n / row_packets : 0;
    const std::size_t step = ahead.any() ? ahead.share(steps) : 0;
    for (std::size_t i = 0; i < plan.group_count(); ++i) {
        const RowGroup& g = plan.group(i);
        if (g.need > bound) continue;
        if (plan.lanes() == RowLanes::avx2)
            avx2_group_rows(g, block, n, bound, outs, ahead, step);
        else
            avx512_group_rows(g, block, n, bound, outs, ahead, step);
    }
    return step != 0;
#else
    (void)plan, (void)block, (void)n, (void)bound, (void)outs, (void)ahead;
    return false;
#endif
}

}  // namespace bitframe

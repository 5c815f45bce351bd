#include "decoder/keyed_columns.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "decoder/column_decoder.hpp"

namespace bitframe {

namespace {

// Packets framed and keyed per block. Larger than a plain framed walk's
// block: each key's packets of a block are one call of the column loops,
// and a block of a few thousand packets keeps those calls long where keys
// alternate, while the block's bytes (a few hundred KiB of small packets)
// stay in the second-level cache for every group's pass.
constexpr std::size_t keyed_block = 4096;

// Blocks of at most this many keys have each key's packets picked out in a
// pass of their own; blocks of more are sorted by counting.
constexpr std::size_t picked_groups = 4;

// Columns larger than this go past the cache, as one walk over every packet
// would write them.
constexpr std::uint64_t streamed_columns = std::uint64_t{8} << 20;

// Whether two jobs read the same field into columns of the same type (where
// they write may differ). The groups a key's columns are read by were
// planned for its first jobs: other fields or element sizes in their place
// would be written by lanes of the old ones' widths.
bool same_column(const ColumnJob& a, const ColumnJob& b) noexcept {
    const ColumnField& f = a.field;
    const ColumnField& g = b.field;
    return a.type == b.type && f.start == g.start && f.bits == g.bits && f.encoding == g.encoding &&
           f.little == g.little && f.reverse == g.reverse && f.need == g.need && f.shuffle.count == g.shuffle.count &&
           std::equal(f.shuffle.source, f.shuffle.source + f.shuffle.count, g.shuffle.source);
}

// What the column loops' hook sees of a group's block: its packets, and where
// they start in the group's columns.
struct GroupBlock {
    FramedBlockHook outer;
    const PacketIndex* block;
    std::size_t base;
};

std::size_t run_group_hook(void* context, std::size_t first, std::size_t end) noexcept {
    const auto* b = static_cast<const GroupBlock*>(context);
    return b->outer.run(b->outer.context, *b->block, b->base, first, end);
}

ColumnStores stores_for(const KeyedColumns& columns) noexcept {
    std::uint64_t row_bytes = 0;
    for (std::size_t k = 0; k < columns.count; ++k) row_bytes += element_size(columns.jobs[k].type);
    return row_bytes * columns.capacity >= streamed_columns ? ColumnStores::streaming : ColumnStores::cached;
}

}  // namespace

namespace {
// The length field a walk of packets of one size never reads.
ColumnField unread_length() noexcept {
    ColumnField f;
    f.bits = 8;
    return f;
}
}  // namespace

KeyedColumnsWalk::KeyedColumnsWalk(ByteView data, std::uint64_t stride, const ColumnField& key) noexcept
    : KeyedColumnsWalk(data, unread_length(), 0, key) {
    stride_ = stride;
    usable_ = usable_ && stride != 0;
}

KeyedColumnsWalk::KeyedColumnsWalk(ByteView data, const ColumnField& length, std::int64_t adjust,
                                   const ColumnField& key) noexcept
    : data_(data),
      framer_(length, adjust),
      key_(key),
      key_need_(key.need),
      usable_(length.bits != 0 && length.bits <= 64 && key.bits != 0 && key.bits <= 64) {
    offsets_.reset(new (std::nothrow) std::int64_t[keyed_block]);
    sizes_.reset(new (std::nothrow) std::int64_t[keyed_block]);
    // One more than the block: a group's packets are picked out with a
    // store at every packet, the last one past its stretch.
    grouped_offsets_.reset(new (std::nothrow) std::int64_t[keyed_block + 1]);
    grouped_sizes_.reset(new (std::nothrow) std::int64_t[keyed_block + 1]);
    group_of_.reset(new (std::nothrow) std::uint32_t[keyed_block]);
}

bool KeyedColumnsWalk::add(const KeyedColumns& columns) noexcept { return add_group(&columns); }

bool KeyedColumnsWalk::grow(std::uint64_t key, const KeyedColumns& columns) noexcept {
    for (Group& group : groups_) {
        if (group.key != key || group.skip) continue;
        if (columns.capacity < group.filled || columns.count != group.columns.count) return false;
        for (std::size_t k = 0; k < columns.count; ++k)
            if (!same_column(columns.jobs[k], group.columns.jobs[k])) return false;
        group.columns = columns;
        group.stores = stores_for(columns);
        return true;
    }
    return false;
}

bool KeyedColumnsWalk::add_group(const KeyedColumns* columns) noexcept {
    if (!pending_) return false;
    try {
        Group group;
        group.key = pending_key_;
        group.skip = columns == nullptr;
        if (columns != nullptr) {
            group.columns = *columns;
            group.moved.reset(new ColumnJob[std::max<std::size_t>(1, columns->count)]);
            group.rows = std::make_unique<RowPlan>(columns->jobs, columns->count);
            group.stores = stores_for(*columns);
        }
        touched_.reserve(groups_.size() + 1);
        block_count_.resize(groups_.size() + 1, 0);
        next_.resize(groups_.size() + 1, 0);
        groups_.push_back(std::move(group));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    pending_ = false;
    return true;
}

bool KeyedColumnsWalk::decode(Group& group, const PacketIndex& given, const std::int64_t* offsets) noexcept {
    const std::size_t n = given.count;
    PacketIndex part = given;
    part.in_cache = small_packets_;
    const KeyedColumns& c = group.columns;
    if (n == 0) return true;
    if (c.offsets != nullptr) std::memcpy(c.offsets + group.filled, offsets, n * sizeof(std::int64_t));
    for (std::size_t k = 0; k < c.count; ++k) {
        group.moved[k] = c.jobs[k];
        group.moved[k].out = static_cast<unsigned char*>(c.jobs[k].out) + group.filled * element_size(c.jobs[k].type);
    }
    GroupBlock hook{c.after_block, &part, group.filled};
    const BlockHook block_hook = c.after_block.run != nullptr ? BlockHook{run_group_hook, &hook} : BlockHook{};
    const std::size_t done =
        decode_numeric_columns(part, group.moved.get(), c.count, n, group.stores, block_hook, nullptr, group.rows.get());
    group.filled += done;
    return done == n;
}

KeyedColumnsWalk::BlockEnd KeyedColumnsWalk::decode_block(std::size_t n, bool mixed, bool alike,
                                                           std::size_t& full) noexcept {
    // Small packets were read whole by the walk that framed them.
    small_packets_ = static_cast<std::uint64_t>(offsets_[n - 1] + sizes_[n - 1] - offsets_[0]) <= framed_in_cache * n;
    if (!mixed) {
        // One key's packets only (captures often hold runs of one kind):
        // read as they lie, and as fixed-size packets when they are alike.
        Group& group = groups_[group_of_[0]];
        if (group.skip) return BlockEnd::read;
        if (group.columns.capacity - group.filled < n) {
            full = group_of_[0];
            return BlockEnd::full;
        }
        const auto first = static_cast<std::size_t>(offsets_[0]);
        const auto stride = static_cast<std::uint64_t>(sizes_[0]);
        const PacketIndex part = alike ? PacketIndex{data_.subspan(first, n * stride), n, stride}
                                       : PacketIndex{data_, n, 0, offsets_.get(), sizes_.get()};
        return decode(group, part, offsets_.get()) ? BlockEnd::read : BlockEnd::refused;
    }
    // Each key's packets of the block together, in capture order: the
    // keys met (a load a packet, no store that the next packet's waits on)...
    touched_.clear();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t g = group_of_[j];
        if (block_count_[g] == 0) {
            block_count_[g] = 1;
            touched_.push_back(g);  // room reserved for every group
        }
    }
    if (touched_.size() <= picked_groups) {
        // ...then, for a few keys, each one's packets picked out in a pass
        // of its own, without a branch: every packet is stored, and the
        // place moves on past the key's own. Packets of a key passed over
        // are left where they lie, and packets all of one size keep the
        // block's own sizes.
        std::size_t at = 0;
        for (const std::uint32_t g : touched_) {
            if (groups_[g].skip) {
                block_count_[g] = 0;
                continue;
            }
            std::int64_t* to_offsets = grouped_offsets_.get() + at;
            std::int64_t* to_sizes = grouped_sizes_.get() + at;
            std::size_t m = 0;
            if (alike) {
                for (std::size_t j = 0; j < n; ++j) {
                    to_offsets[m] = offsets_[j];
                    m += group_of_[j] == g;
                }
                std::fill_n(to_sizes, m, sizes_[0]);
            } else {
                for (std::size_t j = 0; j < n; ++j) {
                    to_offsets[m] = offsets_[j];
                    to_sizes[m] = sizes_[j];
                    m += group_of_[j] == g;
                }
            }
            block_count_[g] = static_cast<std::uint32_t>(m);
            at += m;
        }
    } else {
        // ...or, for many, counted and put in place in two passes.
        for (const std::uint32_t g : touched_) block_count_[g] = 0;
        for (std::size_t j = 0; j < n; ++j) ++block_count_[group_of_[j]];
        std::uint32_t at = 0;
        for (const std::uint32_t g : touched_) {
            next_[g] = at;
            at += block_count_[g];
        }
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t to = next_[group_of_[j]]++;
            grouped_offsets_[to] = offsets_[j];
            grouped_sizes_[to] = sizes_[j];
        }
    }
    full = groups_.size();
    for (const std::uint32_t g : touched_) {
        const Group& group = groups_[g];
        if (!group.skip && group.columns.capacity - group.filled < block_count_[g]) full = std::min<std::size_t>(full, g);
    }
    if (full < groups_.size()) {
        for (const std::uint32_t g : touched_) block_count_[g] = 0;
        return BlockEnd::full;
    }
    bool ok = true;
    std::size_t begin = 0;
    for (const std::uint32_t g : touched_) {
        const std::size_t m = block_count_[g];
        block_count_[g] = 0;
        Group& group = groups_[g];
        if (ok && !group.skip) {
            const std::int64_t* offsets = grouped_offsets_.get() + begin;
            ok = decode(group, PacketIndex{data_, m, 0, offsets, grouped_sizes_.get() + begin}, offsets);
        }
        begin += m;
    }
    return ok ? BlockEnd::read : BlockEnd::refused;
}

[[gnu::noinline]] unsigned KeyedColumnsWalk::file_sixteen(framing_detail::SixteenPackets& batch, Recent last,
                                                         Recent before, std::size_t known, std::uint64_t at,
                                                         std::size_t n, std::int64_t* offsets, std::int64_t* sizes,
                                                         std::uint32_t* group_of) noexcept {
    batch.key_a = last.key;
    batch.key_b = before.group < known ? before.key : last.key;
    std::uint16_t is_a = 0;
    if (!framing_detail::sixteen_packets(batch, is_a)) return 0;
    const std::uint64_t size = batch.size;
    unsigned found = sixteen_filed;
    for (unsigned j = 0; j < 16; ++j) {
        offsets[n + j] = static_cast<std::int64_t>(at + j * size);
        sizes[n + j] = static_cast<std::int64_t>(size);
        group_of[n + j] = static_cast<std::uint32_t>((is_a >> j & 1) != 0 ? last.group : before.group);
        if (group_of[n + j] != group_of[0]) found |= sixteen_mixed;
    }
    if (size != static_cast<std::uint64_t>(sizes[0])) found |= sixteen_resized;
    return found;
}

std::size_t KeyedColumnsWalk::frame_block(KeyedWalkEnd& end, bool& stopped_out, bool& mixed_out, bool& alike_out) {
    // Everything the loop reads and writes, in locals that stay in registers
    // (the block's stores could otherwise alias the walk's own members and
    // the caller's flags).
    const framing_detail::Framer framer = framer_;
    const framing_detail::FieldReader reader = key_;
    const ByteView data = data_;
    const std::uint64_t key_need = key_need_;
    const std::uint64_t stride = stride_;
    const std::size_t known = groups_.size();
    std::int64_t* const offsets = offsets_.get();
    std::int64_t* const sizes = sizes_.get();
    std::uint32_t* const group_of = group_of_.get();
    // The two keys met last and their groups, in two slots that stay put,
    // `latest` naming the one met last. (Swapped at each change of key, the
    // pair went through memory, and each packet's loads of it waited on the
    // stores: a quarter of the walk's time.)
    std::uint64_t key0 = recent_[0].key, key1 = recent_[1].key;
    std::size_t group0 = recent_[0].group, group1 = recent_[1].group;
    bool latest = false;  // slot 1 holds the key met last
    std::uint64_t at = at_;
    std::size_t n = 0;
    bool stopped = false, mixed = false, alike = true;
    // Sixteen packets of one size at a time, their length fields and keys
    // read in vector lanes, where both fields take one word load.
    const framing_detail::FieldReader& length_reader = framer.length();
    const bool batches = framing_detail::sixteen_packets_run() && reader.one_load() &&
                         (stride != 0 || length_reader.one_load());
    framing_detail::SixteenPackets batch;
    batch.check_length = stride == 0;
    batch.length = {length_reader.first_byte(), length_reader.shift(), length_reader.bits()};
    batch.key = {reader.first_byte(), reader.shift(), reader.bits()};
    // The bytes from a packet's start that the lanes' loads reach.
    const std::uint64_t batch_reach =
        std::max(reader.first_byte(), stride == 0 ? length_reader.first_byte() : 0) + 8;
    // Offsets in lanes are 64-bit products of packet numbers and sizes:
    // packets of up to 2^40 bytes keep them far from overflowing.
    constexpr std::uint64_t batch_size = std::uint64_t{1} << 40;
    while (n < keyed_block && !stopped) {
        end.offset = at;
        if (at >= data.size()) {
            stopped = true;
            break;
        }
        std::uint64_t size = stride;
        if (stride == 0) {
            size = framer.step(data, at, end.status, end.size);
        } else if (data.size() - at < stride) {  // a trailing partial packet
            end.status = FrameStatus::partial;
            end.size = stride;
            size = 0;
        }
        if (size == 0) {
            stopped = true;
            break;
        }
        if (key_need > size) {
            end.why = KeyedStop::key_cut;
            stopped = true;
            break;
        }
        // The packet, then the packets after it: of its size (whose lengths
        // are compared, not chained), and of the sizes their length fields
        // give where one differs.
        std::uint64_t length = 0;
        const bool more = stride != 0 || framer.length_for(size, length);
        // Packets of one size read one by one in a row whose keys were the
        // two met last: the lanes are tried only after sixteen of them, and
        // after lanes that failed only after sixteen more (tried at every
        // packet of captures whose sizes or keys vary, they made a walk half
        // as slow again).
        std::size_t streak = 0;
        for (;;) {
            // Sixteen in lanes: their words must lie in the capture.
            if (batches && streak >= 16 && more && (latest ? group1 : group0) < known && keyed_block - n >= 16 &&
                size <= batch_size && data.size() - at >= 15 * size + std::max(batch_reach, size)) {
                batch.first = data.data() + at;
                batch.size = size;
                batch.length_value = length;
                const Recent last = latest ? Recent{key1, group1} : Recent{key0, group0};
                const Recent before = latest ? Recent{key0, group0} : Recent{key1, group1};
                const unsigned found = file_sixteen(batch, last, before, known, at, n, offsets, sizes, group_of);
                if (found != 0) {
                    mixed = mixed || (found & sixteen_mixed) != 0;
                    alike = alike && (found & sixteen_resized) == 0;
                    for (std::uint64_t line = 0; line < 16 * size; line += 64)
                        framing_detail::Framer::ask_ahead(data, at + line);
                    // The key met last is the sixteenth packet's.
                    if (group_of[n + 15] != last.group) latest = !latest;
                    n += 16;
                    at += 16 * size;
                    if (n == keyed_block) break;
                    if (stride != 0 ? data.size() - at < stride : !framer.has_length(data, at, size, length)) break;
                    continue;
                }
                streak = 0;
            }
            const std::uint64_t value = reader.value(data.subspan(at));
            // The two keys met last are tried before the table, for
            // packets of two kinds that alternate.
            std::size_t g;
            if (value == key0 && group0 < known) {
                g = group0;
                latest = false;
                ++streak;
            } else if (value == key1 && group1 < known) {
                g = group1;
                latest = true;
                ++streak;
            } else {
                streak = 0;
                // The walk stands here if the table fails to grow.
                at_ = at;
                g = table_.number(value);
                // The key met last is kept, now as the one before.
                if (latest) {
                    key0 = value;
                    group0 = g;
                } else {
                    key1 = value;
                    group1 = g;
                }
                latest = !latest;
            }
            if (g == known) {
                pending_ = true;
                pending_key_ = value;
                end.why = KeyedStop::new_key;
                end.key = value;
                end.offset = at;
                stopped = true;
                break;
            }
            offsets[n] = static_cast<std::int64_t>(at);
            sizes[n] = static_cast<std::int64_t>(size);
            group_of[n] = static_cast<std::uint32_t>(g);
            mixed = mixed || g != group_of[0];
            alike = alike && size == static_cast<std::uint64_t>(sizes[0]);
            ++n;
            at += size;
            if (n == keyed_block || !more) break;
            if (stride != 0) {
                if (data.size() - at < stride) break;
            } else if (!framer.has_length(data, at, size, length)) {
                // A packet of another size (captures of several kinds
                // change size every few packets) is framed here, and the
                // run goes on at its size. Where it cannot be framed, or is
                // too short for its key, the step above frames it again and
                // says why.
                FrameStatus status = FrameStatus::ok;
                __int128 given = 0;
                const std::uint64_t next = framer.step(data, at, status, given);
                if (next == 0 || key_need > next || !framer.length_for(next, length)) break;
                size = next;
                streak = 0;
            }
        }
    }
    at_ = at;
    recent_[0] = latest ? Recent{key1, group1} : Recent{key0, group0};
    recent_[1] = latest ? Recent{key0, group0} : Recent{key1, group1};
    stopped_out = stopped;
    mixed_out = mixed;
    alike_out = alike;
    return n;
}

KeyedWalkEnd KeyedColumnsWalk::run() noexcept {
    KeyedWalkEnd end;
    if (!usable_) {
        end.status = FrameStatus::empty_packet;
        return end;
    }
    if (!offsets_ || !sizes_ || !grouped_offsets_ || !grouped_sizes_ || !group_of_) {
        end.why = KeyedStop::no_memory;
        return end;
    }
    if (broken_) {
        end.why = KeyedStop::no_memory;
        return end;
    }
    if (pending_) {  // the key met last still waits for its columns
        end.why = KeyedStop::new_key;
        end.key = pending_key_;
        end.offset = at_;
        return end;
    }
    try {
        for (;;) {
            // Frame and key a block of packets...
            bool stopped = false, mixed = false, alike = true;
            const std::size_t n = frame_block(end, stopped, mixed, alike);
            // ...and read each key's columns out of it while it is in cache.
            std::size_t full = 0;
            const BlockEnd read = n > 0 ? decode_block(n, mixed, alike, full) : BlockEnd::read;
            if (read == BlockEnd::full) {
                // Nothing of the block read: it is framed again once the
                // group has room.
                pending_ = false;
                end = {};
                end.why = KeyedStop::full;
                end.offset = at_ = static_cast<std::uint64_t>(offsets_[0]);
                end.key = groups_[full].key;
                return end;
            }
            if (read == BlockEnd::refused) {
                end.why = KeyedStop::refused;
                end.status = FrameStatus::ok;
                count_ += n;
                return end;
            }
            count_ += n;
            if (!stopped) continue;
            if (end.why == KeyedStop::done && at_ >= data_.size()) {
                end.status = FrameStatus::ok;
                end.offset = at_;
                end.size = 0;
            }
            return end;
        }
    } catch (const std::bad_alloc&) {
        end.why = KeyedStop::no_memory;
    } catch (const std::length_error&) {
        end.why = KeyedStop::no_memory;
    }
    broken_ = true;  // the key table may have failed mid-block: the walk cannot go on
    return end;
}

}  // namespace bitframe

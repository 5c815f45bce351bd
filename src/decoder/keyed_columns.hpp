// Framing, keying and decoding in one walk: a capture of packets of several
// kinds, each framed by its length field (or all of one size), filed under
// its key field (an APID) and read into its own key's columns while it is
// still in cache.
//
//   capture:  | A | A | B | A | C | B | A | ...   a key read from each packet
//   block:    framed and keyed, a few thousand packets at a time
//   groups:   A: packets 0 1 3 6   B: 2 5   C: 4  (capture order kept)
//             each key's columns filled on from where its last block ended
//
// The capture is read once and no index of it is kept. Keys are met as the
// walk goes: at a packet whose key has no group yet, the walk stops before
// it and says which key, so that the caller can make that key's columns (or
// have its packets passed over) and run the walk on from there.
//
// A group's columns hold `capacity` packets. A caller that sizes them for
// the most packets the rest of the capture could hold that the group's
// fields fit in never sees a group fill up: a packet past that would be
// shorter than a field, which the columns refuse anyway. A caller with many
// keys may size them smaller: at a block with more of a key's packets than
// its columns have room for, the walk stops before the block, and goes on
// once the key's columns have been replaced by larger ones (grow).
//
// Contract: never throws and never reads outside `data`. The walk's own
// memory (the key table, each group's state, the block) failing to be had is
// reported as no_memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "decoder/column_jobs.hpp"
#include "decoder/framer.hpp"
#include "decoder/framing.hpp"
#include "decoder/key_groups.hpp"
#include "decoder/row_columns.hpp"
#include "decoder/sixteen_packets.hpp"

namespace bitframe {

// A key's columns, as decode_framed_columns takes them, and where its
// packets' offsets go (or null).
struct KeyedColumns {
    const ColumnJob* jobs = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;         // elements of every column, and of `offsets`
    std::int64_t* offsets = nullptr;  // each packet's offset in the capture
    FramedBlockHook after_block;      // called for the group's packets of each block; `base` is its column's
};

enum class KeyedStop : std::uint8_t {
    done,       // the end of the capture, or a packet that cannot be framed (`status` says which)
    new_key,    // the packet at `offset` has `key`, which has no group yet
    key_cut,    // the packet at `offset` is too short for its key field
    refused,    // a column refused a packet: the caller's careful route says which and why
    full,       // the block from `offset` has more packets of `key` than its columns have room for
    no_memory,
};

struct KeyedWalkEnd {
    KeyedStop why = KeyedStop::done;
    FrameStatus status = FrameStatus::ok;  // done: as FramedIndex says it
    std::uint64_t offset = 0;              // where the walk stopped (done and ok: the buffer's end)
    __int128 size = 0;                     // done: the size the failing packet gives
    std::uint64_t key = 0;                 // new_key, full
};

class KeyedColumnsWalk {
public:
    // `length` and `key`: unsigned fields of 1 to 64 bits.
    KeyedColumnsWalk(ByteView data, const ColumnField& length, std::int64_t adjust, const ColumnField& key) noexcept;
    // Packets of `stride` bytes each (at least 1), a trailing partial one
    // reported as `partial`.
    KeyedColumnsWalk(ByteView data, std::uint64_t stride, const ColumnField& key) noexcept;
    KeyedColumnsWalk(const KeyedColumnsWalk&) = delete;
    KeyedColumnsWalk& operator=(const KeyedColumnsWalk&) = delete;

    // The key the last run stopped at (new_key) gets these columns; its
    // jobs and outputs must outlive the walk. False when memory cannot be had.
    bool add(const KeyedColumns& columns) noexcept;
    // The key's columns replaced by larger ones that hold the same values
    // for its packets so far (after a run stopped at `full`): the same
    // jobs, in the same order (the old ones still alive). False for a key
    // without columns, or for jobs that are not the same fields and types.
    bool grow(std::uint64_t key, const KeyedColumns& columns) noexcept;
    // The key the last run stopped at has its packets framed and passed over.
    bool skip() noexcept { return add_group(nullptr); }
    // Walks on from where the last run stopped.
    KeyedWalkEnd run() noexcept;

    std::size_t packets() const noexcept { return count_; }  // framed so far, passed over or not
    std::size_t groups() const noexcept { return groups_.size(); }
    std::uint64_t key(std::size_t g) const noexcept { return groups_[g].key; }
    bool skipped(std::size_t g) const noexcept { return groups_[g].skip; }
    std::size_t filled(std::size_t g) const noexcept { return groups_[g].filled; }

private:
    struct Group {
        std::uint64_t key = 0;
        bool skip = false;
        KeyedColumns columns;
        std::size_t filled = 0;
        std::unique_ptr<RowPlan> rows;
        std::unique_ptr<ColumnJob[]> moved;  // the jobs moved on to the group's next packet
        ColumnStores stores = ColumnStores::cached;
    };
    bool add_group(const KeyedColumns* columns) noexcept;
    // Frames and keys the packets from at_ on, up to a block of them, a
    // new key or a stop (which `end` and `stopped_out` then say): how many.
    // `mixed_out`: of more than one key; `alike_out`: all of one size (the
    // three set as it returns). Throws std::bad_alloc when the key table
    // cannot grow.
    std::size_t frame_block(KeyedWalkEnd& end, bool& stopped_out, bool& mixed_out, bool& alike_out);
    struct Recent {
        std::uint64_t key = 0;
        std::size_t group = ~std::size_t{0};
    };
    // Sixteen packets of `batch`'s size from block place n on, their keys the
    // two met last, filed as frame_block's steps file them (kept out of its
    // loop, whose registers it would take; what it finds is returned, not
    // written through references, so that the loop's flags stay in
    // registers): 0, and nothing filed, where the lanes find otherwise; else
    // sixteen_filed, with sixteen_mixed where they are not all of the block's
    // first packet's group and sixteen_resized where their size is not that
    // packet's.
    static constexpr unsigned sixteen_filed = 1, sixteen_mixed = 2, sixteen_resized = 4;
    static unsigned file_sixteen(framing_detail::SixteenPackets& batch, Recent last, Recent before, std::size_t known,
                                 std::uint64_t at, std::size_t n, std::int64_t* offsets, std::int64_t* sizes,
                                 std::uint32_t* group_of) noexcept;
    enum class BlockEnd : std::uint8_t { read, refused, full };
    // The block's n packets into their groups' columns; `full`: the first
    // group without room for its packets, when nothing is read.
    BlockEnd decode_block(std::size_t n, bool mixed, bool alike, std::size_t& full) noexcept;
    bool decode(Group& group, const PacketIndex& part, const std::int64_t* offsets) noexcept;

    ByteView data_;
    framing_detail::Framer framer_;
    framing_detail::FieldReader key_;
    std::uint64_t key_need_;
    std::uint64_t stride_ = 0;  // fixed-size packets; 0: framed by the length field
    bool usable_;  // fields of 1 to 64 bits, packets of at least a byte
    std::uint64_t at_ = 0;
    std::size_t count_ = 0;
    bool pending_ = false;  // a new key waits for add or skip
    bool broken_ = false;   // memory ran out mid-block: no run goes on
    bool small_packets_ = false;  // the block's packets are small enough to be in cache whole
    std::uint64_t pending_key_ = 0;
    KeyTable table_;
    Recent recent_[2];
    std::vector<Group> groups_;  // by the key's number in the table
    // The block: each packet's offset, size and group, then the same packets
    // arranged group by group.
    std::unique_ptr<std::int64_t[]> offsets_, sizes_, grouped_offsets_, grouped_sizes_;
    std::unique_ptr<std::uint32_t[]> group_of_;
    std::vector<std::uint32_t> block_count_, next_, touched_;
};

}  // namespace bitframe

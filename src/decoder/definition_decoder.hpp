// Packets of a capture sorted into the containers of a packet definition.
//
// A definition is a tree of containers. A packet starts at the root and moves
// to the first child whose restriction it meets (every test of it holds),
// again and again, until no child's restriction holds: it belongs to the
// container where it stops, which must not be abstract.
//
//   root ──┬── child 0 (PKT_APID == 1424) ──┬── grandchild (TYPE == 1)
//          │                                 └── grandchild (TYPE > 1)
//          └── child 1 (PKT_APID == 1425) ── ...
//
// A test reads an integer field at a fixed place in the packet and compares
// its value, exactly, with a whole number or (as a double) with a real one.
//
// Fields after a field of dynamic size move by that size, a whole number of
// bytes for each packet: such a field is read at its place with every dynamic
// field taken as empty, in the packet seen from `shift` bytes further in.
//
// Contract: nothing here allocates (beyond what the caller passes in), throws
// or reads outside the packets of the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "decoder/column_decoder.hpp"

namespace bitframe {

enum class TestOperator : std::uint8_t { equal, not_equal, less, less_equal, greater, greater_equal };

struct RestrictionTest {
    ColumnField field;      // an integer field (unsigned, signed or BCD) at a fixed place
    TestOperator op = TestOperator::equal;
    bool real = false;      // compare as doubles with `real_value`, else exactly with `whole_value`
    __int128 whole_value = 0;
    double real_value = 0;
};

struct ContainerChild {
    std::uint32_t node = 0;
    bool readable = false;  // false: its restriction cannot be tested here
    std::vector<RestrictionTest> tests;
    std::uint64_t need = 0;  // the packet size that holds every tested field
};

struct ContainerNode {
    bool abstract = false;
    bool decodable = false;  // false: a packet that stops here cannot be decoded here
    std::vector<ContainerChild> children;
};

// The integer value a test reads from a field value, or nothing when its
// encoding refuses the value (a BCD digit above 9) or is no integer encoding.
std::optional<__int128> test_field_integer(std::uint64_t value, const ColumnField& field) noexcept;

// Whether `value op test value` holds.
bool test_holds(const RestrictionTest& test, __int128 value) noexcept;

// Sends packets [0, index.count) down the tree from `root`: owner[i] is the
// node packet i stops at. Returns the first packet that cannot be placed here
// (it is too short for a field some test reads, a tested value is refused, it
// meets a child whose restriction is not readable here, or it stops at an
// abstract or undecodable node), or index.count when every one was placed.
std::size_t place_packets(const PacketIndex& index, const std::vector<ContainerNode>& nodes, std::uint32_t root,
                          std::uint32_t* owner) noexcept;

// The size in bytes of a dynamic field whose size in bits is
// `slope * value + intercept`, or nothing when that is not a whole number of
// bytes from 0 to 2^32 - 1 bits.
std::optional<std::uint64_t> dynamic_size_bytes(double value, double slope, double intercept) noexcept;

}  // namespace bitframe

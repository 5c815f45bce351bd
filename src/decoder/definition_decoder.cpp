/*
 * Sorts packets into containers by walking a tree of restrictions, and turns a dynamic field's
 * value into a byte count. For each test, place_packets reads the raw bits with field_value,
 * test_field_integer decodes them to a signed 128-bit integer, and test_holds compares that with
 * the test's constant. An empty optional from the decoding step ends the whole run at that packet.
 */
#include "decoder/definition_decoder.hpp"

#include <cmath>

#include "decoder/bcd.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/signed_integer.hpp"

namespace bitframe {

// __int128 holds the full unsigned 64-bit range as well as negative values, so one return type
// serves every integer encoding without wrapping.
std::optional<__int128> test_field_integer(std::uint64_t v, const ColumnField& f) noexcept {
    switch (f.encoding) {
        case Encoding::unsigned_binary: return __int128{v};
        case Encoding::twos_complement: return decode_twos_complement(v, f.bits);
        case Encoding::ones_complement: return decode_ones_complement(v, f.bits);
        case Encoding::sign_magnitude: return sign_magnitude_field(v, f.bits);
        case Encoding::bcd:
        case Encoding::bcd_signed: {
            const Result<std::int64_t> r = decode_unpacked_bcd(v, f.bits, f.encoding == Encoding::bcd_signed);
            if (!r) return std::nullopt;
            return *r;
        }
        case Encoding::packed_bcd:
        case Encoding::packed_bcd_signed: {
            const Result<std::int64_t> r = decode_packed_bcd(v, f.bits, f.encoding == Encoding::packed_bcd_signed);
            if (!r) return std::nullopt;
            return *r;
        }
        default: return std::nullopt;
    }
}

namespace {

template <class T>
bool compare(TestOperator op, T a, T b) noexcept {
    switch (op) {
        case TestOperator::equal: return a == b;
        case TestOperator::not_equal: return a != b;
        case TestOperator::less: return a < b;
        case TestOperator::less_equal: return a <= b;
        case TestOperator::greater: return a > b;
        case TestOperator::greater_equal: return a >= b;
    }
    return false;
}

}  // namespace

// The real path rounds above 2^53: 9007199254740993 becomes 9007199254740992.0 and equals that
// real value, while the whole path tells the two apart.
bool test_holds(const RestrictionTest& test, __int128 value) noexcept {
    // A real test value compares with the integer as numpy does: both as doubles.
    if (test.real) return compare(test.op, static_cast<double>(value), test.real_value);
    return compare(test.op, value, test.whole_value);
}

// `owner` needs room for index.count entries. When the run stops at packet i, entries before i are
// filled and owner[i] is left unwritten.
std::size_t place_packets(const PacketIndex& index, const std::vector<ContainerNode>& nodes, std::uint32_t root,
                          std::uint32_t* owner) noexcept {
    if (root >= nodes.size()) return 0;
    for (std::size_t i = 0; i < index.count; ++i) {
        const ByteView packet = index.packet(i);
        std::uint32_t at = root;
        // A tree is never deeper than its nodes: a longer walk is a cycle.
        for (std::size_t depth = 0;; ++depth) {
            if (depth > nodes.size()) return i;
            const ContainerNode& node = nodes[at];
            bool moved = false;
            for (const ContainerChild& child : node.children) {
                // Checked before any field is read, since `need` covers the bytes the tests touch.
                // Children are tried in order, so an unreadable child stops the packet only if no
                // earlier sibling matched.
                if (!child.readable || packet.size() < child.need || child.node >= nodes.size()) return i;
                // Every tested value is read, whether or not an earlier test failed.
                bool all = true;
                // A child with no tests leaves `all` true and is taken unconditionally, which
                // hides the siblings after it.
                for (const RestrictionTest& test : child.tests) {
                    const ColumnField& f = test.field;
                    const auto value = test_field_integer(field_value(packet, f.start, f.bits, f.little, f.reverse), f);
                    if (!value) return i;
                    all = test_holds(test, *value) && all;
                }
                if (all) {
                    at = child.node;
                    moved = true;
                    break;
                }
            }
            if (moved) continue;
            // Reached only when no child matched, a node without children included.
            if (node.abstract || !node.decodable) return i;
            owner[i] = at;
            break;
        }
    }
    return index.count;
}

std::optional<std::uint64_t> dynamic_size_bytes(double value, double slope, double intercept) noexcept {
    const double bits = value * slope + intercept;
    // The negated comparison also refuses NaN, and the upper limit refuses infinity. With value 3,
    // slope 8 and intercept 16, 40 bits pass and give 5 bytes; 12 bits fail, as they leave a
    // remainder of 4.
    if (!(bits >= 0) || bits != std::floor(bits) || bits > 4294967295.0 || std::fmod(bits, 8.0) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(bits) / 8;
}

}  // namespace bitframe

// Packets of one size sixteen at a time, for the keyed walk
// (decoder/keyed_columns.cpp): their length fields and keys read side by
// side in vector lanes, where the processor has AVX-512, instead of one
// packet after another. Only the common case: every length field says the
// size, and every key is one of the two the walk met last. Anything else is
// left to the walk's own steps, which then read the same packets one at a
// time. (The walk that frames without keys gained nothing from it: its own
// step a packet is a load and a compare.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace bitframe::framing_detail {

// One field's word loads, as the walk's FieldReader takes it (one_load).
struct LaneField {
    std::uint64_t first_byte = 0;
    unsigned shift = 0;
    std::uint32_t bits = 0;
};

struct SixteenPackets {
    const unsigned char* first = nullptr;  // the first packet; all sixteen lie in the capture, with 8
                                           // bytes from each field's first byte
    std::uint64_t size = 0;                // each packet's
    bool check_length = false;             // framed by the length field (not of a given size)
    LaneField length;
    std::uint64_t length_value = 0;        // the length field of a packet of `size` bytes
    LaneField key;
    std::uint64_t key_a = 0, key_b = 0;    // the two keys allowed (the same one twice for one)
};

// Whether the batch can be read in lanes on this processor.
bool sixteen_packets_run() noexcept;
// True when every packet's length field (if checked) is length_value and
// every key is key_a or key_b: `is_a` then has bit j set where
// packet j's key is key_a. False: the walk's own steps must read them.
bool sixteen_packets(const SixteenPackets& batch, std::uint16_t& is_a) noexcept;

}  // namespace bitframe::framing_detail

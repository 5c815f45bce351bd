// Placing fields into a packet and taking them out again, against a model
// that keeps the packet as one bool per bit and does everything bit by bit.
//
// Input: a packet size and contents, then a list of operations, each with
// its own random start, width, data and flags: place a pattern, place bits
// from a byte string, clear bits, place text-like field bytes, fit a
// "binary" value and place it, pack an integer field with its byte order and
// reversal and read it straight back, place a "binary" value directly.
// Fields may run past the end of the
// packet. Checked after every operation: the packet equals the model (so no
// bit outside a field changed). At the end, for random fields inside the
// packet: extract_pattern, extract_field_bytes, field_bytes_or and field_value (every width,
// both byte orders, reversed or not) equal the model's reading.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "decoder/packet_parser.hpp"
#include "encoder/packet_builder.hpp"

using namespace bitframe;

namespace {

// The packet as bits, most significant bit of byte 0 first.
struct Model {
    std::vector<bool> bits;
    // Bit k of a field at `start`; positions past 2^64 - 1 do not exist
    // (the builder refuses such fields before placing them).
    void set(std::uint64_t start, std::uint64_t k, bool v) {
        const unsigned __int128 pos = static_cast<unsigned __int128>(start) + k;
        if (pos < bits.size()) bits[static_cast<std::size_t>(pos)] = v;
    }
    bool same_as(const std::vector<unsigned char>& packet) const {
        for (std::size_t p = 0; p < bits.size(); ++p)
            if (bits[p] != bool((packet[p / 8] >> (7 - p % 8)) & 1)) return false;
        return true;
    }
};

bool bit_of(ByteView bytes, std::uint64_t pos) { return (bytes[pos / 8] >> (7 - pos % 8)) & 1; }

std::uint64_t mask(std::uint32_t bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }

// Model of the "little" layout of a value of `bits` bits (1 to 64): whole
// bytes least significant first, then the remaining top bits.
std::vector<bool> little_layout(std::uint64_t v, std::uint32_t bits) {
    std::vector<bool> out;
    const unsigned whole = bits / 8, rest = bits % 8;
    for (unsigned j = 0; j < whole; ++j)
        for (int b = 7; b >= 0; --b) out.push_back((v >> (8 * j + b)) & 1);
    for (int b = int(rest) - 1; b >= 0; --b) out.push_back((v >> (8 * whole + b)) & 1);
    return out;
}

// The model's field bytes of `bits` bits at `start`: right-aligned in
// ceil(bits/8) bytes, and for "little" the value rebuilt from its layout.
std::vector<unsigned char> model_field_bytes(const Model& m, std::uint64_t start, std::uint64_t bits, bool little) {
    const std::uint64_t n = (bits + 7) / 8, pad = 8 * n - bits;
    std::vector<unsigned char> out(n, 0);
    auto put = [&](std::uint64_t pos, bool v) {
        if (v) out[pos / 8] |= static_cast<unsigned char>(0x80 >> (pos % 8));
    };
    if (!little) {
        for (std::uint64_t k = 0; k < bits; ++k) put(pad + k, m.bits[start + k]);
        return out;
    }
    // Chunk j of the field (whole bytes first) is byte j of the value from
    // its least significant end; the last, partial chunk its top bits.
    const std::uint64_t whole = bits / 8, rest = bits % 8;
    for (std::uint64_t j = 0; j < whole; ++j)
        for (std::uint64_t b = 0; b < 8; ++b) put(8 * (n - 1 - j) + b, m.bits[start + 8 * j + b]);
    for (std::uint64_t b = 0; b < rest; ++b) put(pad + b, m.bits[start + 8 * whole + b]);
    return out;
}

std::uint64_t model_field_value(const Model& m, std::uint64_t start, std::uint32_t bits, bool little, bool reverse) {
    const auto bytes = model_field_bytes(m, start, bits, little);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v = (v << 8) | bytes[i];
    if (!reverse) return bits < 64 ? v & mask(bits) : v;
    std::uint64_t r = 0;
    const unsigned span = bits < 64 ? bits : 64;
    for (unsigned i = 0; i < span; ++i)
        if ((v >> i) & 1) r |= std::uint64_t{1} << ((bits - 1 - i) % 64);
    return r;
}

}  // namespace

// FUZZ_TRACE=1 in the environment prints each operation, for replaying a crash.
const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
#define TRACE(...) (trace ? std::fprintf(stderr, __VA_ARGS__) : 0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t length = in.in_range<std::size_t>(0, 40);
    std::vector<unsigned char> packet = in.bytes(length);
    packet.resize(length);
    Model model;
    for (std::size_t p = 0; p < 8 * length; ++p) model.bits.push_back(bit_of(ByteView(packet), p));
    const std::uint64_t size_bits = 8 * length;
    const MutableBytes out(packet);

    for (int ops = in.in_range<int>(0, 12); ops > 0 && in.remaining_bytes() > 0; --ops) {
        const unsigned op = in.in_range<int>(0, 6);
        // Mostly inside the packet, sometimes past it, rarely anywhere.
        const std::uint64_t start = in.boolean() ? in.integral<std::uint64_t>()
                                                     : in.in_range<std::uint64_t>(0, size_bits + 16);
        TRACE("op %u at %llu (packet %zu bytes)\n", op, (unsigned long long)start, length);
        switch (op) {
            case 0: {
                const auto bits = in.in_range<std::uint32_t>(0, 64);
                const auto field = in.integral<std::uint64_t>();
                place_pattern(out, start, bits, field);
                for (std::uint32_t k = 0; k < bits; ++k) model.set(start, k, (field >> (bits - 1 - k)) & 1);
                break;
            }
            case 1: {
                const auto source = in.bytes(in.in_range<std::size_t>(0, 24));
                const std::uint64_t avail = 8 * source.size();
                const auto source_bit = in.in_range<std::uint64_t>(0, avail);
                const auto count = in.in_range<std::uint64_t>(0, avail - source_bit);
                TRACE("  source %zu bytes from bit %llu, count %llu\n", source.size(), (unsigned long long)source_bit,
                      (unsigned long long)count);
                place_bits(out, start, ByteView(source), source_bit, count);
                for (std::uint64_t k = 0; k < count; ++k) model.set(start, k, bit_of(ByteView(source), source_bit + k));
                break;
            }
            case 2: {
                const auto count = in.in_range<std::uint64_t>(0, 400);
                clear_bits(out, start, count);
                for (std::uint64_t k = 0; k < count; ++k) model.set(start, k, false);
                break;
            }
            case 3: {
                const auto field = in.bytes(in.in_range<std::size_t>(0, 24));
                const auto bits = in.in_range<std::uint64_t>(0, 300);
                TRACE("  field bytes: %zu, bits %llu\n", field.size(), (unsigned long long)bits);
                place_field_bytes(out, start, bits, ByteView(field));
                const std::uint64_t f = 8 * field.size(), first = f >= bits ? f - bits : 0;
                for (std::uint64_t k = 0; k < bits; ++k)
                    model.set(start, k, first + k < f && bit_of(ByteView(field), first + k));
                break;
            }
            case 4: {
                // A "binary" value: right-aligned in ceil(bits/8) bytes, the
                // bits above the field cleared, then reversed within the field.
                const auto value = in.bytes(in.in_range<std::size_t>(0, 24));
                const auto bits = in.in_range<std::uint32_t>(0, 200);
                const bool reverse = in.boolean(), little = in.boolean();
                std::string fitted;
                const std::uint64_t first = fit_binary(ByteView(value), bits, reverse, little, fitted);
                FUZZ_CHECK(fitted.size() == (bits + 7) / 8 && first + bits <= 8 * fitted.size());
                std::vector<bool> want(bits);
                const std::uint64_t n = (bits + 7) / 8;
                for (std::uint64_t k = 0; k < bits; ++k) {
                    // Bit k of the field, before reversal: bit (8n - bits + k) of the right-aligned bytes.
                    const std::uint64_t pos = 8 * n - bits + k;
                    const std::uint64_t byte = pos / 8;  // of n; value byte value.size() - n + byte
                    const std::int64_t src = std::int64_t(value.size()) - std::int64_t(n) + std::int64_t(byte);
                    want[k] = src >= 0 && ((value[src] >> (7 - pos % 8)) & 1);
                }
                if (reverse) std::reverse(want.begin(), want.end());
                if (little && bits > 0) {
                    // Little: the whole bytes of the value least significant first, then its top bits.
                    std::vector<bool> laid;
                    const std::uint64_t whole = bits / 8, rest = bits % 8;
                    for (std::uint64_t j = 0; j < whole; ++j)
                        for (std::uint64_t b = 0; b < 8; ++b) laid.push_back(want[bits - 8 * (j + 1) + b]);
                    for (std::uint64_t b = 0; b < rest; ++b) laid.push_back(want[b]);
                    want = laid;
                }
                const ByteView fb(reinterpret_cast<const unsigned char*>(fitted.data()), fitted.size());
                for (std::uint64_t k = 0; k < bits; ++k) FUZZ_CHECK(bit_of(fb, first + k) == want[k]);
                place_bits(out, start, fb, first, bits);
                for (std::uint64_t k = 0; k < bits; ++k) model.set(start, k, want[k]);
                break;
            }
            case 6: {
                // A big-endian, unreversed "binary" field placed straight from
                // its value: the same bits as fitting it and placing those.
                const auto value = in.bytes(in.in_range<std::size_t>(0, 24));
                const auto bits = in.in_range<std::uint32_t>(0, 200);
                std::string fitted;
                const std::uint64_t first = fit_binary(ByteView(value), bits, false, false, fitted);
                place_binary(out, start, bits, ByteView(value));
                const ByteView fb(reinterpret_cast<const unsigned char*>(fitted.data()), fitted.size());
                for (std::uint64_t k = 0; k < bits; ++k) model.set(start, k, bit_of(fb, first + k));
                break;
            }
            case 5: {
                // An integer field as the builder writes it, read back as the parser does.
                const auto bits = in.in_range<std::uint32_t>(1, 64);
                const auto value = in.integral<std::uint64_t>() & mask(bits);
                const bool reverse = in.boolean(), little = in.boolean();
                auto pattern = serialise_pattern(value, bits, reverse);
                FUZZ_CHECK(pattern && (*pattern & ~mask(bits)) == 0);
                std::uint64_t laid = little ? to_little_endian_layout(*pattern, bits) : *pattern;
                FUZZ_CHECK((laid & ~mask(bits)) == 0);
                FUZZ_CHECK(from_little_endian_layout(to_little_endian_layout(value, bits), bits) == value);
                if (little) {
                    const auto want = little_layout(*pattern, bits);
                    for (std::uint32_t k = 0; k < bits; ++k) FUZZ_CHECK(bool((laid >> (bits - 1 - k)) & 1) == want[k]);
                }
                place_pattern(out, start, bits, laid);
                for (std::uint32_t k = 0; k < bits; ++k) model.set(start, k, (laid >> (bits - 1 - k)) & 1);
                if (start <= size_bits && bits <= size_bits - start)
                    FUZZ_CHECK(field_value(ByteView(packet), start, bits, little, reverse) == value);
                break;
            }
        }
        FUZZ_CHECK(model.same_as(packet));
    }

    // Reading fields that lie inside the packet.
    for (int reads = in.in_range<int>(0, 8); reads > 0 && size_bits > 0; --reads) {
        const auto start = in.in_range<std::uint64_t>(0, size_bits);
        const auto bits = in.in_range<std::uint32_t>(0, static_cast<std::uint32_t>(size_bits - start));
        const bool little = in.boolean(), reverse = in.boolean();
        if (bits <= 64) {
            std::uint64_t want = 0;
            for (std::uint32_t k = 0; k < bits; ++k) want = (want << 1) | model.bits[start + k];
            FUZZ_CHECK(extract_pattern(ByteView(packet), start, bits) == want);
            if (bits > 0) FUZZ_CHECK(sign_magnitude_field(want, bits) ==
                                     (((want >> (bits - 1)) & 1) ? -std::int64_t(want & mask(bits - 1))
                                                                 : std::int64_t(want & mask(bits - 1))));
        }
        std::vector<unsigned char> got((bits + 7) / 8 + 1, 0xA5);
        extract_field_bytes(ByteView(packet), start, bits, got.data());
        FUZZ_CHECK(got.back() == 0xA5);  // nothing written past the field bytes
        got.pop_back();
        FUZZ_CHECK(got == model_field_bytes(model, start, bits, false));
        unsigned any = 0;
        for (unsigned char b : got) any |= b;
        FUZZ_CHECK(field_bytes_or(ByteView(packet), start, bits) == any);
        FUZZ_CHECK(field_value(ByteView(packet), start, bits, little, reverse) ==
                   model_field_value(model, start, bits, little, reverse));
    }
    return 0;
}

// Sign-magnitude, ones' and two's complement, and packed and unpacked BCD:
// decoders on any pattern and width, encoders on any value and width.
//
// Input: a 64-bit pattern, a 64-bit value, a 32-bit width and a flags byte.
// Checked:
//   - every decoder result that an encoder can express encodes back to the
//     same pattern (signed forms: the pattern's low `bits` bits; BCD: the
//     canonical form of the digits read);
//   - every encoder success decodes back to the value, and the pattern has
//     nothing above the field;
//   - the signed decoders agree with arithmetic done in 128 bits.
#include <cstdint>

#include "check.hpp"
#include "decoder/bcd.hpp"
#include "decoder/signed_integer.hpp"
#include "encoder/bcd.hpp"
#include "encoder/signed_integer.hpp"

using namespace bitframe;

namespace {

using i128 = __int128;

std::uint64_t field_mask(std::uint32_t bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }

void check_signed(std::uint64_t pattern, std::int64_t value, std::uint32_t bits) {
    const std::uint64_t field = pattern & field_mask(bits);
    // Reference decodings, in 128-bit arithmetic, for widths 1 to 64.
    if (bits >= 1 && bits <= 64) {
        const bool neg = (field >> (bits - 1)) & 1;
        const i128 twos = neg ? i128(field) - (i128(1) << bits) : i128(field);
        const i128 ones = neg ? i128(field) - ((i128(1) << bits) - 1) : i128(field);
        const i128 mag = i128(field & field_mask(bits - 1));
        const i128 sm = neg ? -mag : mag;
        FUZZ_CHECK(decode_twos_complement(field, bits) == twos);
        FUZZ_CHECK(decode_ones_complement(field, bits) == ones);
        FUZZ_CHECK(decode_sign_magnitude(field, bits) == sm);
    }
    // Decode then encode: the same pattern, except for the negative zeros,
    // which encode as +0.
    if (auto e = encode_twos_complement(decode_twos_complement(field, bits), bits); bits <= 64)
        FUZZ_CHECK(e && *e == field);
    if (bits <= 64 && field != field_mask(bits)) {
        auto e = encode_ones_complement(decode_ones_complement(field, bits), bits);
        FUZZ_CHECK(e && *e == field);
    }
    if (bits >= 2 && bits <= 64 && field != (std::uint64_t{1} << (bits - 1))) {
        auto e = encode_sign_magnitude(decode_sign_magnitude(field, bits), bits);
        FUZZ_CHECK(e && *e == field);
    }
    // Encode then decode. A 0-bit field keeps nothing: every value gives 0.
    if (auto e = encode_twos_complement(value, bits)) {
        FUZZ_CHECK((*e & ~field_mask(bits)) == 0);
        FUZZ_CHECK(decode_twos_complement(*e, bits) == (bits == 0 ? 0 : value));
    }
    if (auto e = encode_ones_complement(value, bits)) {
        FUZZ_CHECK((*e & ~field_mask(bits)) == 0);
        FUZZ_CHECK(decode_ones_complement(*e, bits) == (bits == 0 ? 0 : value));
    }
    if (bits == 0) FUZZ_CHECK(encode_twos_complement(value, 0) && encode_ones_complement(value, 0));
    if (auto e = encode_sign_magnitude(value, bits)) {
        FUZZ_CHECK((*e & ~field_mask(bits)) == 0);
        FUZZ_CHECK(decode_sign_magnitude(*e, bits) == value);
    }
}

void check_bcd(std::uint64_t pattern, std::int64_t value, std::uint32_t bits, bool is_signed) {
    // Encode then decode gives the value back.
    if (auto e = encode_packed_bcd(value, bits, is_signed)) {
        FUZZ_CHECK((*e & ~field_mask(bits)) == 0);
        auto d = decode_packed_bcd(*e, bits, is_signed);
        FUZZ_CHECK(d && *d == value);
    }
    if (auto e = encode_unpacked_bcd(value, bits, is_signed)) {
        FUZZ_CHECK((*e & ~field_mask(bits)) == 0);
        auto d = decode_unpacked_bcd(*e, bits, is_signed);
        FUZZ_CHECK(d && *d == value);
    }
    // Decode then encode: a packed field is canonical when its sign code is
    // C or D (and D only for a non-zero value); re-encoding gives it back.
    if (auto d = decode_packed_bcd(pattern, bits, is_signed)) {
        const std::uint64_t field = pattern & field_mask(bits);
        if (auto e = encode_packed_bcd(*d, bits, is_signed)) {
            const std::uint64_t sign = field & 0xF;
            const bool canonical = !is_signed || sign == 0xC || (sign == 0xD && *d != 0);
            if (canonical && bits <= 64) FUZZ_CHECK(*e == (field & field_mask(bits & ~3u)));
            FUZZ_CHECK(*decode_packed_bcd(*e, bits, is_signed) == *d);
        }
    }
    if (auto d = decode_unpacked_bcd(pattern, bits, is_signed)) {
        if (auto e = encode_unpacked_bcd(*d, bits, is_signed)) FUZZ_CHECK(*decode_unpacked_bcd(*e, bits, is_signed) == *d);
        if (!is_signed && bits <= 64) {
            auto e = encode_unpacked_bcd(*d, bits, false);
            FUZZ_CHECK(bits < 8 || (e && *e == (pattern & field_mask(bits & ~7u))));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto pattern = in.integral<std::uint64_t>();
    const auto value = in.integral<std::int64_t>();
    const auto flags = in.integral<std::uint8_t>();
    // Mostly widths around the interesting range, sometimes any 32-bit width.
    const std::uint32_t bits = flags & 0x80 ? in.integral<std::uint32_t>() : in.in_range<std::uint32_t>(0, 80);
    check_signed(pattern, value, bits);
    check_bcd(pattern, value, bits, flags & 1);
    return 0;
}

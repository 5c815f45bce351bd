// IEEE 754 binary16/32/64/128 decoders and the binary16/32/64 encoders,
// checked against the compiler's own conversions (_Float16, float, __float128)
// and, where the processor has it, against the F16C instructions.
//
// Input: 16 bytes read as a binary128 pattern; its low bits serve as the
// binary16, binary32 and binary64 patterns. Checked:
//   - decoding then encoding gives every non-NaN pattern back; NaNs stay NaNs,
//     quiet, with their sign;
//   - binary16 conversions equal the compiler's and the processor's, in both
//     directions (the integer routines against the instructions);
//   - binary32 -> binary16 rounding equals _Float16's, and binary64 ->
//     binary32 equals the cast;
//   - binary128 -> binary64 is the value cut toward zero, with infinities
//     above the binary64 range and signed zeros below its normal range.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "decoder/ieee754.hpp"
#include "encoder/ieee754.hpp"

using namespace bitframe;

namespace {

bool is_nan16(std::uint16_t h) { return (h & 0x7FFF) > 0x7C00; }
bool is_nan32(std::uint32_t x) { return (x & 0x7FFFFFFF) > 0x7F800000; }

void check_f16(std::uint16_t h) {
    const double d = decode_ieee754_f16(h);
    const std::uint32_t widened = std::bit_cast<std::uint32_t>(static_cast<float>(d));
    FUZZ_CHECK(widened == detail::f16_to_f32_soft(h));
    if (is_nan16(h)) {
        FUZZ_CHECK(std::isnan(d) && std::signbit(d) == bool(h & 0x8000));
        FUZZ_CHECK(is_nan16(static_cast<std::uint16_t>(encode_ieee754_f16(static_cast<float>(d)))));
        return;
    }
    // The compiler's exact widening.
    FUZZ_CHECK(d == static_cast<double>(std::bit_cast<_Float16>(h)));
    FUZZ_CHECK(encode_ieee754_f16(narrow_to_f32(d)) == h);
#if defined(BITFRAME_HAVE_F16C_PATH)
    if (has_f16c()) FUZZ_CHECK(detail::f16_to_f32_hw(h) == widened);
#endif
}

void check_f32(std::uint32_t x) {
    const double d = decode_ieee754_f32(x);
    const float f = static_cast<float>(d);
    const std::uint16_t h = static_cast<std::uint16_t>(encode_ieee754_f16(f));
    FUZZ_CHECK(h == detail::f32_to_f16_soft(x));
#if defined(BITFRAME_HAVE_F16C_PATH)
    if (has_f16c()) FUZZ_CHECK(detail::f32_to_f16_hw(x) == h);
#endif
    if (is_nan32(x)) {
        FUZZ_CHECK(std::isnan(d) && is_nan16(h) && bool(h & 0x8000) == bool(x >> 31));
        FUZZ_CHECK(is_nan32(static_cast<std::uint32_t>(encode_ieee754_f32(f))));
        return;
    }
    FUZZ_CHECK(encode_ieee754_f32(f) == x);
    FUZZ_CHECK(narrow_to_f32(d) == f);
    FUZZ_CHECK(std::bit_cast<std::uint16_t>(static_cast<_Float16>(std::bit_cast<float>(x))) == h);
}

void check_f64(std::uint64_t x) {
    const double d = decode_ieee754_f64(x);
    FUZZ_CHECK(encode_ieee754_f64(d) == x);
    const float narrowed = narrow_to_f32(d);
    if (std::isnan(d)) {
        FUZZ_CHECK(std::isnan(narrowed) && std::signbit(narrowed) == std::signbit(d));
        FUZZ_CHECK((std::bit_cast<std::uint32_t>(narrowed) & 0x400000) != 0);
    } else {
        FUZZ_CHECK(std::bit_cast<std::uint32_t>(narrowed) == std::bit_cast<std::uint32_t>(static_cast<float>(d)));
    }
}

void check_f128(u128 x) {
    const double d = decode_ieee754_f128(x);
    __float128 q;
    std::memcpy(&q, &x, sizeof q);
    const bool negative = x >> 127;
    if (q != q) {
        FUZZ_CHECK(std::bit_cast<std::uint64_t>(d) == 0x7FF8000000000000);
        return;
    }
    FUZZ_CHECK(std::signbit(d) == negative);
    const __float128 magnitude = negative ? -q : q;
    if (magnitude >= (__float128)0x1p1023 * 2) {
        FUZZ_CHECK(std::isinf(d));
    } else if (magnitude < (__float128)DBL_MIN) {
        FUZZ_CHECK(d == 0.0);
    } else {
        // Cut toward zero: the nearest double, stepped back if it lies beyond.
        double cut = static_cast<double>(magnitude);
        if ((__float128)cut > magnitude) cut = std::nextafter(cut, 0.0);
        FUZZ_CHECK(std::fabs(d) == cut);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned char raw[16] = {};
    std::memcpy(raw, data, size < 16 ? size : 16);
    u128 x = 0;
    for (int i = 15; i >= 0; --i) x = (x << 8) | raw[i];
    check_f16(static_cast<std::uint16_t>(x));
    check_f32(static_cast<std::uint32_t>(x));
    check_f64(static_cast<std::uint64_t>(x));
    check_f128(x);
    return 0;
}

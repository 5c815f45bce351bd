// Exhaustive agreement check of the two binary16 conversion paths: the F16C
// instructions and the integer routine, over every binary16 pattern (widening)
// and every binary32 pattern (narrowing). The integer routine defines the
// result; any pattern where the instruction path gives something else is a bug
// in one of them. Also counts, for information, where the bare instructions
// differ from the integer routine (they are kept away from NaNs), and repeats
// the sweep with flush-to-zero and denormals-are-zero set, since a library
// loaded into the same process may have set them.
//
// Not part of the test suite: build and run it with tools/check_f16.sh.
#include <immintrin.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "decoder/ieee754.hpp"
#include "encoder/ieee754.hpp"

using namespace bitframe;

namespace {

__attribute__((target("f16c"))) std::uint16_t bare_f32_to_f16(std::uint32_t x) {
    return static_cast<std::uint16_t>(_cvtss_sh(std::bit_cast<float>(x), 0));
}
__attribute__((target("f16c"))) std::uint32_t bare_f16_to_f32(std::uint16_t h) {
    return std::bit_cast<std::uint32_t>(_cvtsh_ss(h));
}

int failures = 0;

void report(const char* what, std::uint64_t input, std::uint64_t got, std::uint64_t want) {
    if (++failures <= 20)
        std::printf("  MISMATCH %s: input 0x%08" PRIX64 " gave 0x%08" PRIX64 ", integer routine 0x%08" PRIX64 "\n",
                    what, input, got, want);
}

void sweep(const char* mode) {
    std::uint64_t bare_decode = 0, bare_encode = 0;
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto want = detail::f16_to_f32_soft(static_cast<std::uint16_t>(h));
        const auto got = detail::f16_to_f32_hw(static_cast<std::uint16_t>(h));
        if (got != want) report("f16->f32", h, got, want);
        // What the module returns, whichever path it took.
        const auto wide = std::bit_cast<std::uint64_t>(decode_ieee754_f16(h));
        const auto wide_want = std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(want)));
        if (wide != wide_want) report("decode_ieee754_f16", h, wide, wide_want);
        bare_decode += bare_f16_to_f32(static_cast<std::uint16_t>(h)) != want;
    }
    std::uint32_t x = 0;
    do {
        const auto want = detail::f32_to_f16_soft(x);
        const auto got = detail::f32_to_f16_hw(x);
        if (got != want) report("f32->f16", x, got, want);
        const auto out = encode_ieee754_f16(std::bit_cast<float>(x));
        if (out != want) report("encode_ieee754_f16", x, out, want);
        bare_encode += bare_f32_to_f16(x) != want;
    } while (++x != 0);
    std::printf("%s: 65536 binary16 and 4294967296 binary32 patterns compared; "
                "bare instructions differ from the integer routine on %" PRIu64 " and %" PRIu64 " of them\n",
                mode, bare_decode, bare_encode);
}

}  // namespace

int main() {
    if (!has_f16c()) {
        std::printf("this processor has no usable F16C: only the integer routine runs here\n");
        return 2;
    }
    sweep("default mode");
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | _MM_FLUSH_ZERO_ON | 0x0040 /* denormals are zero */);
    sweep("FTZ and DAZ set");
    _mm_setcsr(saved);
    if (failures) {
        std::printf("FAILED: %d mismatches\n", failures);
        return 1;
    }
    std::printf("OK: both paths agree on every pattern\n");
    return 0;
}

#include "common/cpu_features.hpp"

namespace bitframe {

#if defined(BITFRAME_HAVE_F16C_PATH)

bool has_f16c() noexcept {
    // F16C instructions are VEX-encoded, so they also need the operating
    // system to save the AVX register state; the "avx" bit includes that check.
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    }();
    return usable;
}

#endif

}  // namespace bitframe

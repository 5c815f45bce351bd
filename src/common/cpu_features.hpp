// What the processor offers beyond the baseline the module is compiled for.
// Both binary16 conversions (encoding narrows binary32 to binary16, decoding
// widens back) use the F16C instructions where they run, so the one check
// lives here.
#pragma once

namespace bitframe {

#if defined(__x86_64__) || defined(__i386__)
#define BITFRAME_HAVE_F16C_PATH 1
// Whether this processor (and its operating system) runs the F16C
// instructions. Asked once, at the first call.
bool has_f16c() noexcept;
#endif

}  // namespace bitframe

// The builder's float families: "ieee754" and the rest name a family, and the
// field's `bits` choose the format within it. One row per family, one entry
// per width: whether the value is first converted to single or to double
// precision, and the encoder that makes the width's raw pattern.
//
// A width outside the family is refused before the value is converted:
// ValueError "Unsupported <family> bit width: <bits> (supported: <widths>)".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/vocabulary.hpp"

namespace bitframe {

struct FloatWidth {
    std::uint32_t bits;
    // Exactly one is set: the value converted to single precision, or to double.
    Result<std::uint64_t> (*from_single)(float);
    Result<std::uint64_t> (*from_double)(double);
};

struct FloatFamily {
    Encoding encoding;
    std::string_view name;       // as messages name it: "IEEE 754", "IBM float"
    std::string_view supported;  // the widths, as messages list them
    std::span<const FloatWidth> widths;

    const FloatWidth* width(std::uint32_t bits) const noexcept {
        for (const FloatWidth& w : widths)
            if (w.bits == bits) return &w;
        return nullptr;
    }
};

// The family a builder encoding names, or nullptr when it names none.
const FloatFamily* float_family(Encoding encoding) noexcept;

}  // namespace bitframe

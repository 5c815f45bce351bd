// The builder's integer encodings, each written once: how a value becomes the
// field's pattern (its bits right-aligned in 64 bits, before serialisation).
// The packet builder and the column encoder reach an encoder through
// `with_integer_encoder`, which hands the caller the encoding's encoder as a
// type, so a caller that loops switches once, outside its loop.
//
// An encoder E is an empty struct with
//   E::value_type  the value it takes: std::uint64_t for "unsigned" (any value
//                  from 0 to 2^64 - 1), std::int64_t for the others; the
//                  builder converts a Python value to it, the column encoder
//                  an element of a typed column;
//   E::encode(v, bits)  Result<std::uint64_t>: the pattern, or why the value
//                  does not fit the field.
//
// The float families have their table in encoder/float_families.hpp; text
// and raw bytes are the vocabulary's kinds (common/vocabulary.hpp). Adding an
// integer encoding: its vocabulary row (kind integer), its encoder below and
// its case in with_integer_encoder; the static_assert at the end holds the
// two together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/recipe_errors.hpp"
#include "common/result.hpp"
#include "common/vocabulary.hpp"
#include "encoder/bcd.hpp"
#include "encoder/signed_integer.hpp"

namespace bitframe::integer_encoders {

struct UnsignedBinary {
    using value_type = std::uint64_t;
    static bool fits(std::uint64_t v, std::uint32_t bits) noexcept { return bits >= 64 || (v >> bits) == 0; }
    static Result<std::uint64_t> encode(std::uint64_t v, std::uint32_t bits) {
        if (!fits(v, bits)) return too_large_for_field(v, bits);
        return v;
    }
};

template <Result<std::uint64_t> (*Encode)(std::int64_t, std::uint32_t)>
struct SignedInteger {
    using value_type = std::int64_t;
    static Result<std::uint64_t> encode(std::int64_t v, std::uint32_t bits) { return Encode(v, bits); }
};

template <bool Signed>
struct UnpackedBcd {
    using value_type = std::int64_t;
    static Result<std::uint64_t> encode(std::int64_t v, std::uint32_t bits) {
        return encode_unpacked_bcd(v, bits, Signed);
    }
};

template <bool Signed>
struct PackedBcd {
    using value_type = std::int64_t;
    static Result<std::uint64_t> encode(std::int64_t v, std::uint32_t bits) { return encode_packed_bcd(v, bits, Signed); }
};

}  // namespace bitframe::integer_encoders

namespace bitframe {

// Calls f(E{}) with the encoder E of an integer encoding and returns what it
// returns; for any other encoding returns otherwise(). Both must return the
// same type.
template <class F, class Otherwise>
constexpr decltype(auto) with_integer_encoder(Encoding e, F&& f, Otherwise&& otherwise) {
    namespace i = integer_encoders;
    switch (e) {
        case Encoding::unsigned_binary: return f(i::UnsignedBinary{});
        case Encoding::twos_complement: return f(i::SignedInteger<encode_twos_complement>{});
        case Encoding::ones_complement: return f(i::SignedInteger<encode_ones_complement>{});
        case Encoding::sign_magnitude: return f(i::SignedInteger<encode_sign_magnitude>{});
        case Encoding::bcd: return f(i::UnpackedBcd<false>{});
        case Encoding::bcd_signed: return f(i::UnpackedBcd<true>{});
        case Encoding::packed_bcd: return f(i::PackedBcd<false>{});
        case Encoding::packed_bcd_signed: return f(i::PackedBcd<true>{});
        default: return otherwise();
    }
}

namespace integer_encoders {
// Every encoding the vocabulary calls an integer has an encoder, and no other
// encoding has one.
constexpr bool table_matches_vocabulary() {
    for (std::size_t k = 0; k <= static_cast<std::size_t>(Encoding::last); ++k) {
        const auto e = static_cast<Encoding>(k);
        const bool has = with_integer_encoder(e, [](auto) { return true; }, [] { return false; });
        if (has != (field_kind(e) == FieldKind::integer)) return false;
    }
    return true;
}
static_assert(table_matches_vocabulary(), "one encoder per integer encoding");
}  // namespace integer_encoders

}  // namespace bitframe

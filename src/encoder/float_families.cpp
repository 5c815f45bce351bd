/*
 * Maps a float encoding and a field width to the encoder that makes the bit pattern. float_family
 * picks a family by index, the family's width table gives the row for a bit count, and that row
 * points to an encoder taking either a float or a double. The tables are compile-time constants,
 * and a static_assert ties their order to the encoding vocabulary.
 */
#include "encoder/float_families.hpp"

#include "encoder/ieee754.hpp"
#include "encoder/other_float.hpp"

namespace bitframe {

namespace {

// The tables store function pointers, whose signature must match exactly; returning through a
// wrapper lets the result convert where a pointer would not.
Result<std::uint64_t> ieee754_f16(float value) { return encode_ieee754_f16(value); }
Result<std::uint64_t> ieee754_f32(float value) { return encode_ieee754_f32(value); }
Result<std::uint64_t> ieee754_f64(double value) { return encode_ieee754_f64(value); }
// binary128 refuses every value. Were it to give a pattern, that pattern would
// not fit the 64-bit field path, so a success is refused all the same.
Result<std::uint64_t> ieee754_f128(double value) {
    Result<u128> r = encode_ieee754_f128(value);
    if (!r) return std::move(r.error());
    return not_implemented("IEEE 754 binary128 fields are not supported");
}

// Each row sets exactly one of its two pointers. The column encoder tests from_single and
// otherwise calls from_double without a check, so a row with neither would crash.
constexpr FloatWidth ieee754_widths[] = {
    {16, ieee754_f16, nullptr}, {32, ieee754_f32, nullptr}, {64, nullptr, ieee754_f64}, {128, nullptr, ieee754_f128}};
constexpr FloatWidth ieee754_1985_widths[] = {
    {32, encode_ieee754_1985_f32, nullptr}, {64, nullptr, encode_ieee754_1985_f64}, {80, nullptr, encode_ieee754_1985_f80}};
constexpr FloatWidth mil_std_1750a_widths[] = {{32, encode_mil_std_1750a_f32, nullptr}, {48, nullptr, encode_mil_std_1750a_f48}};
constexpr FloatWidth ibm_widths[] = {{32, encode_ibm_f32, nullptr}, {64, nullptr, encode_ibm_f64}};
constexpr FloatWidth dec_widths[] = {{32, encode_dec_f32, nullptr}, {64, nullptr, encode_dec_f64}};
constexpr FloatWidth ti_widths[] = {{32, encode_ti_f32, nullptr}, {40, nullptr, encode_ti_f40}};

// In the order of their encodings, which lie together from Encoding::ieee754 on.
constexpr FloatFamily families[] = {
    {Encoding::ieee754, "IEEE 754", "16, 32, 64, 128", ieee754_widths},
    {Encoding::ieee754_1985, "IEEE 754-1985", "32, 64, 80", ieee754_1985_widths},
    {Encoding::mil_std_1750a, "MIL-STD-1750A", "32, 48", mil_std_1750a_widths},
    {Encoding::ibm, "IBM float", "32, 64", ibm_widths},
    {Encoding::dec, "DEC float", "32, 64", dec_widths},
    {Encoding::ti, "TI float", "32, 40", ti_widths},
};

constexpr std::size_t first = static_cast<std::size_t>(Encoding::ieee754);

constexpr bool one_family_per_row() {
    for (std::size_t i = 0; i < std::size(families); ++i)
        if (static_cast<std::size_t>(families[i].encoding) != first + i) return false;
    // The reverse check: a float-family encoding in the vocabulary with no row here would make
    // float_family index outside the array.
    std::size_t rows = 0;
    for (const EncodingRow& row : vocabulary_rows::rows) {
        if (row.kind != FieldKind::float_family) continue;
        const auto at = static_cast<std::size_t>(row.encoding);
        if (at < first || at >= first + std::size(families)) return false;
        ++rows;
    }
    return rows == std::size(families);
}
static_assert(one_family_per_row(), "one family for each float-family encoding, in their order");

}  // namespace

const FloatFamily* float_family(Encoding encoding) noexcept {
    if (field_kind(encoding) != FieldKind::float_family) return nullptr;
    // The kind test above must come first, since an encoding below `first` would wrap the unsigned
    // subtraction. Encoding::ieee754 gives index 0.
    return &families[static_cast<std::size_t>(encoding) - first];
}

}  // namespace bitframe

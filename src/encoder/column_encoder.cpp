#include "encoder/column_encoder.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "encoder/bcd.hpp"
#include "encoder/float_families.hpp"
#include "encoder/ieee754.hpp"
#include "encoder/signed_integer.hpp"

namespace bitframe {

namespace {

bool is_integer_type(ColumnType t) noexcept { return t <= ColumnType::u64; }

// The integer encodings, as the builder converts their values: "unsigned"
// takes any value from 0 to 2^64 - 1, the others a signed 64-bit value.
template <class In>
bool to_signed(In v, std::int64_t& out) noexcept {
    if constexpr (std::is_same_v<In, std::uint64_t>) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
}

template <class In>
bool to_unsigned(In v, std::uint64_t& out) noexcept {
    if constexpr (std::is_signed_v<In>) {
        if (v < 0) return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

bool take(const Result<std::uint64_t>& r, std::uint64_t& out) noexcept {
    if (!r) return false;
    out = *r;
    return true;
}

Result<std::uint64_t> unpacked_bcd(std::int64_t v, std::uint32_t bits) { return encode_unpacked_bcd(v, bits, false); }
Result<std::uint64_t> unpacked_bcd_signed(std::int64_t v, std::uint32_t bits) {
    return encode_unpacked_bcd(v, bits, true);
}
Result<std::uint64_t> packed_bcd(std::int64_t v, std::uint32_t bits) { return encode_packed_bcd(v, bits, false); }
Result<std::uint64_t> packed_bcd_signed(std::int64_t v, std::uint32_t bits) { return encode_packed_bcd(v, bits, true); }

// How one column's values become patterns: chosen once per column.
struct ColumnEncoder {
    bool is_unsigned = false;  // "unsigned": the value itself, up to 2^bits - 1
    Result<std::uint64_t> (*from_signed)(std::int64_t, std::uint32_t) = nullptr;  // the other integer encodings
    const FloatWidth* width = nullptr;  // a float family's width
};

ColumnEncoder encoder_for(Encoding e, std::uint32_t bits) noexcept {
    ColumnEncoder c;
    switch (e) {
        case Encoding::unsigned_binary: c.is_unsigned = true; break;
        case Encoding::twos_complement: c.from_signed = encode_twos_complement; break;
        case Encoding::ones_complement: c.from_signed = encode_ones_complement; break;
        case Encoding::sign_magnitude: c.from_signed = encode_sign_magnitude; break;
        case Encoding::bcd: c.from_signed = unpacked_bcd; break;
        case Encoding::bcd_signed: c.from_signed = unpacked_bcd_signed; break;
        case Encoding::packed_bcd: c.from_signed = packed_bcd; break;
        case Encoding::packed_bcd_signed: c.from_signed = packed_bcd_signed; break;
        case Encoding::ieee754: case Encoding::ieee754_1985: case Encoding::mil_std_1750a: case Encoding::ibm:
        case Encoding::dec: case Encoding::ti: c.width = float_family(e)->width(bits); break;
        // The parser's float formats, text and raw bytes: never columns to pack.
        case Encoding::ieee754_f16: case Encoding::ieee754_f32: case Encoding::ieee754_f64:
        case Encoding::ieee754_f128: case Encoding::ieee754_1985_f32: case Encoding::ieee754_1985_f64:
        case Encoding::ieee754_1985_f80: case Encoding::mil_std_1750a_f32: case Encoding::mil_std_1750a_f48:
        case Encoding::ibm_f32: case Encoding::ibm_f64: case Encoding::dec_f32: case Encoding::dec_f64:
        case Encoding::ti_f32: case Encoding::ti_f40: case Encoding::utf8: case Encoding::utf16:
        case Encoding::utf16le: case Encoding::utf16be: case Encoding::utf32: case Encoding::utf32le:
        case Encoding::utf32be: case Encoding::us_ascii: case Encoding::iso_8859_1: case Encoding::windows_1252:
        case Encoding::binary: break;
    }
    return c;
}

// A field's pattern from one value, before serialisation, as the builder
// converts and encodes it; false when the builder refuses the value.
template <class In>
bool pattern_of(const ColumnEncoder& e, std::uint32_t bits, In v, std::uint64_t& out) {
    if constexpr (std::is_integral_v<In>) {
        if (e.is_unsigned) return to_unsigned(v, out) && (bits >= 64 || (out >> bits) == 0);
        std::int64_t i;
        if (e.from_signed != nullptr) return to_signed(v, i) && take(e.from_signed(i, bits), out);
    }
    if (e.width == nullptr) return false;
    // A float family: the value as a double (an integer rounded to nearest,
    // as converting a Python int does), then at the width's own precision.
    const auto d = static_cast<double>(v);
    return e.width->from_single != nullptr ? take(e.width->from_single(narrow_to_f32(d)), out)
                                           : take(e.width->from_double(d), out);
}

template <class In>
std::size_t column_rows(unsigned char* packets, std::size_t stride, const PackColumn& c, std::size_t first,
                        std::size_t end) {
    const auto* values = static_cast<const In*>(c.values);
    const ColumnEncoder encoder = encoder_for(c.encoding, c.bits);
    for (std::size_t row = first; row < end; ++row) {
        std::uint64_t pattern;
        if (!pattern_of(encoder, c.bits, values[row], pattern)) return row;
        pattern = serialise_fitting(pattern, c.bits, c.reverse);
        if (c.little && c.bits > 0) pattern = to_little_endian_layout(pattern, c.bits);
        place_pattern(MutableBytes(packets + row * stride, stride), c.start, c.bits, pattern);
    }
    return end;
}

std::size_t encode_rows(unsigned char* packets, std::size_t stride, const PackColumn& c, std::size_t first,
                        std::size_t end) {
    switch (c.type) {
        case ColumnType::i8: return column_rows<std::int8_t>(packets, stride, c, first, end);
        case ColumnType::i16: return column_rows<std::int16_t>(packets, stride, c, first, end);
        case ColumnType::i32: return column_rows<std::int32_t>(packets, stride, c, first, end);
        case ColumnType::i64: return column_rows<std::int64_t>(packets, stride, c, first, end);
        case ColumnType::u8: return column_rows<std::uint8_t>(packets, stride, c, first, end);
        case ColumnType::u16: return column_rows<std::uint16_t>(packets, stride, c, first, end);
        case ColumnType::u32: return column_rows<std::uint32_t>(packets, stride, c, first, end);
        case ColumnType::u64: return column_rows<std::uint64_t>(packets, stride, c, first, end);
        case ColumnType::f32: return column_rows<float>(packets, stride, c, first, end);
        case ColumnType::f64: return column_rows<double>(packets, stride, c, first, end);
        case ColumnType::f16: break;  // never supported
    }
    return first;
}

}  // namespace

bool pack_column_supported(Encoding encoding, std::uint32_t bits, ColumnType type) noexcept {
    if (bits > 64 || type == ColumnType::f16) return false;
    switch (field_kind(encoding)) {
        case FieldKind::integer: return is_integer_type(type);
        case FieldKind::float_family: return float_family(encoding)->width(bits) != nullptr;
        case FieldKind::float_format:
        case FieldKind::text:
        case FieldKind::binary: return false;
    }
    return false;
}

std::size_t encode_columns(MutableBytes packets, std::size_t stride, const PackColumn* columns,
                           std::size_t column_count, std::size_t count) noexcept {
    if (count == 0) return 0;
    if (stride == 0 || packets.size() / stride < count) return 0;
    for (std::size_t k = 0; k < column_count; ++k) {
        const PackColumn& c = columns[k];
        if (!pack_column_supported(c.encoding, c.bits, c.type)) return 0;
        const std::uint64_t end = c.start + c.bits;
        if (end < c.start || (end + 7) / 8 > stride) return 0;
    }
    // Blocks of about 32 KiB of packets, so that each column writes into
    // packets still in cache from the column before.
    const std::size_t block = std::max<std::size_t>(64, 32 * 1024 / stride);
    try {
        for (std::size_t first = 0; first < count; first += block) {
            std::size_t end = std::min(count, first + block);
            for (std::size_t k = 0; k < column_count; ++k) end = encode_rows(packets.data(), stride, columns[k], first, end);
            if (end < std::min(count, first + block)) return end;
        }
    } catch (...) {
        // The encoders build an error record (a message) when they refuse;
        // failing to is a refusal too, and the builder then says why.
        return 0;
    }
    return count;
}

}  // namespace bitframe

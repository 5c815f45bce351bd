#include "encoder/column_encoder.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "encoder/float_families.hpp"
#include "encoder/ieee754.hpp"
#include "encoder/integer_encoders.hpp"

namespace bitframe {

namespace {

bool is_integer_type(ColumnType t) noexcept { return t <= ColumnType::u64; }

// A column element as an integer encoder takes it, converted as the builder
// converts a Python int: false when it lies outside the encoder's value type.
template <class In>
bool to_encoder_value(In v, std::int64_t& out) noexcept {
    if constexpr (std::is_same_v<In, std::uint64_t>) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
}

template <class In>
bool to_encoder_value(In v, std::uint64_t& out) noexcept {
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

// Rows [first, end) of one column: each value made into its pattern by
// `pattern` (false: the builder refuses the value), serialised, put in byte
// order and placed, exactly as the builder does it.
template <class In, class Pattern>
std::size_t column_rows(unsigned char* packets, std::size_t stride, const PackColumn& c, std::size_t first,
                        std::size_t end, Pattern pattern_of) {
    const auto* values = static_cast<const In*>(c.values);
    for (std::size_t row = first; row < end; ++row) {
        std::uint64_t pattern;
        if (!pattern_of(values[row], pattern)) return row;
        pattern = serialise_fitting(pattern, c.bits, c.reverse);
        if (c.little && c.bits > 0) pattern = to_little_endian_layout(pattern, c.bits);
        place_pattern(MutableBytes(packets + row * stride, stride), c.start, c.bits, pattern);
    }
    return end;
}

// One column's rows, the encoder chosen once: an integer encoding's encoder
// for integer columns, or a float family's width, which takes the value as a
// double (an integer rounded to nearest, as converting a Python int does) and
// then at the width's own precision.
template <class In>
std::size_t typed_rows(unsigned char* packets, std::size_t stride, const PackColumn& c, std::size_t first,
                       std::size_t end) {
    const std::uint32_t bits = c.bits;
    if (const FloatFamily* family = float_family(c.encoding)) {
        const FloatWidth* width = family->width(bits);
        if (width == nullptr) return first;
        return column_rows<In>(packets, stride, c, first, end, [width](In v, std::uint64_t& out) {
            const auto d = static_cast<double>(v);
            return width->from_single != nullptr ? take(width->from_single(narrow_to_f32(d)), out)
                                                 : take(width->from_double(d), out);
        });
    }
    if constexpr (std::is_integral_v<In>) {
        return with_integer_encoder(
            c.encoding,
            [&](auto encoder) {
                using E = decltype(encoder);
                return column_rows<In>(packets, stride, c, first, end, [bits](In v, std::uint64_t& out) {
                    typename E::value_type value;
                    return to_encoder_value(v, value) && take(E::encode(value, bits), out);
                });
            },
            [first] { return first; });
    }
    return first;
}

std::size_t encode_rows(unsigned char* packets, std::size_t stride, const PackColumn& c, std::size_t first,
                        std::size_t end) {
    switch (c.type) {
        case ColumnType::i8: return typed_rows<std::int8_t>(packets, stride, c, first, end);
        case ColumnType::i16: return typed_rows<std::int16_t>(packets, stride, c, first, end);
        case ColumnType::i32: return typed_rows<std::int32_t>(packets, stride, c, first, end);
        case ColumnType::i64: return typed_rows<std::int64_t>(packets, stride, c, first, end);
        case ColumnType::u8: return typed_rows<std::uint8_t>(packets, stride, c, first, end);
        case ColumnType::u16: return typed_rows<std::uint16_t>(packets, stride, c, first, end);
        case ColumnType::u32: return typed_rows<std::uint32_t>(packets, stride, c, first, end);
        case ColumnType::u64: return typed_rows<std::uint64_t>(packets, stride, c, first, end);
        case ColumnType::f32: return typed_rows<float>(packets, stride, c, first, end);
        case ColumnType::f64: return typed_rows<double>(packets, stride, c, first, end);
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

// The element types of columns: what a numeric column of a capture is stored
// as when decoded, and what a column of values to pack is read as.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bitframe {

// Integer encodings store (or are given) the value itself; float16, float32
// and float64 columns of IEEE 754 fields hold the field's own pattern when
// decoded; float64 also holds the decoder's double for the other formats.
enum class ColumnType : std::uint8_t { i8, i16, i32, i64, u8, u16, u32, u64, f16, f32, f64 };

constexpr std::size_t element_size(ColumnType t) noexcept {
    switch (t) {
        case ColumnType::i8: case ColumnType::u8: return 1;
        case ColumnType::i16: case ColumnType::u16: case ColumnType::f16: return 2;
        case ColumnType::i32: case ColumnType::u32: case ColumnType::f32: return 4;
        case ColumnType::i64: case ColumnType::u64: case ColumnType::f64: return 8;
    }
    return 8;
}

}  // namespace bitframe

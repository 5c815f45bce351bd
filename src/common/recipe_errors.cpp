/*
 * Turns a recipe failure that a caller has already detected into an EncodingError value; nothing
 * is raised here, and no factory verifies the condition it reports. All messages but the
 * allocation one are joined by concat into a string the error owns, so the string_view arguments
 * need to live only until the call returns.
 */
#include "common/recipe_errors.hpp"

#include "common/format.hpp"

namespace bitframe {

EncodingError missing_field(std::string_view key) {
    return EncodingError::formatted(ErrorType::key_error, concat("Recipe missing required field: '", key, "'"));
}

EncodingError missing_value(std::string_view name) {
    return EncodingError::formatted(ErrorType::key_error,
                                    concat("Recipe item '", name, "' missing required field: 'value'"));
}

EncodingError unsupported_encoding(std::string_view encoding) {
    return value_error(concat("Unsupported encoding type: ", encoding));
}

EncodingError invalid_byte_order(std::string_view byte_order) {
    return value_error(concat("Invalid byte_order '", byte_order, "': must be 'big' or 'little'"));
}

EncodingError unsupported_width(std::string_view family, std::uint32_t bits, std::string_view supported) {
    return value_error(concat("Unsupported ", family, " bit width: ", bits, " (supported: ", supported, ")"));
}

EncodingError too_large_for_field(std::uint64_t value, std::uint32_t bits) {
    return value_error(concat("Value ", value, " is too large for ", bits, " bits"));
}

EncodingError beyond_packet(u128 start, std::uint32_t bits, std::uint64_t length) {
    // Positions are exact: a start below 2^65 bits gives byte indexes below 2^62.
    const auto first = static_cast<std::uint64_t>(start / 8);
    // One past the last byte touched: 8 bits at bit 12 end in byte (12 + 8 - 1) / 8 = 2, so end is
    // 3. A zero-width field is handled apart because at start 0 the subtraction would wrap.
    const auto end = bits == 0 ? first : static_cast<std::uint64_t>((start + bits - 1) / 8 + 1);
    // Only picks the wording. A field starting exactly at the packet's end, such as bit 16 of 2
    // bytes, gets the end message.
    if (first > length)
        return value_error(concat("range start index ", first, " out of range for slice of length ", length));
    return value_error(concat("range end index ", end, " out of range for slice of length ", length));
}

EncodingError packet_too_large() noexcept {
    // A fixed literal needs no allocation, which matters when memory is what ran out.
    return EncodingError::fixed(ErrorType::memory_error, "Packet too large to allocate");
}

EncodingError changed_during_call(std::uint64_t index, std::string_view name, std::uint32_t bits,
                                  std::uint64_t start, std::uint32_t sized_bits, std::uint64_t sized_start) {
    return EncodingError::formatted(
        ErrorType::runtime_error,
        concat("Recipe item ", index, " ('", name, "') changed during the call: it is ", bits, " bits at bit ", start,
               " but was ", sized_bits, " bits at bit ", sized_start, " when the packet was sized"));
}

}  // namespace bitframe

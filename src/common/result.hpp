// The failure value of every codec, and the value-or-error record they return.
//
// Contract: nothing in src/common, src/encoder or src/decoder throws across its
// interface or includes Python.h. A codec returns Result<T>; on failure it
// carries an EncodingError naming the Python exception type to raise and the
// message. The exception object itself is made only by the module layer, and
// only when the error is raised, so a fixed message costs no allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace bitframe {

// Which Python exception an encoding error becomes.
enum class ErrorType : std::uint8_t {
    value_error,            // ValueError: bad value, width or data
    key_error,              // KeyError: a recipe key is missing
    not_implemented_error,  // NotImplementedError: a format that refuses every call
    type_error,             // TypeError: an object of the wrong kind
    overflow_error,         // OverflowError: an integer outside the native range
    memory_error,           // MemoryError: a packet too large to exist
    runtime_error,          // RuntimeError: the recipe changed during the call
};

class EncodingError {
public:
    // A fixed message: the text must outlive the error (a string literal).
    static EncodingError fixed(ErrorType type, std::string_view text) noexcept {
        EncodingError e;
        e.type_ = type;
        e.fixed_ = text;
        return e;
    }
    // A message formatted when the error is made.
    static EncodingError formatted(ErrorType type, std::string text) {
        EncodingError e;
        e.type_ = type;
        e.text_ = std::move(text);
        e.owned_ = true;
        return e;
    }

    ErrorType type() const noexcept { return type_; }
    std::string_view message() const noexcept { return owned_ ? std::string_view(text_) : fixed_; }

private:
    ErrorType type_ = ErrorType::value_error;
    bool owned_ = false;
    std::string_view fixed_;
    std::string text_;
};

// A value or an encoding error. Test with `if (r)`; then `*r` or `r.error()`.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(EncodingError error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const noexcept { return v_.index() == 0; }
    T& operator*() noexcept { return *std::get_if<0>(&v_); }
    const T& operator*() const noexcept { return *std::get_if<0>(&v_); }
    T* operator->() noexcept { return std::get_if<0>(&v_); }
    EncodingError& error() noexcept { return *std::get_if<1>(&v_); }
    const EncodingError& error() const noexcept { return *std::get_if<1>(&v_); }

private:
    std::variant<T, EncodingError> v_;
};

// Shorthands used by the codecs.
inline EncodingError value_error(std::string_view fixed_text) noexcept {
    return EncodingError::fixed(ErrorType::value_error, fixed_text);
}
inline EncodingError value_error(std::string text) {
    return EncodingError::formatted(ErrorType::value_error, std::move(text));
}
inline EncodingError value_error(const char* fixed_text) noexcept {
    return EncodingError::fixed(ErrorType::value_error, fixed_text);
}
inline EncodingError not_implemented(std::string_view fixed_text) noexcept {
    return EncodingError::fixed(ErrorType::not_implemented_error, fixed_text);
}

}  // namespace bitframe

// What the fuzz targets share: a property check that stops the run with a
// readable message, which libFuzzer then records as a crash with its input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/bits.hpp"

#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace fuzz {

inline bitframe::ByteView view(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline std::string_view text(bitframe::ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Draws values from the front of a fuzz input; once it runs dry every value
// is zero, so any input describes a complete case. (Written here rather than
// taken from the fuzzer's headers so that the targets also build with gcc
// for replaying saved inputs.)
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    std::size_t remaining_bytes() const noexcept { return left_; }

    template <class T>
    T integral() {
        using U = std::make_unsigned_t<T>;
        U v = 0;
        const std::size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
        for (std::size_t i = 0; i < n; ++i) v = static_cast<U>((v << 8) | p_[i]);
        p_ += n;
        left_ -= n;
        return static_cast<T>(v);
    }

    // A value from lo to hi inclusive, taking only as many bytes as the range needs.
    template <class T>
    T in_range(T lo, T hi) {
        using U = std::make_unsigned_t<T>;
        const U span = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
        U v = 0;
        std::size_t used = 0;
        for (U s = span; s != 0 && left_ > 0; s = static_cast<U>(s >> 8), ++used) {
            v = static_cast<U>((v << 8) | *p_++);
            --left_;
        }
        if (span != static_cast<U>(~U{0})) v = static_cast<U>(v % (static_cast<U>(span) + 1));
        return static_cast<T>(static_cast<U>(lo) + v);
    }

    bool boolean() { return integral<std::uint8_t>() & 1; }

    std::vector<unsigned char> bytes(std::size_t n) {
        if (n > left_) n = left_;
        std::vector<unsigned char> out(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return out;
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

}  // namespace fuzz

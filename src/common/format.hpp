// Message formatting for encoding errors: plain concatenation of text and
// integers, with the number styles the messages use (decimal, and upper-case
// hexadecimal padded to a fixed number of digits). Only failing calls format.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace bitframe {

// Upper-case hexadecimal, zero-padded to at least `digits` digits.
struct Hex {
    std::uint64_t value;
    int digits;
};

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void append(std::string& out, Hex h) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, h.value, 16);
    for (int pad = h.digits - int(r.ptr - buf); pad > 0; --pad) out.push_back('0');
    for (char* p = buf; p != r.ptr; ++p) out.push_back(*p >= 'a' ? char(*p - 'a' + 'A') : *p);
}
}  // namespace detail

template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    out.reserve(64);
    (detail::append(out, parts), ...);
    return out;
}

}  // namespace bitframe

#include "common/vocabulary.hpp"

#include <array>

namespace bitframe {

namespace {

struct Name {
    std::string_view text;
    Encoding encoding;
};

using E = Encoding;

constexpr Name builder_names[] = {
    {"unsigned", E::unsigned_binary},
    {"twos_complement", E::twos_complement}, {"twos-complement", E::twos_complement}, {"twoscomplement", E::twos_complement},
    {"ones_complement", E::ones_complement}, {"ones-complement", E::ones_complement}, {"onescomplement", E::ones_complement},
    {"sign_magnitude", E::sign_magnitude}, {"sign-magnitude", E::sign_magnitude}, {"signmagnitude", E::sign_magnitude},
    {"bcd", E::bcd},
    {"bcd_signed", E::bcd_signed}, {"bcd-signed", E::bcd_signed}, {"bcdsigned", E::bcd_signed},
    {"packed_bcd", E::packed_bcd}, {"packed-bcd", E::packed_bcd}, {"packedbcd", E::packed_bcd},
    {"packed_bcd_signed", E::packed_bcd_signed}, {"packed-bcd-signed", E::packed_bcd_signed},
    {"packedbcdsigned", E::packed_bcd_signed},
    {"ieee754", E::ieee754}, {"ieee_754", E::ieee754}, {"ieee-754", E::ieee754},
    {"ieee754_1985", E::ieee754_1985}, {"ieee754-1985", E::ieee754_1985}, {"ieee_754_1985", E::ieee754_1985},
    {"ieee_754-1985", E::ieee754_1985},
    {"mil_std_1750a", E::mil_std_1750a}, {"mil-std-1750a", E::mil_std_1750a}, {"mil_std-1750a", E::mil_std_1750a},
    {"ibm", E::ibm}, {"dec", E::dec}, {"ti", E::ti},
    {"utf8", E::utf8}, {"utf_8", E::utf8}, {"utf-8", E::utf8},
    {"utf16", E::utf16}, {"utf_16", E::utf16}, {"utf-16", E::utf16},
    {"utf16le", E::utf16le}, {"utf_16_le", E::utf16le}, {"utf-16le", E::utf16le},
    {"utf16be", E::utf16be}, {"utf_16_be", E::utf16be}, {"utf-16be", E::utf16be},
    {"utf32", E::utf32}, {"utf_32", E::utf32}, {"utf-32", E::utf32},
    {"utf32le", E::utf32le}, {"utf_32_le", E::utf32le}, {"utf-32le", E::utf32le},
    {"utf32be", E::utf32be}, {"utf_32_be", E::utf32be}, {"utf-32be", E::utf32be},
    {"us_ascii", E::us_ascii}, {"us-ascii", E::us_ascii}, {"usascii", E::us_ascii},
    {"iso_8859_1", E::iso_8859_1}, {"iso-8859-1", E::iso_8859_1}, {"iso8859_1", E::iso_8859_1},
    {"iso8859-1", E::iso_8859_1},
    {"windows_1252", E::windows_1252}, {"windows-1252", E::windows_1252}, {"windows1252", E::windows_1252},
    {"binary", E::binary},
};
static_assert(std::size(builder_names) == 65);

constexpr Name parser_names[] = {
    {"unsigned", E::unsigned_binary},
    {"twos_complement", E::twos_complement}, {"twoscomplement", E::twos_complement},
    {"ones_complement", E::ones_complement}, {"onescomplement", E::ones_complement},
    {"sign_magnitude", E::sign_magnitude}, {"signmagnitude", E::sign_magnitude},
    {"bcd", E::bcd},
    {"bcd_signed", E::bcd_signed}, {"bcd-signed", E::bcd_signed},
    {"packed_bcd", E::packed_bcd}, {"packed-bcd", E::packed_bcd},
    {"packed_bcd_signed", E::packed_bcd_signed}, {"packed-bcd-signed", E::packed_bcd_signed},
    {"ieee754_f16", E::ieee754_f16}, {"ieee754-f16", E::ieee754_f16},
    {"ieee754_f32", E::ieee754_f32}, {"ieee754-f32", E::ieee754_f32},
    {"ieee754_f64", E::ieee754_f64}, {"ieee754-f64", E::ieee754_f64},
    {"ieee754_f128", E::ieee754_f128}, {"ieee754-f128", E::ieee754_f128},
    {"ieee754_1985_f32", E::ieee754_1985_f32}, {"ieee754-1985-f32", E::ieee754_1985_f32},
    {"ieee754_1985_f64", E::ieee754_1985_f64}, {"ieee754-1985-f64", E::ieee754_1985_f64},
    {"ieee754_1985_f80", E::ieee754_1985_f80}, {"ieee754-1985-f80", E::ieee754_1985_f80},
    {"mil_std_1750a_f32", E::mil_std_1750a_f32}, {"mil-std-1750a-f32", E::mil_std_1750a_f32},
    {"mil_std_1750a_f48", E::mil_std_1750a_f48}, {"mil-std-1750a-f48", E::mil_std_1750a_f48},
    {"ibm_f32", E::ibm_f32}, {"ibm-f32", E::ibm_f32}, {"ibm_f64", E::ibm_f64}, {"ibm-f64", E::ibm_f64},
    {"dec_f32", E::dec_f32}, {"dec-f32", E::dec_f32}, {"dec_f64", E::dec_f64}, {"dec-f64", E::dec_f64},
    {"ti_f32", E::ti_f32}, {"ti-f32", E::ti_f32}, {"ti_f40", E::ti_f40}, {"ti-f40", E::ti_f40},
    {"utf8", E::utf8}, {"utf-8", E::utf8},
    {"utf16", E::utf16}, {"utf-16", E::utf16},
    {"utf16le", E::utf16le}, {"utf-16le", E::utf16le},
    {"utf16be", E::utf16be}, {"utf-16be", E::utf16be},
    {"utf32", E::utf32}, {"utf-32", E::utf32},
    {"utf32le", E::utf32le}, {"utf-32le", E::utf32le},
    {"utf32be", E::utf32be}, {"utf-32be", E::utf32be},
    {"us_ascii", E::us_ascii}, {"us-ascii", E::us_ascii},
    {"latin1", E::iso_8859_1}, {"iso_8859_1", E::iso_8859_1}, {"iso-8859-1", E::iso_8859_1},
    {"windows_1252", E::windows_1252}, {"windows-1252", E::windows_1252},
};
static_assert(std::size(parser_names) == 65);

// An open-addressing table over one vocabulary, built once: a lookup hashes
// the name and compares it with one or two candidates.
class NameTable {
public:
    template <std::size_t N>
    explicit NameTable(const Name (&names)[N]) {
        static_assert(N < slots / 2, "keep the table sparse");
        for (const Name& n : names) {
            std::size_t i = hash(n.text) & (slots - 1);
            while (table_[i] != nullptr) i = (i + 1) & (slots - 1);
            table_[i] = &n;
        }
    }

    std::optional<Encoding> find(std::string_view name) const noexcept {
        for (std::size_t i = hash(name) & (slots - 1); table_[i] != nullptr; i = (i + 1) & (slots - 1))
            if (table_[i]->text == name) return table_[i]->encoding;
        return std::nullopt;
    }

private:
    static constexpr std::size_t slots = 256;
    static std::size_t hash(std::string_view s) noexcept {
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : s) h = (h ^ c) * 16777619u;
        return h ^ (h >> 15);
    }
    const Name* table_[slots] = {};
};

}  // namespace

std::optional<Encoding> builder_encoding(std::string_view lowered) noexcept {
    static const NameTable table(builder_names);
    return table.find(lowered);
}

std::optional<Encoding> parser_encoding(std::string_view lowered) noexcept {
    static const NameTable table(parser_names);
    return table.find(lowered);
}

std::optional<ByteOrder> byte_order(std::string_view lowered) noexcept {
    if (lowered == "big") return ByteOrder::big;
    if (lowered == "little") return ByteOrder::little;
    return std::nullopt;
}

std::optional<std::string_view> lower_ascii(std::string_view text, char (&buf)[longest_name]) noexcept {
    if (text.size() > longest_name) {
        // Too long to be a name; still report whether it is ASCII, so that a
        // long non-ASCII text gets the full mapping (it might shrink).
        for (unsigned char c : text)
            if (c >= 0x80) return std::nullopt;
        return std::string_view{};  // ASCII, matches nothing
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) return std::nullopt;
        buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return std::string_view(buf, text.size());
}

}  // namespace bitframe

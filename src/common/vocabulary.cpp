#include "common/vocabulary.hpp"

#include <array>

namespace bitframe {

namespace {

// An open-addressing table over one vocabulary, built once: a lookup hashes
// the name and compares it with one or two candidates.
class NameTable {
public:
    // The names of one engine: `names` picks them out of each row.
    template <class Names>
    explicit NameTable(Names names) {
        for (const EncodingRow& row : vocabulary_rows::rows) {
            for (const std::string_view& text : names(row)) {
                if (text.empty()) continue;
                std::size_t i = hash(text) & (slots - 1);
                while (table_[i] != nullptr) i = (i + 1) & (slots - 1);
                table_[i] = &text;
                encodings_[i] = row.encoding;
            }
        }
    }

    std::optional<Encoding> find(std::string_view name) const noexcept {
        for (std::size_t i = hash(name) & (slots - 1); table_[i] != nullptr; i = (i + 1) & (slots - 1))
            if (*table_[i] == name) return encodings_[i];
        return std::nullopt;
    }

    static constexpr std::size_t slots = 256;

private:
    static std::size_t hash(std::string_view s) noexcept {
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : s) h = (h ^ c) * 16777619u;
        return h ^ (h >> 15);
    }
    const std::string_view* table_[slots] = {};
    Encoding encodings_[slots] = {};
};

constexpr std::size_t name_count(bool builder) {
    std::size_t n = 0;
    for (const EncodingRow& row : vocabulary_rows::rows) {
        const auto& names = builder ? row.builder_names : row.parser_names;
        for (std::size_t i = 0; i < names.size(); ++i) n += !names[i].empty();
    }
    return n;
}
// Kept sparse, so that a lookup meets one or two candidates.
static_assert(name_count(true) < NameTable::slots / 2 && name_count(false) < NameTable::slots / 2);

}  // namespace

std::optional<Encoding> builder_encoding(std::string_view lowered) noexcept {
    static const NameTable table([](const EncodingRow& row) -> const auto& { return row.builder_names; });
    return table.find(lowered);
}

std::optional<Encoding> parser_encoding(std::string_view lowered) noexcept {
    static const NameTable table([](const EncodingRow& row) -> const auto& { return row.parser_names; });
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

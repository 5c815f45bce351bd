/*
 * Produces a short hint for a refused encoding or byte order name, or an empty string when nothing
 * fits. An encoding name is lowered, then tried against the other engine's vocabulary, the alias
 * table and finally the edit distance to this engine's names; the first stage with an answer wins.
 * The item's width turns a float family into one exact unpacking format, and without a match the
 * family's formats are listed instead.
 */
#include "common/suggest.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/format.hpp"
#include "common/vocabulary.hpp"

namespace bitframe {

namespace {

// Changes ASCII letters only; bytes of multi-byte characters pass through untouched, and there is
// no length limit.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// Edits (insert, delete, replace, swap two neighbours) between a and b.
std::size_t distance(std::string_view a, std::string_view b) {
    // Three rows of the edit table suffice: prev2 and prev hold the rows for i - 2 and i - 1
    // characters of a, cur the one being filled.
    std::vector<std::size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // A swap of neighbours counts as one edit, not two: "ibg" against "big" reaches
            // prev2[0] + 1 = 1 at i = j = 2. The i > 1 test also keeps prev2 unread until it holds
            // a real row.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cur[j] = std::min(cur[j], prev2[j - 2] + 1);
        }
        // Rotates the rows without copying; the oldest becomes cur and is overwritten next round.
        // The finished row is therefore in prev, which also gives b.size() for an empty a.
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Other names people write for the same thing.
struct Alias {
    // Must be lower case, since it is compared with the lowered name.
    std::string_view given;
    Encoding meant;
};
constexpr Alias aliases[] = {
    {"ascii", Encoding::us_ascii},        {"latin-1", Encoding::iso_8859_1}, {"latin_1", Encoding::iso_8859_1},
    {"latin1", Encoding::iso_8859_1},     {"cp1252", Encoding::windows_1252}, {"uint", Encoding::unsigned_binary},
    {"int", Encoding::twos_complement},   {"signed", Encoding::twos_complement}, {"float", Encoding::ieee754},
    {"double", Encoding::ieee754},        {"bytes", Encoding::binary},
};

// Slot 0 is the spelling that hints show; slots may be empty, so callers that cannot rely on a
// name must test for that.
const std::array<std::string_view, 4>& names_of(const EncodingRow& row, bool builder) {
    return builder ? row.builder_names : row.parser_names;
}

std::string_view first_name(Encoding e, bool builder) { return names_of(encoding_row(e), builder)[0]; }

std::string quoted(std::string_view s) { return concat("'", s, "'"); }

// The parser's format of a family at a width ("ieee754" at 32: "ieee754_f32").
std::optional<std::string_view> format_at(std::string_view family, std::uint32_t bits) {
    const std::string wanted = concat(family, "_f", bits);
    for (const EncodingRow& row : vocabulary_rows::rows)
        if (row.kind == FieldKind::float_format && row.parser_names[0] == wanted) return row.parser_names[0];
    return std::nullopt;
}

// The parser's formats of a family, quoted, as a list ("'ti_f32' or 'ti_f40'").
std::string formats_of(std::string_view family) {
    std::vector<std::string_view> found;
    const std::string prefix = concat(family, "_f");
    for (const EncodingRow& row : vocabulary_rows::rows) {
        const std::string_view name = row.parser_names[0];
        // The second test skips names with a further underscore after the prefix, leaving only the
        // plain family-and-width formats.
        if (row.kind == FieldKind::float_format && name.substr(0, prefix.size()) == prefix &&
            name.find('_', prefix.size()) == std::string_view::npos)
            found.push_back(name);
    }
    std::string out;
    // Three entries read "'a', 'b' or 'c'"; an empty list gives an empty string.
    for (std::size_t i = 0; i < found.size(); ++i)
        out += concat(i == 0 ? "" : i + 1 == found.size() ? " or " : ", ", quoted(found[i]));
    return out;
}

// A name of the other engine: how this one says it.
std::string other_engines_name(std::string_view name, Encoding e, bool builder, std::uint32_t bits) {
    const EncodingRow& row = encoding_row(e);
    if (builder) {
        // An unpacking name given to pack_parameters.
        if (row.kind == FieldKind::float_format) {
            // Cutting at the last "_f" recovers the family: "ieee754_f32" becomes "ieee754".
            const std::string_view format = row.parser_names[0];
            const std::string_view family = format.substr(0, format.rfind("_f"));
            return concat(quoted(name), " is an unpacking name; packing names the family and takes the width from "
                                        "bits: ", quoted(family));
        }
        return concat(quoted(name), " is an unpacking name; packing names it ", quoted(first_name(e, true)));
    }
    // A packing name given to unpack_parameters.
    if (row.kind == FieldKind::float_family) {
        const std::string_view family = row.builder_names[0];
        // A width of 0 (not read) or one the family lacks matches no format, so the hint falls
        // back to the whole list.
        if (auto format = format_at(family, bits))
            return concat(quoted(name), " is a packing name; unpacking names the width: ", quoted(*format));
        return concat(quoted(name), " is a packing name; unpacking names the width: ", formats_of(family));
    }
    // ISO-8859-1 maps each byte to one character, so text read this way keeps every byte.
    if (row.kind == FieldKind::binary)
        return concat(quoted(name), " is a packing name; to read raw bytes, unpack them as ",
                      quoted(first_name(Encoding::iso_8859_1, false)), " text");
    return concat(quoted(name), " is a packing name; unpacking names it ", quoted(first_name(e, false)));
}

// The accepted name closest to `given`, when it is close enough to be meant.
std::optional<std::string_view> closest(std::string_view given, bool builder) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const EncodingRow& row : vocabulary_rows::rows) {
        for (const std::string_view name : names_of(row, builder)) {
            if (name.empty()) continue;
            const std::size_t d = distance(given, name);
            // Strictly less, so on a tie the earlier name in table order stays.
            if (!best || d < best_distance) {
                best = name;
                best_distance = d;
            }
        }
    }
    // Short names get one edit, as two would change most of a three-letter word and match
    // unrelated names.
    const std::size_t allowed = given.size() < 5 ? 1 : 2;
    if (best && best_distance <= allowed) return best;
    return std::nullopt;
}

}  // namespace

std::string suggest_encoding(std::string_view given, bool builder, std::uint32_t bits) {
    const std::string name = lower(given);
    // Looks in the opposite engine's table, so this is meant for names already refused: one found
    // in both vocabularies would still be called foreign. The hint quotes `given`, keeping the
    // caller's capitals.
    if (auto other = builder ? parser_encoding(name) : builder_encoding(name))
        return other_engines_name(given, *other, builder, bits);
    for (const Alias& a : aliases) {
        if (name != a.given) continue;
        Encoding meant = a.meant;
        // The width comes from `bits`, not from the alias: "double" at 32 bits suggests
        // 'ieee754_f32'.
        if (!builder && meant == Encoding::ieee754) {
            if (auto format = format_at("ieee754", bits)) return concat("did you mean ", quoted(*format), "?");
            return concat("did you mean ", formats_of("ieee754"), "?");
        }
        // The message quotes "binary" even when the item said "bytes", since the alias itself is
        // not a packing name.
        if (!builder && meant == Encoding::binary) return other_engines_name("binary", meant, false, bits);
        if (!names_of(encoding_row(meant), builder)[0].empty())
            return concat("did you mean ", quoted(first_name(meant, builder)), "?");
    }
    if (auto near = closest(name, builder)) return concat("did you mean ", quoted(*near), "?");
    return {};
}

std::string suggest_byte_order(std::string_view given) {
    const std::string name = lower(given);
    std::string_view meant;
    // Little is tested first, so text containing both words yields 'little'. The tolerance follows
    // word length, two edits for "little" and one for "big"; an empty name is 6 and 3 edits away
    // and gets no hint.
    if (name == "le" || name == "<" || name.find("little") != std::string::npos || distance(name, "little") <= 2)
        meant = "little";
    else if (name == "be" || name == ">" || name == "network" || name.find("big") != std::string::npos ||
             distance(name, "big") <= 1)
        meant = "big";
    if (meant.empty()) return {};
    return concat("did you mean ", quoted(meant), "?");
}

}  // namespace bitframe

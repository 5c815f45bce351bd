// The plain reader. An item whose keys are all exact strs, whose name,
// encoding and byte order are exact strs (the last two ASCII), whose bits and
// offset_bits are small exact ints and whose reverse_bits is True or False,
// with every required key present, is read by one pass over its dict with no
// conversion call: the careful reader would give the same values and no
// error, and no Python code runs. Anything else is left to the careful reader.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "common/vocabulary.hpp"
#include "recipe/engine.hpp"

namespace bitframe::py {

// What an engine's vocabulary made of a name: not looked up yet, not in it,
// or the entry found.
template <class T>
struct Match {
    enum State : std::uint8_t { unknown, absent, found };
    State state;
    T value;
};

// A text view that, like the rest of a PlainItem, is left unset by default:
// the engines make one PlainItem per item, and clearing it would cost more
// than reading the item from the memo.
struct TextView {
    const char* data;
    std::size_t size;
    TextView() = default;
    TextView(std::string_view v) noexcept : data(v.data()), size(v.size()) {}
    operator std::string_view() const noexcept { return {data, size}; }
};

// An item as the plain reader read it. The pointers are borrowed from the
// dict: valid while no Python code runs, that is within the epoch in which it
// was read. Nothing is set until read_plain_item fills it.
struct PlainItem {
    PyObject* item;
    PyObject* name;
    PyObject* encoding;
    PyObject* byte_order;
    PyObject* value;  // builder only
    TextView name_text, encoding_text, byte_order_text;
    std::uint32_t bits;
    bool reverse;
    bool has_offset;
    std::uint64_t offset;
    std::uint64_t epoch;  // when it was read
    Match<Encoding> encoding_match[2];  // in the parser's vocabulary, in the builder's
    Match<ByteOrder> order_match;
};
static_assert(std::is_trivially_default_constructible_v<PlainItem>);

// Reads an item from the memo of unchanged items when it is there, otherwise
// by one pass over its dict; false when only the careful reader can read it.
bool read_plain_item(PyObject* item, bool with_value, const CallState& state, PlainItem& out);
// The same without asking the memo (the caller already has): one pass over
// the dict, remembering what it read.
bool read_plain_dict(PyObject* item, bool with_value, const CallState& state, PlainItem& out);

// The item's encoding in the engine's vocabulary and its byte order, matched
// now unless they already were; false when either is not accepted (the
// careful reader then reports which, in its order). Items from the memo come
// matched.
bool match_plain_slow(PlainItem& p, CallState& state, bool builder, Encoding& encoding, ByteOrder& order);
inline bool match_plain(PlainItem& p, CallState& state, bool builder, Encoding& encoding, ByteOrder& order) {
    const auto& e = p.encoding_match[builder];
    if (e.state == e.found && p.order_match.state == p.order_match.found) {
        encoding = e.value;
        order = p.order_match.value;
        return true;
    }
    return match_plain_slow(p, state, builder, encoding, order);
}

}  // namespace bitframe::py

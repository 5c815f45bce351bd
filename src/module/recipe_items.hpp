// Reading recipe items: the keys of one item dict, converted by their kinds,
// with the messages both recipe engines share.
//
// The engines read an item's keys in a fixed order (name, encoding, bits,
// byte_order, reverse_bits, offset_bits, then value for the builder), each by
// a plain dict lookup, so a dict subclass's __getitem__ and __missing__ play
// no part, and the first failure wins. Six lookups and conversions per item
// are most of the cost of a small field, so the usual item is read by the
// fast path below (one pass over the dict, no conversion calls) whenever that
// is certain to give the same values and no error; every other item, and
// every item that fails, goes through the careful readers.
//
// The reading rule. Python code can run in the middle of a call, and any
// Python code (another thread included, which runs only while this one runs
// Python code) can change or free any part of the recipe. So:
//   1. Nothing read from a recipe (a PlainItem, a borrowed pointer, a match
//      cached by str object) is used after a point where Python code may have
//      run, unless it was read after that point. Each such point starts a new
//      epoch of the call (CallState::python_may_run); a reading made in an
//      earlier epoch is read again.
//   2. Every object used across such a point is held by a strong reference.
// The points where Python code may run, all of which start an epoch:
//   - converting a key or value that is not an exact int, bool, str, float,
//     bytes or bytearray (__index__, __float__, __bool__, __iter__, a NumPy
//     truth value): CallState::before_conversion;
//   - every lookup of the careful readers: a dict that holds a key other than
//     an exact str may compare it with __eq__, or hash the looked-up key
//     against a str subclass's, while looking up another: ItemFields::get;
//   - releasing an object of which the call may hold the last reference (its
//     __del__, a weakref callback): only possible once code has run at one of
//     the points above, so the careful readers start an epoch after every item
//     they read (EpochAfter), when their references are gone.
// What runs no Python code, and so may use earlier readings: the fast path's
// single PyDict_Next pass over a dict whose keys are all exact strs, dict
// lookups in such a dict, matching ASCII names, the memo (which the
// interpreter's dict watcher keeps equal to the dicts), converting the exact
// types above, encoding, placing and reading fields.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/vocabulary.hpp"
#include "module/binding.hpp"
#include "module/pyref.hpp"

namespace bitframe::py {

// Creates the interned key strings; called once when the module is created.
bool intern_recipe_keys();

enum class Key : std::uint8_t { name, encoding, bits, byte_order, reverse_bits, offset_bits, value };
inline constexpr int key_count = 7;

// Per call: counts the moments at which Python code may have run, and caches
// encoding-name matches by str object within one epoch.
class CallState {
public:
    std::uint64_t epoch() const noexcept { return epoch_; }
    // Python code may run from here on: nothing read before is used after.
    void python_may_run() noexcept { ++epoch_; }
    // Before converting obj: if that may run Python code, start a new epoch.
    void before_conversion(PyObject* obj) noexcept {
        // Converting these runs no Python code.
        if (!(PyLong_CheckExact(obj) || PyBool_Check(obj) || PyUnicode_CheckExact(obj) || PyFloat_CheckExact(obj) ||
              PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj)))
            python_may_run();
    }

    // The encoding an item names, matched in the engine's vocabulary.
    // Returns false with an exception set when lower-casing itself failed;
    // `found` is empty for a name that is not in the vocabulary.
    bool match_encoding(PyObject* name_obj, std::string_view name, bool builder, std::optional<Encoding>& found);
    bool match_byte_order(PyObject* name_obj, std::string_view name, std::optional<ByteOrder>& found);

private:
    struct CacheEntry {
        PyObject* name = nullptr;
        std::optional<Encoding> encoding;
    };
    struct OrderEntry {
        PyObject* name = nullptr;
        std::optional<ByteOrder> order;
    };
    bool match_byte_order_uncached(std::string_view name, std::optional<ByteOrder>& found);

    std::uint64_t epoch_ = 0;
    std::uint64_t cache_epoch_ = 0;
    CacheEntry cache_[8];
    unsigned cache_next_ = 0;
    std::uint64_t order_epoch_ = 0;
    OrderEntry order_cache_[2];
    unsigned order_next_ = 0;
};

// Starts an epoch when it goes out of scope: declared first in a careful
// reader, after the reader's own references are released.
class EpochAfter {
public:
    explicit EpochAfter(CallState& state) noexcept : state_(state) {}
    ~EpochAfter() { state_.python_may_run(); }
    EpochAfter(const EpochAfter&) = delete;
    EpochAfter& operator=(const EpochAfter&) = delete;

private:
    CallState& state_;
};

// An item dict, read key by key with plain dict lookups, in the engines' order.
class ItemFields {
public:
    explicit ItemFields(PyObject* item) : item_(item) {}
    // The value under `key` as a new reference, or an empty PyRef when the
    // key is absent; false with an exception set if the lookup failed. The
    // lookup may run Python code (a key's __eq__), so it starts an epoch.
    bool get(Key key, CallState& state, PyRef& out) const;

private:
    PyObject* item_;
};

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

// The fast path. An item whose keys are all exact str, whose name, encoding
// and byte order are exact str (the last two ASCII), whose bits and
// offset_bits are small exact ints and whose reverse_bits is True or False,
// with every required key present, is read by one pass over its dict with no
// conversion call: the careful readers below would give the same values and
// no error, and no Python code runs. Anything else is read by them instead.
// The pointers are borrowed from the dict: valid while no Python code runs.
// Nothing is set until read_plain_item fills it.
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

// Reads an item by the fast path, from the memo of unchanged items when it is
// there; false when only the careful readers can read it.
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

// The readers of the individual keys, in the engines' terms. Each returns
// false with an exception set: KeyError "Recipe missing required field: '<key>'"
// for an absent key, or the conversion's own error.
// The keys both engines read, in their order: name, encoding, bits,
// byte_order, reverse_bits, offset_bits. The texts point into the strs, which
// the PyRefs keep alive.
struct ItemKeys {
    std::string_view name, encoding, byte_order;
    PyRef name_obj, encoding_obj, byte_order_obj;
    std::uint32_t bits = 0;
    bool reverse = false;
    std::optional<std::uint64_t> offset;
};
bool read_item_keys(const ItemFields& item, CallState& state, ItemKeys& out);

// The text view points into the str, which `object` keeps alive.
bool read_text(const ItemFields& item, Key key, CallState& state, std::string_view& out, PyRef& object);
bool read_bits(const ItemFields& item, CallState& state, std::uint32_t& out);
bool read_reverse_bits(const ItemFields& item, CallState& state, bool& out);
bool read_offset_bits(const ItemFields& item, CallState& state, std::optional<std::uint64_t>& out);
// KeyError "Recipe item '<name>' missing required field: 'value'" when absent.
bool read_value(const ItemFields& item, CallState& state, std::string_view name, PyRef& out);

// The recipe engines' own failures.
PyObject* raise_unsupported_encoding(std::string_view encoding);
PyObject* raise_invalid_byte_order(std::string_view byte_order);

// Replaces the pending exception by ValueError("<TypeName>: <str(exception)>"),
// as both recipe entry points report every failure of their walk.
PyObject* reraise_as_value_error();

}  // namespace bitframe::py

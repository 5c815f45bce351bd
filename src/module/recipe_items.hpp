// Reading recipe items: the keys of one item dict, converted by their kinds,
// with the messages both recipe engines share.
//
// The engines read an item's keys in a fixed order (name, encoding, bits,
// byte_order, reverse_bits, offset_bits, then value for the builder), each by
// a plain dict lookup, so a dict subclass's __getitem__ and __missing__ play
// no part. Doing six separate lookups per item is most of the cost of a small
// field, so ItemFields takes all of an item's entries in one pass over the
// dict instead, when that gives the same answers: every key of the item is an
// exact str (equal keys then are equal strings, and no __eq__ can run), and no
// Python code has run since the pass. Any conversion that might run Python
// code (__index__, __float__, a NumPy truth value) moves the call to a new
// epoch, after which keys are looked up one at a time again.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/vocabulary.hpp"
#include "module/binding.hpp"
#include "module/pyref.hpp"

namespace bitframe::py {

enum class Key : std::uint8_t { name, encoding, bits, byte_order, reverse_bits, offset_bits, value };
inline constexpr int key_count = 7;

// Per call: counts the moments at which Python code may have run, and caches
// encoding-name matches by str object within one epoch.
class CallState {
public:
    std::uint64_t epoch() const noexcept { return epoch_; }
    // Before converting obj: if that may run Python code, start a new epoch.
    void before_conversion(PyObject* obj) noexcept;

    // The encoding an item names, matched in the engine's vocabulary.
    // Returns false with an exception set when lower-casing itself failed;
    // `found` is empty for a name that is not in the vocabulary.
    bool match_encoding(PyObject* name_obj, std::string_view name, bool builder, std::optional<Encoding>& found);
    bool match_byte_order(std::string_view name, std::optional<ByteOrder>& found);

private:
    struct CacheEntry {
        PyObject* name = nullptr;
        std::optional<Encoding> encoding;
    };
    std::uint64_t epoch_ = 0;
    std::uint64_t cache_epoch_ = 0;
    CacheEntry cache_[8];
    unsigned cache_next_ = 0;
};

class ItemFields {
public:
    ItemFields() = default;
    // Takes the entries of `item` (a dict) in one pass if it can.
    void load(PyObject* item, const CallState& state);

    // The value under `key` as a new reference, or an empty PyRef when the
    // key is absent; false with an exception set if the lookup failed.
    bool get(Key key, const CallState& state, PyRef& out) const;

    PyObject* item() const noexcept { return item_; }

private:
    PyObject* item_ = nullptr;
    PyObject* entries_[key_count] = {};  // borrowed from the dict, valid in snapshot_epoch_
    std::uint64_t snapshot_epoch_ = 0;
    bool snapshot_ = false;
};

// The readers of the individual keys, in the engines' terms. Each returns
// false with an exception set: KeyError "Recipe missing required field: '<key>'"
// for an absent key, or the conversion's own error.
bool read_text(const ItemFields& item, Key key, CallState& state, std::string_view& out, PyRef* object = nullptr);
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

// What both recipe engines share: the rule by which they read a recipe, the
// state of one call, and the skeleton of their walk over the items. Each
// engine (pack_parameters.cpp, unpack_parameters.cpp) supplies only what it
// does with an item once read.
//
// Three readers, tried in this order for each item:
//   - the memo (item_memo.hpp): items unchanged since an earlier call;
//   - the plain reader (plain_item.hpp): one pass over an item whose keys and
//     values are all plain, with no conversion call;
//   - the careful reader (careful_reader.hpp): key by key, in the engines'
//     order, by plain dict lookups and the argument kinds' conversions. Every
//     item the others cannot read, and every item that fails, goes here, so
//     the first error is always the one the careful order gives.
//
// The reading rule. Python code can run in the middle of a call, and any
// Python code (another thread included, which runs only while this one runs
// Python code) can change or free any part of the recipe. So:
//   1. Nothing read from a recipe (a PlainItem, a borrowed pointer, a match
//      cached by str object) is used after a point where Python code may have
//      run, unless it was read after that point. Each such point starts a new
//      epoch of the call (CallState::python_may_run); a reading made in an
//      earlier epoch is read again.
//   2. Every object used across such a point is held by a strong reference
//      (the careful reader's PyRefs; the builder holds a plain item's value
//      and byte order while a value that may run code converts).
// The points where Python code may run, all of which start an epoch:
//   - converting a key or value that is not an exact int, bool, str, float,
//     bytes or bytearray (__index__, __float__, __bool__, __iter__, a NumPy
//     truth value): CallState::before_conversion;
//   - every lookup of the careful reader: in a dict that holds a key other
//     than an exact str (a str subclass, any other hashable), looking up one
//     key may call another's __eq__ when their hashes meet: ItemFields::get;
//   - releasing an object of which the call may hold the last reference (its
//     __del__, a weakref callback): only possible once code has run at one of
//     the points above, so the careful readers start an epoch after every item
//     they read (EpochAfter), when their references are gone.
// What runs no Python code, and so may use earlier readings: the plain reader's
// single PyDict_Next pass over a dict whose keys are all exact strs, dict
// lookups in such a dict, matching ASCII names, the memo (which the
// interpreter's dict watcher keeps equal to the dicts), converting the exact
// types above, encoding, placing and reading fields.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bits.hpp"
#include "common/result.hpp"
#include "common/vocabulary.hpp"

namespace bitframe::py {

// The keys of an item, in the order the engines read them.
enum class Key : std::uint8_t { name, encoding, bits, byte_order, reverse_bits, offset_bits, value, none };
inline constexpr int key_count = 7;

// What an item's turn was doing when it failed, for the notes that point the
// caller at the item: the key being read (kept up to date as keys are read),
// and what the failure sites that know more fill in on the way out.
struct Failure {
    enum class Problem : std::uint8_t { other, unknown_encoding, unknown_byte_order, beyond_packet };
    Key key = Key::none;
    Problem problem = Problem::other;
    std::string given;  // the encoding or byte order as the item gave it
    std::uint32_t bits = 0;
    u128 start = 0;
    std::uint64_t packet_length = 0;
};

// Matches of names to vocabulary entries, remembered by str object while no
// Python code runs (which could free a str and make another at its address).
template <class T, unsigned N>
class StrMatches {
public:
    bool find(PyObject* name, std::uint64_t epoch, std::optional<T>& out) noexcept {
        if (epoch_ != epoch) {
            for (auto& e : entries_) e.name = nullptr;
            epoch_ = epoch;
            return false;
        }
        for (const auto& e : entries_) {
            if (e.name == name && name != nullptr) {
                out = e.match;
                return true;
            }
        }
        return false;
    }
    void add(PyObject* name, std::optional<T> match) noexcept {
        entries_[next_] = {name, match};
        next_ = (next_ + 1) % N;
    }

private:
    struct Entry {
        PyObject* name = nullptr;
        std::optional<T> match;
    };
    std::uint64_t epoch_ = 0;
    Entry entries_[N];
    unsigned next_ = 0;
};

// One call's state: the epoch, and the names matched in it.
class CallState {
public:
    std::uint64_t epoch() const noexcept { return epoch_; }
    // Python code may run from here on: nothing read before is used after.
    void python_may_run() noexcept { ++epoch_; }
    // Before converting obj: if that may run Python code, start a new epoch
    // and say so.
    bool before_conversion(PyObject* obj) noexcept {
        // Converting these runs no Python code.
        if (PyLong_CheckExact(obj) || PyBool_Check(obj) || PyUnicode_CheckExact(obj) || PyFloat_CheckExact(obj) ||
            PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj))
            return false;
        python_may_run();
        return true;
    }

    // The encoding an item names, matched in the engine's vocabulary.
    // Returns false with an exception set when lower-casing itself failed;
    // `found` is empty for a name that is not in the vocabulary.
    bool match_encoding(PyObject* name_obj, std::string_view name, bool builder, std::optional<Encoding>& found);
    bool match_byte_order(PyObject* name_obj, std::string_view name, std::optional<ByteOrder>& found);

    void reading(Key key) noexcept { failure.key = key; }
    // Failure sites that know what was wrong with a name say so.
    void unknown_encoding(std::string_view given, std::uint32_t bits) {
        failure = {Key::encoding, Failure::Problem::unknown_encoding, std::string(given), bits};
    }
    void unknown_byte_order(std::string_view given) {
        failure = {Key::byte_order, Failure::Problem::unknown_byte_order, std::string(given)};
    }
    void beyond_packet(u128 start, std::uint32_t bits, std::uint64_t length) {
        failure = {Key::none, Failure::Problem::beyond_packet, {}, bits, start, length};
    }

    Failure failure;

private:
    std::uint64_t epoch_ = 0;
    // Recipes use the same few str objects for their names again and again.
    StrMatches<Encoding, 8> encodings_[2];  // the parser's, the builder's
    StrMatches<ByteOrder, 2> byte_orders_;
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

// How an item's turn ended.
enum class Outcome : std::uint8_t {
    done,
    failed,       // exception set: the entry point reports it wrapped in ValueError
    raise_as_is,  // exception set: the entry point raises it unchanged
};

// One item's turn: the plain reading when there is one, the careful reader
// when there is none or when the plain one cannot tell what is wrong with the
// item (it then sets `slow`).
template <class Plain, class Careful>
[[gnu::always_inline]] inline Outcome take_turn(bool have_plain, Plain&& plain, Careful&& careful) {
    bool slow = !have_plain;
    Outcome outcome = Outcome::failed;
    if (have_plain) outcome = plain(slow);
    if (slow) outcome = careful();
    return outcome;
}

// Raises an engine failure (recipe_errors.hpp) and says how it is reported.
[[gnu::cold, gnu::noinline]] Outcome fail(const EncodingError& error, Outcome how = Outcome::failed);

// Ends the call after the failed turn of item `index`: nullptr, with the
// exception as the entry point reports it, and notes (add_note) that name
// the item, its name when it has one and the key being read, and suggest
// what an unaccepted encoding or byte order may have meant. The exception's
// message and arguments are left as they are.
[[gnu::cold, gnu::noinline]] PyObject* end_call(Outcome outcome, const CallState& state, PyObject* item,
                                               Py_ssize_t index, bool builder);

// Replaces the pending exception by ValueError("<TypeName>: <str(exception)>"),
// as both recipe entry points report the failures of their walks. The
// internal fault passes through unchanged.
PyObject* reraise_as_value_error();

}  // namespace bitframe::py

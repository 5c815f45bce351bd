// The careful reader: an item's keys read one by one, each by a plain dict
// lookup (a dict subclass's __getitem__ and __missing__ play no part) and
// converted by its argument kind, in the engines' order: name, encoding,
// bits, byte_order, reverse_bits, offset_bits, then value for the builder.
// The first failure wins. Every lookup and every conversion that may run
// Python code starts an epoch of the call (engine.hpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "recipe/engine.hpp"
#include "recipe/recipe.hpp"
#include "py/pyref.hpp"

namespace bitframe::py {

// Creates the interned key strings; called once when the module is created.
bool intern_recipe_keys();

// The interned key strings, in the order of Key.
PyObject* const* key_objects() noexcept;
// Which key an exact str names, or -1.
int key_index(PyObject* str) noexcept;
// A key's name.
std::string_view key_name(Key key) noexcept;

// An item dict, read key by key.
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

// The keys both engines read, in their order. The texts point into the strs,
// which the PyRefs keep alive.
struct ItemKeys {
    std::string_view name, encoding, byte_order;
    PyRef name_obj, encoding_obj, byte_order_obj;
    std::uint32_t bits = 0;
    bool reverse = false;
    std::optional<std::uint64_t> offset;
};

// Each returns false with an exception set: KeyError "Recipe missing required
// field: '<key>'" for an absent key, or the conversion's own error.
bool read_item_keys(const ItemFields& item, CallState& state, ItemKeys& out);
// An item of a recipe: a dict (TypeError otherwise), then its keys read.
bool read_item(PyObject* item, CallState& state, ItemKeys& out);
// The text view points into the str, which `object` keeps alive.
bool read_text(const ItemFields& item, Key key, CallState& state, std::string_view& out, PyRef& object);
bool read_bits(const ItemFields& item, CallState& state, std::uint32_t& out);
bool read_reverse_bits(const ItemFields& item, CallState& state, bool& out);
bool read_offset_bits(const ItemFields& item, CallState& state, std::optional<std::uint64_t>& out);
// KeyError "Recipe item '<name>' missing required field: 'value'" when absent.
bool read_value(const ItemFields& item, CallState& state, std::string_view name, PyRef& out);

// Each item of a recipe turned into one object, in order, by
// `step(item, running, state, out)`, where `running` is where the next field
// without an offset starts; a new list of them, or the call's error for the
// first item that fails.
template <class Step>
PyObject* careful_list(const RecipeItems& recipe, Step step) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    CallState state;
    u128 running = 0;
    for (Py_ssize_t i = 0; i < recipe.size(); ++i) {
        PyObject* item = recipe[i];
        state.reading(Key::none);
        PyRef one;
        const Outcome outcome = step(item, running, state, one);
        if (outcome != Outcome::done) return end_call(outcome, state, item, i, false);
        if (PyList_Append(list.get(), one.get()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace bitframe::py

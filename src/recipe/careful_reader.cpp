/*
 * Reads the fields of one recipe item by dict lookup in a fixed order, stopping at the first
 * failure with a Python exception set. Each reader goes through ItemFields::get, which starts an
 * epoch and records the key in the CallState, and then hands the value to its conversion. The
 * lookups use a process-wide table of interned strings, so intern_recipe_keys must have succeeded
 * before an item is read.
 */
#include "recipe/careful_reader.hpp"

#include <string>

#include "common/recipe_errors.hpp"
#include "py/conversions.hpp"

namespace bitframe::py {

namespace {

// The order is that of Key, because a Key is cast to int to index both this table and
// interned_keys; Key::none (7) lies past the end of both.
constexpr std::string_view key_names[key_count] = {"name",         "encoding",    "bits", "byte_order",
                                                   "reverse_bits", "offset_bits", "value"};

// The key strings, interned once for the life of the process.
PyObject* interned_keys[key_count] = {};

PyObject* key_object(Key key) { return interned_keys[static_cast<int>(key)]; }

}  // namespace

PyObject* const* key_objects() noexcept { return interned_keys; }

std::string_view key_name(Key key) noexcept { return key == Key::none ? "" : key_names[static_cast<int>(key)]; }

// Keys written as literals are the interned strings themselves, so the
// pointer comparison nearly always decides.
int key_index(PyObject* str) noexcept {
    PyObject* const* keys = interned_keys;
    for (int i = 0; i < key_count; ++i)
        if (str == keys[i]) return i;
    if (PyUnicode_GET_LENGTH(str) > 12) return -1;  // longer than "reverse_bits"
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        // A key that is not valid UTF-8 (a lone surrogate) is no key we read.
        PyErr_Clear();
        return -1;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    for (int i = 0; i < key_count; ++i)
        if (text == key_names[i]) return i;
    return -1;
}

namespace {

// Tells a failed lookup, whose exception is already set, from an absent key, which raises here.
// `out` holds a strong reference, so the value outlives any Python code that its conversion runs.
bool require(const ItemFields& item, Key key, CallState& state, PyRef& out) {
    if (!item.get(key, state, out)) return false;
    if (!out) return fail(missing_field(key_names[static_cast<int>(key)])), false;
    state.before_conversion(out.get());
    return true;
}

}  // namespace

bool intern_recipe_keys() {
    for (int i = 0; i < key_count; ++i) {
        // Strings made by an earlier call are kept, so a call after a partial failure only fills
        // the gaps.
        if (interned_keys[i] != nullptr) continue;
        interned_keys[i] = PyUnicode_InternFromString(std::string(key_names[i]).c_str());
        if (interned_keys[i] == nullptr) return false;
    }
    return true;
}

bool ItemFields::get(Key key, CallState& state, PyRef& out) const {
    state.python_may_run();
    // Recorded before the lookup, so that a failure there or in the conversion that follows is
    // reported against this key.
    state.reading(key);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(item_, key_object(key), &found) < 0) return false;
    out = PyRef::steal(found);
    return true;
}

bool read_item(PyObject* item, CallState& state, ItemKeys& out) {
    return check_dict(item) && read_item_keys(ItemFields(item), state, out);
}

bool read_item_keys(const ItemFields& item, CallState& state, ItemKeys& k) {
    // The && chain fixes the order: an item lacking both bits and name fails on name, and nothing
    // after it is looked up.
    return read_text(item, Key::name, state, k.name, k.name_obj) &&
           read_text(item, Key::encoding, state, k.encoding, k.encoding_obj) && read_bits(item, state, k.bits) &&
           read_text(item, Key::byte_order, state, k.byte_order, k.byte_order_obj) &&
           read_reverse_bits(item, state, k.reverse) && read_offset_bits(item, state, k.offset);
}

bool read_text(const ItemFields& item, Key key, CallState& state, std::string_view& out, PyRef& object) {
    return require(item, key, state, object) && to_text(object.get(), out);
}

bool read_bits(const ItemFields& item, CallState& state, std::uint32_t& out) {
    PyRef v;
    return require(item, Key::bits, state, v) && to_u32(v.get(), out);
}

bool read_reverse_bits(const ItemFields& item, CallState& state, bool& out) {
    PyRef v;
    return require(item, Key::reverse_bits, state, v) && to_bool(v.get(), out);
}

bool read_offset_bits(const ItemFields& item, CallState& state, std::optional<std::uint64_t>& out) {
    PyRef v;
    if (!item.get(Key::offset_bits, state, v)) return false;
    // Only an absent key leaves the offset empty; a present None still goes to to_u64.
    if (!v) {
        out.reset();
        return true;
    }
    state.before_conversion(v.get());
    std::uint64_t offset;
    if (!to_u64(v.get(), offset)) return false;
    out = offset;
    return true;
}

bool read_value(const ItemFields& item, CallState& state, std::string_view name, PyRef& out) {
    if (!item.get(Key::value, state, out)) return false;
    if (!out) return fail(missing_value(name)), false;
    // The conversion is left to the caller, but any epoch it needs starts here.
    state.before_conversion(out.get());
    return true;
}

}  // namespace bitframe::py

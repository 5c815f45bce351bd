// A recipe read once into plain dicts: the compiled form of the capture
// package. Every item is read key by key by the careful reader, in the
// engines' order, and written out again with exact strs, ints and bools and
// an explicit `offset_bits`, so that later reads run no Python code and later
// changes to the caller's dicts do not apply. Encoding and byte-order names
// are kept as given: which vocabulary applies is up to the engine that reads
// the snapshot.
#include <Python.h>

#include "recipe/careful_reader.hpp"
#include "recipe/engine.hpp"
#include "recipe/recipe.hpp"

namespace bitframe::py {

namespace {

PyObject* exact_text(const PyRef& object, std::string_view text) {
    if (PyUnicode_CheckExact(object.get())) return Py_NewRef(object.get());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool set(PyObject* dict, Key key, PyObject* value) {
    if (value == nullptr) return false;
    PyRef held = PyRef::steal(value);
    return PyDict_SetItem(dict, key_objects()[static_cast<int>(key)], held.get()) == 0;
}

Outcome snapshot_item(PyObject* item, u128& running, CallState& state, PyRef& out) {
    const EpochAfter epoch_after(state);
    ItemKeys k;
    PyRef value;
    if (!read_item(item, state, k) || !ItemFields(item).get(Key::value, state, value)) return Outcome::failed;
    state.reading(Key::none);
    const u128 start = k.offset ? u128{*k.offset} : running;
    if (start > UINT64_MAX) {
        PyErr_SetString(PyExc_OverflowError, "a field starts beyond bit 2**64");
        return Outcome::failed;
    }
    running = start + k.bits;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return Outcome::raise_as_is;
    const bool made = set(dict.get(), Key::name, exact_text(k.name_obj, k.name)) &&
                      set(dict.get(), Key::encoding, exact_text(k.encoding_obj, k.encoding)) &&
                      set(dict.get(), Key::bits, PyLong_FromUnsignedLong(k.bits)) &&
                      set(dict.get(), Key::byte_order, exact_text(k.byte_order_obj, k.byte_order)) &&
                      set(dict.get(), Key::reverse_bits, PyBool_FromLong(k.reverse)) &&
                      set(dict.get(), Key::offset_bits,
                          PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(start))) &&
                      (!value || set(dict.get(), Key::value, Py_NewRef(value.get())));
    if (!made) return Outcome::raise_as_is;
    out = std::move(dict);
    return Outcome::done;
}

}  // namespace

PyObject* recipe_snapshot(const RecipeItems& recipe) { return careful_list(recipe, snapshot_item); }

}  // namespace bitframe::py

/*
 * Matches encoding and byte order names for the recipe engines, and turns a failed item into the
 * exception the caller sees. A name is looked up by str object in a per-call cache, then in the
 * vocabulary, lower-cased where needed. After a failure, end_call wraps the pending exception in
 * ValueError unless the outcome says otherwise, and adds notes built from CallState::failure and
 * the item.
 */
#include "recipe/engine.hpp"

#include "common/format.hpp"
#include "common/suggest.hpp"
#include "py/conversions.hpp"
#include "recipe/careful_reader.hpp"
#include "recipe/internal_fault.hpp"
#include "py/pyref.hpp"

namespace bitframe::py {

namespace {

// `name` under the full Unicode lower-case mapping: in `buf` for ASCII text,
// otherwise by str.lower(), whose result `holder` keeps alive. A non-ASCII
// name may still lower-case to an accepted one (the Kelvin sign gives k).
bool lower_case(std::string_view name, char (&buf)[longest_name], PyRef& holder, std::string_view& out) {
    if (auto lowered = lower_ascii(name, buf)) {
        out = *lowered;
        return true;
    }
    // The name may come from a str subclass with its own lower(). A fresh exact str makes the
    // built-in method run instead, so no Python code runs and the epoch stays valid.
    PyRef exact = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
    if (!exact) return false;
    holder = PyRef::steal(PyObject_CallMethod(exact.get(), "lower", nullptr));
    if (!holder) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(holder.get(), &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

bool CallState::match_encoding(PyObject* name_obj, std::string_view name, bool builder,
                               std::optional<Encoding>& found) {
    // Parser and builder have separate caches because each has its own vocabulary lookup. find
    // also empties a cache left from an earlier epoch, so it must run before add.
    StrMatches<Encoding, 8>& matches = encodings_[builder];
    if (matches.find(name_obj, epoch_, found)) return true;
    // Names are usually written in lower case already: an exact match needs
    // no lower-casing, since every accepted name is lower case.
    found = builder ? builder_encoding(name) : parser_encoding(name);
    if (!found) {
        char buf[longest_name];
        PyRef holder;
        std::string_view lowered;
        if (!lower_case(name, buf, holder, lowered)) return false;
        found = builder ? builder_encoding(lowered) : parser_encoding(lowered);
    }
    // A name outside the vocabulary is stored too, as an empty match: the next find returns true
    // with `found` empty.
    matches.add(name_obj, found);
    return true;
}

bool CallState::match_byte_order(PyObject* name_obj, std::string_view name, std::optional<ByteOrder>& found) {
    if (byte_orders_.find(name_obj, epoch_, found)) return true;
    char buf[longest_name];
    PyRef holder;
    std::string_view lowered;
    if (!lower_case(name, buf, holder, lowered)) return false;
    found = byte_order(lowered);
    byte_orders_.add(name_obj, found);
    return true;
}

Outcome fail(const EncodingError& error, Outcome how) {
    raise_encoding_error(error);
    return how;
}

namespace {

// The item's name, when it has a plain one: found by one pass over the dict,
// which runs no Python code (a name under a key that only compares equal to
// "name" is not looked for).
std::string item_name(PyObject* item) {
    if (!PyDict_Check(item)) return {};
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || key_index(key) != static_cast<int>(Key::name) || !PyUnicode_Check(value))
            continue;
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        // A lone surrogate leaves the item unnamed. Clearing the error loses nothing, since
        // end_call has already taken the real exception out of the indicator.
        if (data == nullptr) {
            PyErr_Clear();
            return {};
        }
        return std::string(data, static_cast<std::size_t>(size));
    }
    return {};
}

std::string notes_head(const Failure& f, PyObject* item, Py_ssize_t index) {
    std::string note = concat("recipe item ", static_cast<std::int64_t>(index));
    if (const std::string name = item_name(item); !name.empty()) note += concat(" ('", name, "')");
    // Item 2, named speed and failing on bits, gives: recipe item 2 ('speed'), key 'bits'. A field
    // beyond the packet has Key::none and so no key part.
    if (f.key != Key::none) note += concat(", key '", key_name(f.key), "'");
    return note;
}

// For 10 bits from bit 12 in a 2-byte packet, first is 12 / 8 = 1 and last is (12 + 10 + 7) / 8 -
// 1 = 2, so the field needs bytes 1 to 2. For a field of no bits `last` means nothing (at bit 0 it
// wraps), so that case returns before using it.
std::string beyond_packet_note(const Failure& f, std::string_view name) {
    const auto first = static_cast<std::uint64_t>(f.start / 8);
    const auto last = static_cast<std::uint64_t>((f.start + f.bits + 7) / 8) - 1;
    const std::string field = name.empty() ? std::string("the field") : concat("the field '", name, "'");
    const std::string has = concat("; the packet has ", f.packet_length, f.packet_length == 1 ? " byte" : " bytes");
    if (f.bits == 0) return concat(field, " starts in byte ", first, has);
    const std::string bytes = first == last ? concat("byte ", first) : concat("bytes ", first, " to ", last);
    return concat(field, " needs ", bytes, " (", f.bits, f.bits == 1 ? " bit" : " bits", " from bit ",
                  static_cast<std::uint64_t>(f.start), ")", has);
}

// Adds one note to `exception`; a failure to add it is ignored.
void add_note(PyObject* exception, const std::string& text) {
    if (text.empty()) return;
    PyRef note = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyRef done = note ? PyRef::steal(PyObject_CallMethod(exception, "add_note", "O", note.get())) : PyRef();
    if (!done) PyErr_Clear();
}

}  // namespace

PyObject* end_call(Outcome outcome, const CallState& state, PyObject* item, Py_ssize_t index, bool builder) {
    // Wrapping comes first because it makes a new exception; notes added to the old one would be
    // lost with it.
    if (outcome != Outcome::raise_as_is) reraise_as_value_error();
    // Taking the exception out leaves no error pending while the notes are built, which itself
    // calls into the interpreter.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return nullptr;
    if (!is_internal_fault(exception.get())) {
        const Failure& f = state.failure;
        add_note(exception.get(), notes_head(f, item, index));
        switch (f.problem) {
            case Failure::Problem::unknown_encoding:
                add_note(exception.get(), suggest_encoding(f.given, builder, f.bits));
                break;
            case Failure::Problem::unknown_byte_order: add_note(exception.get(), suggest_byte_order(f.given)); break;
            case Failure::Problem::beyond_packet: add_note(exception.get(), beyond_packet_note(f, item_name(item))); break;
            case Failure::Problem::other: break;
        }
    }
    PyErr_SetRaisedException(exception.release());
    return nullptr;
}

// The str() of a KeyError with one argument is the repr of that argument, so an absent bits key
// reads KeyError: "Recipe missing required field: 'bits'", with the double quotes included.
PyObject* reraise_as_value_error() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    if (!exc) return nullptr;
    if (is_internal_fault(exc.get())) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    if (!type_name) return nullptr;
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    // An exception class may define a __str__ that raises; that second error is dropped and the
    // type name is still reported.
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%U: <exception str() failed>", type_name.get());
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "%U: %U", type_name.get(), text.get());
    return nullptr;
}

}  // namespace bitframe::py

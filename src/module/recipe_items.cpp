#include "module/recipe_items.hpp"

#include <string>

#include "common/format.hpp"

namespace bitframe::py {

namespace {

constexpr std::string_view key_names[key_count] = {"name",         "encoding",    "bits", "byte_order",
                                                   "reverse_bits", "offset_bits", "value"};

// The key strings, interned once for the life of the process.
PyObject* key_object(Key key) {
    static PyObject* objects[key_count] = {};
    PyObject*& slot = objects[static_cast<int>(key)];
    if (slot == nullptr) slot = PyUnicode_InternFromString(std::string(key_names[static_cast<int>(key)]).c_str());
    return slot;
}

// Which key an exact str names, or -1.
int key_index(PyObject* str) {
    for (int i = 0; i < key_count; ++i)
        if (str == key_object(static_cast<Key>(i))) return i;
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

// Converting these runs no Python code.
bool is_plain(PyObject* obj) {
    return PyLong_CheckExact(obj) || PyBool_Check(obj) || PyUnicode_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj);
}

PyObject* raise_value_error(const std::string& message) {
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
}

bool raise_missing(Key key) {
    const std::string message = concat("Recipe missing required field: '", key_names[static_cast<int>(key)], "'");
    raise_encoding_error(EncodingError::formatted(ErrorType::key_error, message));
    return false;
}

bool require(const ItemFields& item, Key key, CallState& state, PyRef& out) {
    if (!item.get(key, state, out)) return false;
    if (!out) return raise_missing(key);
    state.before_conversion(out.get());
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void CallState::before_conversion(PyObject* obj) noexcept {
    if (!is_plain(obj)) ++epoch_;
}

bool CallState::match_encoding(PyObject* name_obj, std::string_view name, bool builder,
                               std::optional<Encoding>& found) {
    if (cache_epoch_ != epoch_) {
        // Python code may have freed a cached str and made another at its address.
        for (auto& e : cache_) e.name = nullptr;
        cache_epoch_ = epoch_;
    }
    for (const auto& e : cache_) {
        if (e.name == name_obj && name_obj != nullptr) {
            found = e.encoding;
            return true;
        }
    }
    char buf[longest_name];
    if (auto lowered = lower_ascii(name, buf)) {
        found = builder ? builder_encoding(*lowered) : parser_encoding(*lowered);
    } else {
        // Not ASCII: the full Unicode lower-case mapping, which may still give
        // an accepted name (the Kelvin sign lower-cases to k).
        PyRef exact = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
        if (!exact) return false;
        PyRef lower = PyRef::steal(PyObject_CallMethod(exact.get(), "lower", nullptr));
        if (!lower) return false;
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(lower.get(), &size);
        if (data == nullptr) return false;
        const std::string_view text(data, static_cast<std::size_t>(size));
        found = builder ? builder_encoding(text) : parser_encoding(text);
    }
    cache_[cache_next_] = {name_obj, found};
    cache_next_ = (cache_next_ + 1) % std::size(cache_);
    return true;
}

bool CallState::match_byte_order(std::string_view name, std::optional<ByteOrder>& found) {
    char buf[longest_name];
    if (auto lowered = lower_ascii(name, buf)) {
        found = byte_order(*lowered);
        return true;
    }
    PyRef exact = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
    if (!exact) return false;
    PyRef lower = PyRef::steal(PyObject_CallMethod(exact.get(), "lower", nullptr));
    if (!lower) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(lower.get(), &size);
    if (data == nullptr) return false;
    found = byte_order(std::string_view(data, static_cast<std::size_t>(size)));
    return true;
}

// ---------------------------------------------------------------------------

void ItemFields::load(PyObject* item, const CallState& state) {
    item_ = item;
    snapshot_ = false;
    for (auto& e : entries_) e = nullptr;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return;  // such a key may equal one of ours: look up instead
        const int i = key_index(key);
        if (i >= 0) entries_[i] = value;
    }
    snapshot_ = true;
    snapshot_epoch_ = state.epoch();
}

bool ItemFields::get(Key key, const CallState& state, PyRef& out) const {
    if (snapshot_ && snapshot_epoch_ == state.epoch()) {
        out = PyRef::borrow(entries_[static_cast<int>(key)]);
        return true;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(item_, key_object(key), &found) < 0) return false;
    out = PyRef::steal(found);
    return true;
}

// ---------------------------------------------------------------------------

bool read_text(const ItemFields& item, Key key, CallState& state, std::string_view& out, PyRef* object) {
    PyRef v;
    if (!require(item, key, state, v)) return false;
    if (!to_text(v.get(), out)) return false;
    // The view points into the str, which the item keeps alive; hand the str
    // out too when the caller wants to keep it.
    if (object != nullptr) *object = std::move(v);
    return true;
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
    if (!out) {
        const std::string message = concat("Recipe item '", name, "' missing required field: 'value'");
        raise_encoding_error(EncodingError::formatted(ErrorType::key_error, message));
        return false;
    }
    state.before_conversion(out.get());
    return true;
}

PyObject* raise_unsupported_encoding(std::string_view encoding) {
    return raise_value_error(concat("Unsupported encoding type: ", encoding));
}

PyObject* raise_invalid_byte_order(std::string_view byte_order) {
    return raise_value_error(concat("Invalid byte_order '", byte_order, "': must be 'big' or 'little'"));
}

PyObject* reraise_as_value_error() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    if (!exc) return nullptr;
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    if (!type_name) return nullptr;
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%U: <exception str() failed>", type_name.get());
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "%U: %U", type_name.get(), text.get());
    return nullptr;
}

}  // namespace bitframe::py

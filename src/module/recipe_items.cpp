/*
 * Reads the dicts that make up a recipe by two routes. The fast one walks a dict once, borrows
 * what it finds and returns false when the item is not in plain form. The careful one looks up key
 * after key through ItemFields, converts what it gets and raises the exception that says what is
 * wrong. Both match encoding and byte order names through CallState, whose caches compare str
 * addresses and so are dropped when its epoch moves. intern_recipe_keys has to succeed before
 * either route is used.
 */
#include "module/recipe_items.hpp"

#include <string>

#include "common/format.hpp"
#include "module/item_cache.hpp"

namespace bitframe::py {

namespace {

// The order must agree with the numeric values of Key, which index this table, interned_keys and
// the entries array in read_plain_dict.
constexpr std::string_view key_names[key_count] = {"name",         "encoding",    "bits", "byte_order",
                                                   "reverse_bits", "offset_bits", "value"};

// The key strings, interned once for the life of the process.
PyObject* interned_keys[key_count] = {};

PyObject* const* key_objects() { return interned_keys; }

PyObject* key_object(Key key) { return key_objects()[static_cast<int>(key)]; }

// Which key an exact str names, or -1. Keys written as literals are the
// interned strings themselves, so the pointer comparison nearly always decides.
int key_index(PyObject* str, PyObject* const* keys) {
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
    // Reached by an equal str that is a different object, such as a key built at run time.
    for (int i = 0; i < key_count; ++i)
        if (text == key_names[i]) return i;
    return -1;
}

// Bytes that are not valid UTF-8 become replacement characters, so they cannot hide the message
// behind a decoding error. The result is nullptr in every case, which lets callers return it
// directly.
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

// ItemFields::get succeeds with an empty `out` when the key is absent; here that becomes an error.
// The state is told of the conversion once there is an object to convert, and before the caller
// starts converting it.
bool require(const ItemFields& item, Key key, CallState& state, PyRef& out) {
    if (!item.get(key, state, out)) return false;
    if (!out) return raise_missing(key);
    state.before_conversion(out.get());
    return true;
}

// `name` under the full Unicode lower-case mapping: in `buf` for ASCII text,
// otherwise by str.lower(), whose result `holder` keeps alive. A non-ASCII
// name may still lower-case to an accepted one (the Kelvin sign gives k).
bool lower_case(std::string_view name, char (&buf)[longest_name], PyRef& holder, std::string_view& out) {
    // `out` points into `buf` or into the str that `holder` owns, so both must outlive it.
    if (auto lowered = lower_ascii(name, buf)) {
        out = *lowered;
        return true;
    }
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

// Slots already filled are skipped, so a call after a failure resumes at the key that failed.
// create_module runs this before it registers any function, because a lookup with an unfilled slot
// would pass a null key.
bool intern_recipe_keys() {
    for (int i = 0; i < key_count; ++i) {
        if (interned_keys[i] != nullptr) continue;
        interned_keys[i] = PyUnicode_InternFromString(std::string(key_names[i]).c_str());
        if (interned_keys[i] == nullptr) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

bool CallState::match_encoding(PyObject* name_obj, std::string_view name, bool builder,
                               std::optional<Encoding>& found) {
    if (cache_epoch_ != epoch_) {
        // Python code may have freed a cached str and made another at its address.
        for (auto& e : cache_) e.name = nullptr;
        cache_epoch_ = epoch_;
    }
    for (const auto& e : cache_) {
        // A hit may carry an empty result, so an unsupported name is not looked up twice either.
        // The entry does not record `builder`, so one CallState has to be used with a single value
        // of it, as pack_parameters does with true.
        if (e.name == name_obj && name_obj != nullptr) {
            found = e.encoding;
            return true;
        }
    }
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
    // Slots are overwritten in turn, the oldest entry first. The address alone is stored, without
    // a reference, which is why entries must not survive a change of epoch.
    cache_[cache_next_] = {name_obj, found};
    cache_next_ = (cache_next_ + 1) % std::size(cache_);
    return true;
}

bool CallState::match_byte_order(PyObject* name_obj, std::string_view name, std::optional<ByteOrder>& found) {
    // Recipes use the same few str objects for their byte orders again and again.
    if (order_epoch_ == epoch_) {
        for (const auto& e : order_cache_) {
            if (e.name == name_obj && name_obj != nullptr) {
                found = e.order;
                return true;
            }
        }
    } else {
        for (auto& e : order_cache_) e.name = nullptr;
        order_epoch_ = epoch_;
    }
    if (!match_byte_order_uncached(name, found)) return false;
    order_cache_[order_next_] = {name_obj, found};
    // Flips between two slots, enough to hold two alternating byte order objects.
    order_next_ ^= 1;
    return true;
}

// An unknown name is not a failure: the result is true with `found` empty, and the caller decides
// when to report it. False means that a Python exception is set.
bool CallState::match_byte_order_uncached(std::string_view name, std::optional<ByteOrder>& found) {
    char buf[longest_name];
    PyRef holder;
    std::string_view lowered;
    if (!lower_case(name, buf, holder, lowered)) return false;
    found = byte_order(lowered);
    return true;
}

// ---------------------------------------------------------------------------

bool ItemFields::get(Key key, CallState& state, PyRef& out) const {
    // The lookup may compare against a key whose __eq__ is Python code, so the state is told
    // before it happens.
    state.python_may_run();
    PyObject* found = nullptr;
    // An absent key gives 0 and a null `found`, so `out` ends up empty and the call still
    // succeeds; a negative result means the lookup itself raised. What is found is a new
    // reference, which `out` takes over.
    if (PyDict_GetItemRef(item_, key_object(key), &found) < 0) return false;
    out = PyRef::steal(found);
    return true;
}

// ---------------------------------------------------------------------------

namespace {
// A small non-negative exact int, as the general conversion would read it.
inline bool plain_uint(PyObject* obj, std::uint64_t limit, std::uint64_t& out) {
    std::int64_t v;
    // With the limit 0xFFFFFFFF, 4294967295 passes and 4294967296 does not. With UINT64_MAX the
    // limit excludes nothing, but `v` is signed, so offsets from 2^63 up are left to the careful
    // reader.
    if (!small_int(obj, v) || v < 0 || static_cast<std::uint64_t>(v) > limit) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
}

// Compact ASCII data is already valid UTF-8, so the view can point straight into the str. It lasts
// only as long as that str does.
inline bool plain_ascii(PyObject* obj, TextView& out) {
    if (!PyUnicode_CheckExact(obj) || !PyUnicode_IS_COMPACT_ASCII(obj)) return false;
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
    return true;
}
}  // namespace

// A cached item is stamped with the current epoch, which pack_parameters later compares to decide
// whether it may reuse it. The item may have been cached by a read that did not need a value, so
// that is checked again here.
bool read_plain_item(PyObject* item, bool with_value, const CallState& state, PlainItem& out) {
    if (PyDict_CheckExact(item) && item_cache::find(item, out)) {
        out.epoch = state.epoch();
        return !with_value || out.value != nullptr;
    }
    return read_plain_dict(item, with_value, state, out);
}

// Collects borrowed pointers in a single pass, without hashing or calling Python code. After a
// false, `out` may be partly filled and must not be used; pack_parameters then clears its `item`.
bool read_plain_dict(PyObject* item, bool with_value, const CallState& state, PlainItem& out) {
    const bool exact = PyDict_CheckExact(item);
    PyObject* entries[key_count] = {};
    PyObject* const* keys = key_objects();
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    int expected = 0;  // items usually list the keys in their reading order
    while (PyDict_Next(item, &pos, &key, &value)) {
        // A key of another type could equal a recipe key through its own __eq__, which only a real
        // lookup would notice.
        if (!PyUnicode_CheckExact(key)) return false;
        // Without offset_bits, the key after reverse_bits is expected at index 5; "value" misses
        // there, key_index returns 6, and the walk goes on from 7.
        int i = expected < key_count && key == keys[expected] ? expected : key_index(key, keys);
        if (i < 0) continue;
        entries[i] = value;
        expected = i + 1;
    }
    PyObject* name = entries[static_cast<int>(Key::name)];
    PyObject* bits = entries[static_cast<int>(Key::bits)];
    PyObject* reverse = entries[static_cast<int>(Key::reverse_bits)];
    PyObject* offset = entries[static_cast<int>(Key::offset_bits)];
    std::uint64_t n;
    // A missing reverse_bits is a null pointer, so it fails the same test as a value that is not a
    // real bool.
    if (name == nullptr || !PyUnicode_CheckExact(name) || bits == nullptr || !plain_uint(bits, 0xFFFFFFFF, n) ||
        (reverse != Py_True && reverse != Py_False))
        return false;
    out.encoding = entries[static_cast<int>(Key::encoding)];
    out.byte_order = entries[static_cast<int>(Key::byte_order)];
    if (out.encoding == nullptr || !plain_ascii(out.encoding, out.encoding_text) || out.byte_order == nullptr ||
        !plain_ascii(out.byte_order, out.byte_order_text))
        return false;
    // Unlike the encoding and byte order, the name may be non-ASCII; its UTF-8 form is kept by the
    // str itself, so the view stays valid while the str lives.
    if (PyUnicode_IS_COMPACT_ASCII(name)) {
        out.name_text = std::string_view(static_cast<const char*>(PyUnicode_DATA(name)),
                                         static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
    } else {
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(name, &size);
        if (data == nullptr) {
            PyErr_Clear();  // the careful reader raises it in its turn
            return false;
        }
        out.name_text = std::string_view(data, static_cast<std::size_t>(size));
    }
    // Keeps an explicit offset of 0 apart from no offset, which places the field after the
    // previous one.
    out.has_offset = offset != nullptr;
    out.offset = 0;
    if (offset != nullptr && !plain_uint(offset, UINT64_MAX, out.offset)) return false;
    out.value = entries[static_cast<int>(Key::value)];
    if (with_value && out.value == nullptr) return false;
    out.item = item;
    out.name = name;
    out.bits = static_cast<std::uint32_t>(n);
    out.reverse = reverse == Py_True;
    out.epoch = state.epoch();
    // Must come before the item is remembered, so that matches left in `out` by another item are
    // not cached with this one.
    out.encoding_match[0].state = out.encoding_match[1].state = Match<Encoding>::unknown;
    out.order_match.state = Match<ByteOrder>::unknown;
    if (exact) item_cache::remember(out);
    return true;
}

// Results are kept in `p`, separately for each value of `builder`, so a repeated call looks
// nothing up. Unknown names and failed lookups both give false with no exception set, and
// `encoding` and `order` mean something only after true.
bool match_plain_slow(PlainItem& p, CallState& state, bool builder, Encoding& encoding, ByteOrder& order) {
    auto& e = p.encoding_match[builder];
    if (e.state == e.unknown) {
        std::optional<Encoding> found;
        if (!state.match_encoding(p.encoding, p.encoding_text, builder, found)) {
            PyErr_Clear();  // the careful reader raises it in its turn
            return false;
        }
        e.state = found ? e.found : e.absent;
        if (found) e.value = *found;
    }
    auto& o = p.order_match;
    if (o.state == o.unknown) {
        std::optional<ByteOrder> found;
        if (!state.match_byte_order(p.byte_order, p.byte_order_text, found)) {
            PyErr_Clear();
            return false;
        }
        o.state = found ? o.found : o.absent;
        if (found) o.value = *found;
    }
    encoding = e.value;
    order = o.value;
    return e.state == e.found && o.state == o.found;
}

// Evaluation stops at the first failure, so this order decides which of several bad keys is
// reported. The value is left to read_value, which needs the name for its message.
bool read_item_keys(const ItemFields& item, CallState& state, ItemKeys& k) {
    return read_text(item, Key::name, state, k.name, k.name_obj) &&
           read_text(item, Key::encoding, state, k.encoding, k.encoding_obj) && read_bits(item, state, k.bits) &&
           read_text(item, Key::byte_order, state, k.byte_order, k.byte_order_obj) &&
           read_reverse_bits(item, state, k.reverse) && read_offset_bits(item, state, k.offset);
}

// `out` views the text of `object`, so the caller has to keep both together.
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

// Only an absent key means no offset; a present None goes through to_u64 like any other object.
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

// Does not use require, because this message also names the item. The object is handed back
// unconverted, since its conversion depends on the encoding.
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

// Needs an exception to be set, and replaces it with a ValueError whose text starts with the old
// type: an unknown encoding "xyz" ends as "ValueError: Unsupported encoding type: xyz". If str()
// of the old exception raises, that second error is dropped and a fixed text stands in. Returns
// nullptr in every case.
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

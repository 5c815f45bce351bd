/*
 * Reads a recipe item straight from its dict into a PlainItem, or returns false so that the caller
 * turns to the careful reader. A read tries the memo first for an exact dict, then makes one pass
 * that collects borrowed values by key index and checks them. Vocabulary matching is a separate,
 * later step whose results are kept in the PlainItem. No Python exception is left set by the
 * failures handled here.
 */
#include "recipe/plain_item.hpp"

#include "py/conversions.hpp"
#include "recipe/careful_reader.hpp"
#include "recipe/item_memo.hpp"

namespace bitframe::py {

namespace {
// A small non-negative exact int, as the general conversion would read it.
inline bool plain_uint(PyObject* obj, std::uint64_t limit, std::uint64_t& out) {
    std::int64_t v;
    // Both signs of the range are checked before the cast, so -1 is refused instead of becoming
    // 2^64 - 1.
    if (!small_int(obj, v) || v < 0 || static_cast<std::uint64_t>(v) > limit) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
}

inline bool plain_ascii(PyObject* obj, TextView& out) {
    if (!PyUnicode_CheckExact(obj) || !PyUnicode_IS_COMPACT_ASCII(obj)) return false;
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
    return true;
}
}  // namespace

bool read_plain_item(PyObject* item, bool with_value, const CallState& state, PlainItem& out) {
    if (PyDict_CheckExact(item) && item_memo::find(item, out)) {
        // The entry may date from an earlier epoch, so it is stamped with the current one.
        out.epoch = state.epoch();
        // An item remembered by a read that did not need a value may have none.
        return !with_value || out.value != nullptr;
    }
    return read_plain_dict(item, with_value, state, out);
}

bool read_plain_dict(PyObject* item, bool with_value, const CallState& state, PlainItem& out) {
    const bool exact = PyDict_CheckExact(item);
    PyObject* entries[key_count] = {};
    PyObject* const* keys = key_objects();
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    int expected = 0;  // items usually list the keys in their reading order
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        // A pointer comparison spares the lookup when keys come in order: after index 2, the next
        // key is compared with keys[3] first. The bound matters after the last key, when expected
        // equals key_count.
        int i = expected < key_count && key == keys[expected] ? expected : key_index(key);
        if (i < 0) continue;
        entries[i] = value;
        expected = i + 1;
    }
    PyObject* name = entries[static_cast<int>(Key::name)];
    PyObject* bits = entries[static_cast<int>(Key::bits)];
    PyObject* reverse = entries[static_cast<int>(Key::reverse_bits)];
    PyObject* offset = entries[static_cast<int>(Key::offset_bits)];
    std::uint64_t n;
    // A missing reverse_bits is nullptr, neither True nor False, so it is refused without a null
    // test of its own. The limit on bits makes the later cast to 32 bits lossless.
    if (name == nullptr || !PyUnicode_CheckExact(name) || bits == nullptr || !plain_uint(bits, 0xFFFFFFFF, n) ||
        (reverse != Py_True && reverse != Py_False))
        return false;
    // From here on out is written before all checks have passed, so after false its contents must
    // not be used.
    out.encoding = entries[static_cast<int>(Key::encoding)];
    out.byte_order = entries[static_cast<int>(Key::byte_order)];
    if (out.encoding == nullptr || !plain_ascii(out.encoding, out.encoding_text) || out.byte_order == nullptr ||
        !plain_ascii(out.byte_order, out.byte_order_text))
        return false;
    if (PyUnicode_IS_COMPACT_ASCII(name)) {
        out.name_text = std::string_view(static_cast<const char*>(PyUnicode_DATA(name)),
                                         static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
    } else {
        Py_ssize_t size;
        // The str caches this UTF-8 form, so the view lives as long as name does. A lone surrogate
        // makes it fail.
        const char* data = PyUnicode_AsUTF8AndSize(name, &size);
        if (data == nullptr) {
            PyErr_Clear();  // the careful reader raises it in its turn
            return false;
        }
        out.name_text = std::string_view(data, static_cast<std::size_t>(size));
    }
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
    // A PlainItem starts uninitialised, so these states must be set before match_plain reads them.
    out.encoding_match[0].state = out.encoding_match[1].state = Match<Encoding>::unknown;
    out.order_match.state = Match<ByteOrder>::unknown;
    if (exact) item_memo::remember(out);
    return true;
}

bool match_plain_slow(PlainItem& p, CallState& state, bool builder, Encoding& encoding, ByteOrder& order) {
    auto& e = p.encoding_match[builder];
    if (e.state == e.unknown) {
        std::optional<Encoding> found;
        if (!state.match_encoding(p.encoding, p.encoding_text, builder, found)) {
            PyErr_Clear();  // the careful reader raises it in its turn
            return false;
        }
        // Absence is recorded too, so a repeated call does no second lookup, while a failed lookup
        // leaves the state unknown.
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
    // Both outputs are meaningful only when the result is true.
    encoding = e.value;
    order = o.value;
    return e.state == e.found && o.state == o.found;
}

}  // namespace bitframe::py

// CompiledLayout: a recipe read once, its fields placed once, packed and
// unpacked many times. bitframe_capture.Layout is a thin Python subclass.
//
// Making one reads the recipe by the careful reader into a snapshot (plain
// dicts: recipe_snapshot.cpp), then places every item of the snapshot in
// both vocabularies: a PlacedField for the parser, one for the builder, the
// name as an interned str and the item's own value. These never change.
//
//   unpack(packet, offset_bits=0)   the parser's read_placed_field for each
//                                   field, into a dict sized for them
//   pack(values=None)               the builder's write_placed_field for each
//                                   field, into a bytes object sized once
//
// Both equal the functions they stand for, errors included, by one rule:
// whatever the native walk does not take on (a packet that is not bytes, an
// offset that is not a small int, a packet too short for a field, a mapping
// that is not a dict of str keys, a name no item has, a value refused by its
// encoder, an encoding or byte order a vocabulary does not know) goes to the
// Python subclass's careful methods, `_unpack_careful` and `_pack_careful`,
// which call unpack_parameters / pack_parameters on the snapshot and so raise
// exactly what those raise. The native walk never raises an error of its own
// other than a bad call.
//
// Python code may run in pack (a value's __index__ or __float__, converted by
// its encoder). Before that, every value to be packed has been picked and is
// held by a strong reference, and the layout itself is held; the placed
// fields are never changed after the layout is made, so nothing read after
// such a point can have been changed by it. unpack runs no Python code.
#include "capture/layout_object.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bits.hpp"
#include "common/vocabulary.hpp"
#include "py/conversions.hpp"
#include "recipe/careful_reader.hpp"
#include "recipe/engine.hpp"
#include "recipe/placed_field.hpp"
#include "py/pyref.hpp"
#include "recipe/recipe.hpp"

namespace bitframe::capture {
namespace {

using py::Key;
using py::PlacedField;
using py::PyRef;

// One item of the layout.
struct Field {
    PlacedField read;    // as the parser places it (when the layout unpacks natively)
    PlacedField write;   // as the builder places it (when the layout packs natively)
    py::FieldReader reader;  // read_placed_field's routine for `read`, chosen once
    py::FieldWriter writer;  // write_placed_field's routine for `write`, chosen once
    PyObject* name;      // strong: an interned exact str
    PyObject* value;     // strong, or nullptr: the item's own value
    std::uint32_t slot;  // which of the layout's distinct names it has
};

// Distinct names, found by hash: an open-addressing table of slot numbers.
class NameTable {
public:
    void build(const std::vector<PyObject*>& names) {
        std::size_t size = 8;
        while (size < 2 * names.size()) size *= 2;
        entries_.assign(size, Entry{});
        names_ = names;
        for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
            const Py_hash_t h = PyObject_Hash(names[slot]);  // an exact str: cached, runs no code
            std::size_t i = static_cast<std::size_t>(h) & (size - 1);
            while (entries_[i].used) i = (i + 1) & (size - 1);
            entries_[i] = {h, slot, true};
        }
    }
    // The slot of an exact str, or -1. Runs no Python code.
    std::int64_t find(PyObject* key) const noexcept {
        Py_hash_t h = reinterpret_cast<PyASCIIObject*>(key)->hash;  // an exact str's hash, once computed
        if (h == -1) h = PyObject_Hash(key);
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask; entries_[i].used; i = (i + 1) & mask) {
            if (entries_[i].hash == h && same_text(names_[entries_[i].slot], key)) return entries_[i].slot;
        }
        return -1;
    }

private:
    static bool same_text(PyObject* a, PyObject* b) noexcept {
        if (a == b) return true;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    struct Entry {
        Py_hash_t hash = 0;
        std::uint32_t slot = 0;
        bool used = false;
    };
    std::vector<Entry> entries_;

public:
    std::vector<PyObject*> names_;  // by slot, borrowed from the fields
};

// What making the layout fixed.
struct Compiled {
    std::vector<Field> fields;
    NameTable names;
    std::uint32_t slots = 0;
    bool unpacks = false;  // every item in the parser's vocabulary
    bool packs = false;    // every item in the builder's, and the packet can be made
    bool all_valued = false;  // every item has a value of its own
    // The packet a read at offset o needs holds (o + unpack_end) / 8 bytes:
    // the largest of start + bits, plus 7 for a field with bits.
    u128 unpack_end = 0;
    std::size_t packet_size = 0;
    // The dict unpack gives, each name mapped to None, in the order the
    // names first come: unpack copies it and sets the values, which keeps
    // that order and costs no new slot per field.
    PyObject* shape = nullptr;

    ~Compiled() {
        for (Field& f : fields) {
            Py_XDECREF(f.name);
            Py_XDECREF(f.value);
        }
        Py_XDECREF(shape);
    }
};

struct LayoutObject {
    PyObject_HEAD
    PyObject* items;  // the snapshot: a list of plain dicts
    Compiled* compiled;
};

LayoutObject* as_layout(PyObject* self) { return reinterpret_cast<LayoutObject*>(self); }

// --- making -----------------------------------------------------------------

PyObject* snapshot_key(PyObject* item, Key key) {
    return PyDict_GetItemWithError(item, py::key_objects()[static_cast<int>(key)]);
}

bool text_of(PyObject* str, std::string_view& out) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// Places one snapshot item (exact strs, ints and bools, an explicit
// offset_bits) in both vocabularies. `reads` and `writes` are cleared when a
// vocabulary does not know its encoding or byte order. False with an
// exception set only for a failure of the interpreter (no memory).
bool place_item(PyObject* item, py::CallState& state, Field& f, bool& reads, bool& writes) {
    PyObject* name = snapshot_key(item, Key::name);
    PyObject* encoding = snapshot_key(item, Key::encoding);
    PyObject* bits = snapshot_key(item, Key::bits);
    PyObject* order = snapshot_key(item, Key::byte_order);
    PyObject* reverse = snapshot_key(item, Key::reverse_bits);
    PyObject* offset = snapshot_key(item, Key::offset_bits);
    PyObject* value = snapshot_key(item, Key::value);
    if (PyErr_Occurred()) return false;
    if (name == nullptr || encoding == nullptr || bits == nullptr || order == nullptr || reverse == nullptr ||
        offset == nullptr || !PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(encoding) ||
        !PyUnicode_CheckExact(order) || !PyLong_CheckExact(bits) || !PyLong_CheckExact(offset)) {
        PyErr_SetString(PyExc_SystemError, "a snapshot item is not plain");
        return false;
    }
    const unsigned long width = PyLong_AsUnsignedLong(bits);
    const unsigned long long start = PyLong_AsUnsignedLongLong(offset);
    if (PyErr_Occurred()) return false;
    std::string_view encoding_text, order_text;
    if (!text_of(encoding, encoding_text) || !text_of(order, order_text)) return false;
    std::optional<Encoding> parser, builder;
    std::optional<ByteOrder> byte_order;
    if (!state.match_encoding(encoding, encoding_text, false, parser) ||
        !state.match_encoding(encoding, encoding_text, true, builder) ||
        !state.match_byte_order(order, order_text, byte_order))
        return false;
    reads = reads && parser && byte_order;
    writes = writes && builder && byte_order;
    const ByteOrder o = byte_order.value_or(ByteOrder::big);
    const bool mirrored = reverse == Py_True;
    f.read = {start, static_cast<std::uint32_t>(width), parser.value_or(Encoding::unsigned_binary), o, mirrored};
    f.write = {start, static_cast<std::uint32_t>(width), builder.value_or(Encoding::unsigned_binary), o, mirrored};
    f.reader = py::field_reader(f.read);
    f.writer = py::field_writer(f.write);
    f.name = Py_NewRef(name);
    PyUnicode_InternInPlace(&f.name);
    f.value = Py_XNewRef(value);
    return true;
}

bool compile(PyObject* items, Compiled& c) {
    const Py_ssize_t n = PyList_GET_SIZE(items);
    c.fields.reserve(static_cast<std::size_t>(n));
    py::CallState state;
    bool reads = true, writes = true;
    std::uint64_t extent = 0;
    bool fits = true;
    std::vector<PyObject*> distinct;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Field f{};
        const bool placed = place_item(PyList_GET_ITEM(items, i), state, f, reads, writes);
        c.fields.push_back(f);  // owns what was taken, placed or not
        if (!placed) return false;
        Field& at = c.fields.back();
        const auto same = std::find(distinct.begin(), distinct.end(), at.name);  // interned: equal is identical
        at.slot = static_cast<std::uint32_t>(same - distinct.begin());
        if (same == distinct.end()) distinct.push_back(at.name);
        const std::uint64_t start = at.write.start, bits = at.write.bits;
        c.unpack_end = std::max(c.unpack_end, u128{start} + bits + (bits != 0 ? 7 : 0));
        std::uint64_t end;
        if (__builtin_add_overflow(start, bits, &end)) fits = false;
        extent = std::max(extent, end);
    }
    const std::uint64_t size = extent / 8 + (extent % 8 != 0);
    fits = fits && size <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64;
    c.names.build(distinct);
    c.shape = PyDict_New();
    if (c.shape == nullptr) return false;
    for (PyObject* name : distinct) {
        if (PyDict_SetItem(c.shape, name, Py_None) < 0) return false;
    }
    c.slots = static_cast<std::uint32_t>(distinct.size());
    c.unpacks = reads;
    c.packs = writes && fits;
    c.packet_size = fits ? static_cast<std::size_t>(size) : 0;
    c.all_valued = std::all_of(c.fields.begin(), c.fields.end(), [](const Field& f) { return f.value != nullptr; });
    return true;
}

// CompiledLayout(recipe): the recipe read once; raises what the engines raise
// for an item whose keys cannot be read.
PyObject* layout_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* recipe;
    if ((kwds != nullptr && PyDict_GET_SIZE(kwds) != 0) || !PyArg_ParseTuple(args, "O:CompiledLayout", &recipe)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "CompiledLayout() takes no keyword arguments");
        return nullptr;
    }
    PyRef snapshot;
    {
        py::RecipeItems items;
        if (!py::to_recipe(recipe, items)) return nullptr;
        snapshot = PyRef::steal(py::recipe_snapshot(items));
    }
    if (!snapshot) return nullptr;
    auto compiled = std::make_unique<Compiled>();
    if (!compile(snapshot.get(), *compiled)) return nullptr;
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    as_layout(self.get())->items = snapshot.release();
    as_layout(self.get())->compiled = compiled.release();
    return self.release();
}

int layout_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    LayoutObject* l = as_layout(self);
    Py_VISIT(l->items);
    if (l->compiled != nullptr) {
        for (const Field& f : l->compiled->fields) Py_VISIT(f.value);
    }
    return 0;
}

// Only for a layout that is garbage (no call can be in progress on it): its
// values may be part of the cycle.
int layout_clear(PyObject* self) {
    LayoutObject* l = as_layout(self);
    Py_CLEAR(l->items);
    if (l->compiled != nullptr) {
        l->compiled->packs = false;
        for (Field& f : l->compiled->fields) Py_CLEAR(f.value);
    }
    return 0;
}

void layout_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    layout_clear(self);
    delete as_layout(self)->compiled;
    as_layout(self)->compiled = nullptr;
    type->tp_free(self);
    Py_DECREF(type);  // a heap type, held by each of its instances
}

// --- calls ------------------------------------------------------------------

PyObject* unpack_careful_name = nullptr;
PyObject* pack_careful_name = nullptr;

// Binds a method's arguments to its parameters (all but the first
// optional, none keyword-only), as a method written in Python would, with
// its messages: out[i] is nullptr for a parameter left out.
template <int N>
bool bind(const char* method, const char* const (&params)[N], int required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) {
    for (auto& o : out) o = nullptr;
    if (nargs > N) {
        PyErr_Format(PyExc_TypeError, "Layout.%s() takes from %d to %d positional arguments but %zd were given",
                     method, required + 1, N + 1, nargs + 1);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int at = -1;
        for (int i = 0; i < N && at < 0; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) at = i;
        }
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "Layout.%s() got an unexpected keyword argument '%U'", method, key);
            return false;
        }
        if (out[at] != nullptr) {
            PyErr_Format(PyExc_TypeError, "Layout.%s() got multiple values for argument '%s'", method, params[at]);
            return false;
        }
        out[at] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "Layout.%s() missing 1 required positional argument: '%s'", method,
                         params[i]);
            return false;
        }
    }
    return true;
}

// The call passed on as it came to the subclass's careful method.
PyObject* careful(PyObject* self, PyObject* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Py_ssize_t most = 3;
    const Py_ssize_t total = nargs + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
    if (total > most) return PyErr_Format(PyExc_SystemError, "too many arguments passed on");
    PyObject* stack[most + 1] = {self};
    std::copy(args, args + total, stack + 1);
    return PyObject_VectorcallMethod(method, stack, static_cast<std::size_t>(nargs + 1), kwnames);
}

// The fields read from a packet that holds them all; nullptr with the
// failure raised when a codec refuses a field.
PyObject* unpack_fields(const Compiled& c, ByteView packet, std::uint64_t base) {
    PyRef result = PyRef::steal(PyDict_Copy(c.shape));
    if (!result) return nullptr;
    for (const Field& f : c.fields) {
        PlacedField at = f.read;
        at.start += base;
        PyObject* value = f.reader(packet, at);
        if (value == nullptr) return nullptr;
        const int stored = PyDict_SetItem(result.get(), f.name, value);
        Py_DECREF(value);
        if (stored < 0) return nullptr;
    }
    return result.release();
}

PyObject* layout_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"packet", "offset_bits"};
    PyObject* bound[2];
    if (!bind("unpack", params, 1, args, nargs, kwnames, bound)) return nullptr;
    const Compiled* c = as_layout(self)->compiled;
    PyObject* packet = bound[0];
    std::int64_t base = 0;
    if (c != nullptr && c->unpacks && PyBytes_Check(packet) &&
        (bound[1] == nullptr || (py::small_int(bound[1], base) && base >= 0))) {
        const ByteView view(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(packet)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(packet)));
        if ((u128(static_cast<std::uint64_t>(base)) + c->unpack_end) / 8 <= view.size()) {
            PyObject* result = unpack_fields(*c, view, static_cast<std::uint64_t>(base));
            if (result != nullptr) return result;
            PyErr_Clear();
        }
    }
    return careful(self, unpack_careful_name, args, nargs, kwnames);
}

// Whether converting `value` runs no Python code: the exact types of
// CallState::before_conversion.
bool converts_without_code(PyObject* value) noexcept {
    return PyLong_CheckExact(value) || PyBool_Check(value) || PyUnicode_CheckExact(value) ||
           PyFloat_CheckExact(value) || PyBytes_CheckExact(value) || PyByteArray_CheckExact(value);
}

// The value picked for each distinct name: on the stack for most layouts.
// Picked while no Python code runs, borrowed from the mapping while the
// values converted run none either, and held by strong references from the
// first one whose conversion may run code.
class Picked {
public:
    explicit Picked(std::uint32_t n) : n_(n), heap_(n > inline_count ? n : 0, nullptr) {
        data_ = n > inline_count ? heap_.data() : inline_;
        std::fill(data_, data_ + std::min(n, inline_count), nullptr);
    }
    ~Picked() {
        if (held_) {
            for (std::uint32_t i = 0; i < n_; ++i) Py_XDECREF(data_[i]);
        }
    }
    Picked(const Picked&) = delete;
    Picked& operator=(const Picked&) = delete;
    void pick(std::uint32_t i, PyObject* value) noexcept { data_[i] = value; }
    // Before converting `value`, with no Python code run since the values
    // were picked: when converting it may run code, every picked value is
    // held from then on.
    void hold_for(PyObject* value) noexcept {
        if (held_ || converts_without_code(value)) return;
        for (std::uint32_t i = 0; i < n_; ++i) Py_XINCREF(data_[i]);
        held_ = true;
    }
    PyObject* operator[](std::uint32_t i) const noexcept { return data_[i]; }

private:
    static constexpr std::uint32_t inline_count = 64;
    std::uint32_t n_;
    bool held_ = false;
    PyObject* inline_[inline_count];
    std::vector<PyObject*> heap_;
    PyObject** data_;
};

// The values given for the layout's names, when `values` is a dict of exact
// str keys that all name items: one pass, which runs no Python code. False
// when the careful path must tell what is wrong with it.
bool pick_values(const Compiled& c, PyObject* values, Picked& picked) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (std::uint32_t i = 0; PyDict_Next(values, &pos, &key, &value); ++i) {
        // Mappings are mostly written in the layout's order, with its own strs.
        std::int64_t slot = i < c.slots && c.names.names_[i] == key ? std::int64_t{i} : -1;
        if (slot < 0) {
            if (!PyUnicode_CheckExact(key)) return false;
            slot = c.names.find(key);
            if (slot < 0) return false;  // a name no item has
        }
        picked.pick(static_cast<std::uint32_t>(slot), value);
    }
    return true;
}

// The packet, or nullptr when the careful path must take over. Then
// `converted` says whether any value was converted (Python code may have
// run), and the careful path must be given the values picked here rather
// than the mapping, which may have changed since.
PyObject* pack_fields(const Compiled& c, Picked& picked, bool& converted) {
    converted = false;
    if (!c.all_valued) {
        for (const Field& f : c.fields) {
            if (picked[f.slot] == nullptr && f.value == nullptr) return nullptr;  // no value: the careful path says so
        }
    }
    PyRef packet = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(c.packet_size)));
    if (!packet) {
        PyErr_Clear();  // the careful path reports a packet too large as the function does
        return nullptr;
    }
    auto* data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(packet.get()));
    std::memset(data, 0, c.packet_size);
    const MutableBytes bytes(data, c.packet_size);
    for (const Field& f : c.fields) {
        PyObject* value = picked[f.slot] != nullptr ? picked[f.slot] : f.value;
        picked.hold_for(value);
        converted = true;
        if (!f.writer(bytes, f.write, value)) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return packet.release();
}

// The values picked, as a new dict for the careful path; nullptr with an
// exception set on failure.
PyObject* picked_dict(const Compiled& c, const Picked& picked) {
    PyRef given = PyRef::steal(PyDict_New());
    if (!given) return nullptr;
    for (std::uint32_t s = 0; s < c.slots; ++s) {
        if (picked[s] != nullptr && PyDict_SetItem(given.get(), c.names.names_[s], picked[s]) < 0) return nullptr;
    }
    return given.release();
}

PyObject* layout_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"values"};
    PyObject* bound[1];
    if (!bind("pack", params, 0, args, nargs, kwnames, bound)) return nullptr;
    PyObject* values = bound[0] == Py_None ? nullptr : bound[0];
    const PyRef hold = PyRef::borrow(self);  // its own values are packed after code may have run
    const Compiled* c = as_layout(self)->compiled;
    if (c == nullptr || !c->packs || (values != nullptr && !PyDict_CheckExact(values)))
        return careful(self, pack_careful_name, args, nargs, kwnames);
    // Every value to pack is held while any may run code when converted: it
    // could change `values` or drop what it held.
    Picked picked(c->slots);
    if (values != nullptr && !pick_values(*c, values, picked))
        return careful(self, pack_careful_name, args, nargs, kwnames);
    bool converted;
    if (PyObject* packet = pack_fields(*c, picked, converted)) return packet;
    if (!converted || values == nullptr) return careful(self, pack_careful_name, args, nargs, kwnames);
    // The values as picked, converted again by the careful path to raise
    // what the function raises for them.
    PyRef given = PyRef::steal(picked_dict(*c, picked));
    if (!given) return nullptr;
    PyObject* call[] = {self, given.get()};
    return PyObject_VectorcallMethod(pack_careful_name, call, 2, nullptr);
}

PyMethodDef layout_methods[] = {
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layout_unpack)),
     METH_FASTCALL | METH_KEYWORDS,
     "unpack($self, packet, offset_bits=0)\n--\n\n"
     "The fields of one packet: unpack_parameters(packet, offset_bits, recipe)."},
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layout_pack)), METH_FASTCALL | METH_KEYWORDS,
     "pack($self, values=None)\n--\n\n"
     "One packet: pack_parameters(recipe), each item named in `values` packing that value instead of its own."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef layout_members[] = {
    {"_items", Py_T_OBJECT_EX, offsetof(LayoutObject, items), Py_READONLY, "the recipe as read: plain dicts"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot layout_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A recipe read once and its fields placed: the native half of bitframe_capture.Layout.")},
    {Py_tp_new, reinterpret_cast<void*>(layout_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(layout_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(layout_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(layout_clear)},
    {Py_tp_methods, layout_methods},
    {Py_tp_members, layout_members},
    {0, nullptr},
};

PyType_Spec layout_spec = {
    "bitframe_capture._columns.CompiledLayout", sizeof(LayoutObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, layout_slots,
};

}  // namespace

bool add_layout_type(PyObject* module) {
    unpack_careful_name = PyUnicode_InternFromString("_unpack_careful");
    pack_careful_name = PyUnicode_InternFromString("_pack_careful");
    if (unpack_careful_name == nullptr || pack_careful_name == nullptr) return false;
    PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &layout_spec, nullptr));
    return type && PyModule_AddObjectRef(module, "CompiledLayout", type.get()) == 0;
}

}  // namespace bitframe::capture

/*
 * Converts Python objects to native integers, floats, bools, text and bytes, gathers recipe items,
 * and turns native encoding errors into Python exceptions. A converter writes its output and
 * returns true, or returns false with an exception set. Several interpreter calls signal failure
 * with a value that is also legal, so PyErr_Occurred settles it, which requires that no exception
 * is pending on entry. Text and byte views borrow the source object's storage, while recipe items
 * are held by strong references until their owner is destroyed.
 */
#include "py/conversions.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "encoder/ieee754.hpp"  // narrow_to_f32

namespace bitframe::py {

namespace {

PyObject* type_error_expected(PyObject* obj, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(obj)->tp_name, expected);
    return nullptr;
}

}  // namespace

PyObject* raise_encoding_error(const EncodingError& error) {
    PyObject* type = PyExc_ValueError;
    switch (error.type()) {
        case ErrorType::value_error: type = PyExc_ValueError; break;
        case ErrorType::key_error: type = PyExc_KeyError; break;
        case ErrorType::not_implemented_error: type = PyExc_NotImplementedError; break;
        case ErrorType::type_error: type = PyExc_TypeError; break;
        case ErrorType::overflow_error: type = PyExc_OverflowError; break;
        case ErrorType::memory_error: type = PyExc_MemoryError; break;
        case ErrorType::runtime_error: type = PyExc_RuntimeError; break;
    }
    const std::string_view m = error.message();
    // With "replace", malformed UTF-8 in a message becomes U+FFFD instead of raising a
    // UnicodeDecodeError that would hide the real error.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace"));
    if (!text) return nullptr;
    // A one-element tuple, so that the message is the single argument even for KeyError.
    PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
    if (!args) return nullptr;
    PyErr_SetObject(type, args.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Integer kinds

bool to_i64_general(PyObject* obj, std::int64_t& out) {
    static_assert(sizeof(long) == 8, "the signed 64-bit kind is the interpreter's C long");
    const long v = PyLong_AsLong(obj);
    // -1 is both a legal value and the error signal, so only a pending exception makes it a
    // failure.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_u64_general(PyObject* obj, std::uint64_t& out) {
    // PyLong_AsUnsignedLongLong takes only int objects, so anything else goes through __index__
    // first; an int subclass is read directly.
    if (PyLong_Check(obj)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        out = v;
        return true;
    }
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_u32_general(PyObject* obj, std::uint32_t& out) {
    std::int64_t v;
    if (!to_i64_general(obj, v)) return false;
    // Going through the signed 64-bit kind keeps negatives visible for this check: 4294967295
    // passes, while -1 and 4294967296 are refused. An int beyond 64 bits has already failed with
    // the interpreter's own OverflowError.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_u128(PyObject* obj, u128& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    unsigned char buf[16];
    // The result is the number of bytes the value needs, not the number written: 2**128 - 1 gives
    // 16 and fits, 2**128 gives 17 and is refused below. Without the unsigned flag, a value with
    // its top bit set would ask for an extra sign byte. A negative int returns below zero with an
    // exception set.
    const Py_ssize_t needed =
        PyLong_AsNativeBytes(index.get(), buf, sizeof buf,
                             Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                 Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) return false;
    if (needed > static_cast<Py_ssize_t>(sizeof buf)) {
        PyErr_SetString(PyExc_OverflowError, "Python int larger than 128 bits");
        return false;
    }
    u128 v = 0;
    // The buffer is little-endian, so the loop starts at the most significant byte: for 34 12
    // followed by zeros, v becomes 0x12 and then 0x1234.
    for (int i = 15; i >= 0; --i) v = (v << 8) | buf[i];
    out = v;
    return true;
}

// ---------------------------------------------------------------------------
// Float kinds

bool to_f64(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_f32(PyObject* obj, float& out) {
    double d;
    if (!to_f64(obj, d)) return false;
    out = narrow_to_f32(d);
    return true;
}

// ---------------------------------------------------------------------------
// bool: True and False, or a NumPy boolean scalar through its truth value.

namespace {
// The return value says only whether the type's names could be read; the answer itself is in
// is_numpy. Comparing names avoids any need for NumPy's headers.
bool is_numpy_bool_type(PyTypeObject* type, bool& is_numpy) {
    PyRef module = PyRef::steal(PyType_GetModuleName(type));
    if (!module) return false;
    is_numpy = false;
    if (!PyUnicode_Check(module.get()) || !PyUnicode_EqualToUTF8(module.get(), "numpy")) return true;
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (!name) return false;
    // NumPy's boolean scalar is called bool_ or bool, depending on the release.
    is_numpy = PyUnicode_EqualToUTF8(name.get(), "bool_") || PyUnicode_EqualToUTF8(name.get(), "bool");
    return true;
}
}  // namespace

bool to_bool_general(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    bool is_numpy = false;
    if (!is_numpy_bool_type(type, is_numpy)) return false;
    // Truthiness alone is not enough: the int 1 has a type from builtins, so it ends here with a
    // TypeError.
    if (!is_numpy) {
        type_error_expected(obj, "bool");
        return false;
    }
    // The slot is called directly because PyObject_IsTrue would count an object with neither a
    // truth method nor a length as true.
    if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%.200s' does not define a '__bool__' conversion",
                     type->tp_name);
        return false;
    }
    const int truth = type->tp_as_number->nb_bool(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

// ---------------------------------------------------------------------------
// Text and bytes

bool to_text_general(PyObject* obj, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        type_error_expected(obj, "str");
        return false;
    }
    Py_ssize_t size;
    // The UTF-8 form is cached inside the str, so the view needs no freeing but lasts only as long
    // as obj. A lone surrogate has no UTF-8 form and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

bool to_bytes(PyObject* obj, ByteView& out) {
    if (!PyBytes_Check(obj)) {
        type_error_expected(obj, "bytes");
        return false;
    }
    out = ByteView(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj)),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
}

bool check_dict(PyObject* obj) {
    if (PyDict_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be cast as 'dict'", Py_TYPE(obj)->tp_name);
    return false;
}

bool to_byte_sequence(PyObject* obj, ByteSequence& out) {
    if (PyBytes_Check(obj)) {
        out.view_ = ByteView(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        // Resizing a bytearray can move its storage, so this view must be used before Python code
        // gets a chance to run.
        out.view_ = ByteView(reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(obj)),
                             static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
        return true;
    }
    // A str passes PySequence_Check, so it has to be refused before that test.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a byte sequence");
        return false;
    }
    if (!PySequence_Check(obj)) {
        type_error_expected(obj, "Sequence");
        return false;
    }
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    if (!iter) return false;
    out.owned_.clear();
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        std::int64_t v;
        if (!to_i64(item.get(), v)) return false;
        // Each element must fit one byte: 255 is stored, 256 or -1 raises OverflowError and leaves
        // view_ as it was.
        if (v < 0 || v > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out.owned_.push_back(static_cast<char>(v));
    }
    // PyIter_Next returns null both at the end and on an error; only a pending exception tells
    // them apart.
    if (PyErr_Occurred()) return false;
    // Taken after the last push_back, because growth can move the string's storage. The view may
    // point into out itself, so out has to stay in place while it is used.
    out.view_ = ByteView(reinterpret_cast<const unsigned char*>(out.owned_.data()), out.owned_.size());
    return true;
}

// ---------------------------------------------------------------------------
// Recipe sequence

RecipeItems::~RecipeItems() {
    for (Py_ssize_t i = 0; i < size_; ++i) Py_DECREF(items_[i]);
    // items_ points at the inline array until push outgrows it; only a heap array may be freed.
    if (items_ != inline_) PyMem_Free(items_);
}

bool RecipeItems::push(PyObject* borrowed) {
    if (size_ == capacity_) {
        const Py_ssize_t grown = capacity_ * 2;
        auto* bigger = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(grown) * sizeof(PyObject*)));
        if (bigger == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        // The references move with the pointers, so no counts change. The 65th item triggers the
        // first growth, from 64 slots to 128.
        std::memcpy(bigger, items_, static_cast<std::size_t>(size_) * sizeof(PyObject*));
        if (items_ != inline_) PyMem_Free(items_);
        items_ = bigger;
        capacity_ = grown;
    }
    items_[size_++] = Py_NewRef(borrowed);
    return true;
}

// Items are appended to out, and when a later step fails those already pushed stay there until its
// destructor releases them.
bool to_recipe(PyObject* obj, RecipeItems& out) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a sequence of items");
        return false;
    }
    if (!PySequence_Check(obj)) {
        type_error_expected(obj, "Sequence");
        return false;
    }
    // Only exact types qualify: a list or tuple subclass may define its own __iter__, which the
    // general path below respects.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Iterating these runs no Python code: take the elements directly.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!out.push(items[i])) return false;
        return true;
    }
    // The length is only a hint; a failure to give it is ignored.
    if (PyObject_Size(obj) < 0) PyErr_Clear();
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    if (!iter) return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get())))
        if (!out.push(item.get())) return false;
    return !PyErr_Occurred();
}

}  // namespace bitframe::py

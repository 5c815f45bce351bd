// Python objects to and from native values: the converters that the
// function table binds arguments with and that the recipe engines read item
// keys with, the owner of a recipe's items, and the way a native result or an
// encoding error becomes a Python result or exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/bits.hpp"
#include "common/result.hpp"
#include "py/pyref.hpp"

namespace bitframe::py {

// Raises an encoding error as its Python exception. Always returns nullptr.
PyObject* raise_encoding_error(const EncodingError& error);

// ---------------------------------------------------------------------------
// Argument kinds. Each converter returns true on success, or false with a
// Python exception set. Views stay valid while the source object lives and no
// Python code has run.

// The general conversions, defined by the interpreter's functions.
bool to_i64_general(PyObject* obj, std::int64_t& out);
bool to_u64_general(PyObject* obj, std::uint64_t& out);
bool to_u32_general(PyObject* obj, std::uint32_t& out);
bool to_text_general(PyObject* obj, std::string_view& out);
bool to_bool_general(PyObject* obj, bool& out);

// The common cases inline: a small exact int, an exact ASCII str, True and
// False give the same result as the general conversion, without calls.
inline bool small_int(PyObject* obj, std::int64_t& out) {
    if (!PyLong_CheckExact(obj) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) return false;
    out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
    return true;
}
inline bool to_i64(PyObject* obj, std::int64_t& out) { return small_int(obj, out) || to_i64_general(obj, out); }
inline bool to_u64(PyObject* obj, std::uint64_t& out) {
    std::int64_t v;
    if (small_int(obj, v) && v >= 0) {
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    return to_u64_general(obj, out);
}
inline bool to_u32(PyObject* obj, std::uint32_t& out) {
    std::int64_t v;
    if (small_int(obj, v) && v >= 0 && v <= 0xFFFFFFFF) {
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    return to_u32_general(obj, out);
}
inline bool to_text(PyObject* obj, std::string_view& out) {
    if (PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
        return true;
    }
    return to_text_general(obj, out);
}
inline bool to_bool(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    return to_bool_general(obj, out);
}
bool to_u128(PyObject* obj, u128& out);
bool to_f64(PyObject* obj, double& out);
bool to_f32(PyObject* obj, float& out);
bool to_bytes(PyObject* obj, ByteView& out);

// TypeError "'<type>' object cannot be cast as 'dict'" unless obj is a dict.
bool check_dict(PyObject* obj);

// The elements of a recipe, each held by a strong reference for the whole call,
// so that code run by a conversion cannot free an item under the engine.
class RecipeItems {
public:
    RecipeItems() = default;
    RecipeItems(const RecipeItems&) = delete;
    RecipeItems& operator=(const RecipeItems&) = delete;
    ~RecipeItems();

    Py_ssize_t size() const noexcept { return size_; }
    PyObject* operator[](Py_ssize_t i) const noexcept { return items_[i]; }

    // The recipe-sequence argument kind.
    friend bool to_recipe(PyObject* obj, RecipeItems& out);

private:
    bool push(PyObject* borrowed);
    static constexpr Py_ssize_t inline_capacity = 64;
    PyObject* inline_[inline_capacity];
    PyObject** items_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = inline_capacity;
};
bool to_recipe(PyObject* obj, RecipeItems& out);

// A "binary" value: the bytes of a bytes or bytearray object in place, or the
// elements of any other sequence gathered one by one.
class ByteSequence {
public:
    ByteView view() const noexcept { return view_; }
    friend bool to_byte_sequence(PyObject* obj, ByteSequence& out);

private:
    ByteView view_;
    std::string owned_;
};
bool to_byte_sequence(PyObject* obj, ByteSequence& out);

// ---------------------------------------------------------------------------
// Results

struct AsU64 { static PyObject* make(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); } };
struct AsI64 { static PyObject* make(std::int64_t v) { return PyLong_FromLongLong(v); } };
struct AsFloat { static PyObject* make(double v) { return PyFloat_FromDouble(v); } };
struct AsBytes {
    static PyObject* make(const std::string& v) {
        return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }
};
struct AsText {
    static PyObject* make(const std::string& v) {
        return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
    }
};
// The function already made the Python object (or returned nullptr with an exception set).
struct AsObject { static PyObject* make(PyObject* v) { return v; } };

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class Out, class R>
PyObject* to_python(R&& r) {
    if constexpr (is_result<std::remove_cvref_t<R>>::value) {
        if (!r) return raise_encoding_error(r.error());
        return Out::make(*r);
    } else {
        return Out::make(std::forward<R>(r));
    }
}

}  // namespace bitframe::py

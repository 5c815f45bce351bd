// The binding layer: how a Python call reaches a codec and how its result or
// failure comes back.
//
// Every module function is one row of the function table, made by
// `bind_function<Sig, Fn, Out, Kinds...>`: Sig is parsed at compile time from
// the function's text signature ("encode_packed_bcd(value, bits, signed=False)"),
// so the docstring that `inspect.signature` reads and the parameter names used
// for binding cannot disagree. A call then
//   1. binds positional and keyword arguments to the parameters (TypeError
//      naming the function on a bad call),
//   2. converts them in parameter order by their argument kinds; a conversion
//      that fails with exactly TypeError is re-raised as
//      "argument '<name>': <message>", any other failure unchanged,
//   3. calls Fn with the converted values and turns its value, or its
//      encoding error, into the Python result.
// The recipe engines use the same converters for item keys.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/bits.hpp"
#include "common/result.hpp"
#include "module/pyref.hpp"

namespace bitframe::py {

// ---------------------------------------------------------------------------
// Signatures

inline constexpr int max_params = 3;

// A function's name and parameters, read from its text signature. Parameters
// written "name=False" are optional; the only default in the table is False.
struct Signature {
    std::string_view name;
    std::array<std::string_view, max_params> params{};
    int count = 0;
    int required = 0;

    consteval explicit Signature(std::string_view doc) {
        const auto open = doc.find('(');
        const auto close = doc.find(')');
        name = doc.substr(0, open);
        std::string_view list = doc.substr(open + 1, close - open - 1);
        while (!list.empty()) {
            auto comma = list.find(", ");
            std::string_view param = list.substr(0, comma);
            const auto eq = param.find('=');
            if (eq == std::string_view::npos) {
                ++required;
            } else {
                param = param.substr(0, eq);
            }
            params[count++] = param;
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 2);
        }
    }
};

// Step 1 of a call: fills out[0..sig.count) with borrowed references, nullptr
// for an optional parameter left out. False with a TypeError set on a bad call.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

// Replaces a pending exception of exactly type TypeError by
// TypeError("argument '<param>': <message>"); leaves any other one as it is.
void prefix_argument_error(std::string_view param);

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

// Kind tags used in the function table: the native type and its converter.
struct I64 { using type = std::int64_t; static bool convert(PyObject* o, type& v) { return to_i64(o, v); } };
struct U64 { using type = std::uint64_t; static bool convert(PyObject* o, type& v) { return to_u64(o, v); } };
struct U32 { using type = std::uint32_t; static bool convert(PyObject* o, type& v) { return to_u32(o, v); } };
struct U128 { using type = u128; static bool convert(PyObject* o, type& v) { return to_u128(o, v); } };
struct F64 { using type = double; static bool convert(PyObject* o, type& v) { return to_f64(o, v); } };
struct F32 { using type = float; static bool convert(PyObject* o, type& v) { return to_f32(o, v); } };
struct Bool { using type = bool; static bool convert(PyObject* o, type& v) { return to_bool(o, v); } };
struct Text { using type = std::string_view; static bool convert(PyObject* o, type& v) { return to_text(o, v); } };
struct Bytes { using type = ByteView; static bool convert(PyObject* o, type& v) { return to_bytes(o, v); } };
struct Recipe { using type = RecipeItems; static bool convert(PyObject* o, type& v) { return to_recipe(o, v); } };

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

// ---------------------------------------------------------------------------
// The generic call

template <const Signature& Sig, class Kind, std::size_t I>
bool convert_argument(PyObject* const* bound, typename Kind::type& out) {
    PyObject* obj = bound[I] ? bound[I] : Py_False;  // the one default is False
    if (Kind::convert(obj, out)) return true;
    prefix_argument_error(Sig.params[I]);
    return false;
}

template <const Signature& Sig, auto Fn, class Out, class... Kinds, std::size_t... I>
PyObject* call_with(PyObject* const* bound, std::index_sequence<I...>) {
    std::tuple<typename Kinds::type...> values;
    if (!(convert_argument<Sig, Kinds, I>(bound, std::get<I>(values)) && ...)) return nullptr;
    return to_python<Out>(std::apply(Fn, values));
}

template <const Signature& Sig, auto Fn, class Out, class... Kinds>
PyObject* bind_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(sizeof...(Kinds) == static_cast<std::size_t>(Sig.count), "kinds must match the signature");
    PyObject* bound[max_params];
    if (kwnames == nullptr && nargs == Sig.count) {
        for (int i = 0; i < Sig.count; ++i) bound[i] = args[i];
    } else if (!bind_arguments(Sig, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return call_with<Sig, Fn, Out, Kinds...>(bound, std::index_sequence_for<Kinds...>{});
}

}  // namespace bitframe::py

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
// The converters and result kinds are py/conversions.hpp's, which the recipe
// engines read item keys with too.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/conversions.hpp"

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

#include "module/engine.hpp"

#include "module/binding.hpp"
#include "module/internal_fault.hpp"
#include "module/pyref.hpp"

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

PyObject* end_call(Outcome outcome) {
    return outcome == Outcome::raise_as_is ? nullptr : reraise_as_value_error();
}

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
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%U: <exception str() failed>", type_name.get());
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "%U: %U", type_name.get(), text.get());
    return nullptr;
}

}  // namespace bitframe::py

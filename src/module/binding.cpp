/*
 * Matches the arguments of a Python call to the slots of a signature and words the TypeErrors for
 * calls that do not fit. Positional arguments fill the slots first, keywords then fill empty ones,
 * and required slots are checked last, so one message can name every missing parameter. When a
 * bound argument later fails conversion, its pending error is reworded here with the parameter's
 * name.
 */
#include "module/binding.hpp"

#include <string>

namespace bitframe::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'"
std::string name_list(const std::string_view* names, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += (i == n - 1) ? " and " : ", ";
        out.push_back('\'');
        out.append(names[i]);
        out.push_back('\'');
    }
    return out;
}

// The comparison never raises, so -1 means only that no name matched and the caller sets the
// error.
int find_parameter(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.count; ++i) {
        const auto& p = sig.params[i];
        if (PyUnicode_EqualToUTF8AndSize(key, p.data(), static_cast<Py_ssize_t>(p.size()))) return i;
    }
    return -1;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    const std::string fname = std::string(sig.name) + "()";
    if (nargs > sig.count) {
        PyErr_Format(PyExc_TypeError, "%s takes at most %d argument%s (%zd given)", fname.c_str(), sig.count,
                     sig.count == 1 ? "" : "s", nargs);
        return false;
    }
    for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const int i = find_parameter(sig, key);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", fname.c_str(), key);
                return false;
            }
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "argument for %s given by name ('%S') and position (%d)",
                             fname.c_str(), key, i + 1);
                return false;
            }
            // Keyword values follow the positional ones in args: with nargs 1, the first keyword's
            // value is args[1].
            out[i] = args[nargs + k];
        }
    }
    std::string_view missing[max_params];
    int nmissing = 0;
    // Checking a prefix relies on required parameters preceding optional ones: (value, bits,
    // signed=False) has required 2, so slots 0 and 1 are tested.
    for (int i = 0; i < sig.required; ++i)
        if (out[i] == nullptr) missing[nmissing++] = sig.params[i];
    if (nmissing > 0) {
        PyErr_Format(PyExc_TypeError, "%s missing %d required argument%s: %s", fname.c_str(), nmissing,
                     nmissing == 1 ? "" : "s", name_list(missing, nmissing).c_str());
        return false;
    }
    return true;
}

void prefix_argument_error(std::string_view param) {
    // Taking the exception clears the error indicator, so an exception that is not reworded must
    // be set again.
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    if (!exc) return;
    if (!Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(exc.release());
        return;
    }
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    if (!text) return;  // str() failed: that error stands
    const std::string name(param);
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name.c_str(), text.get());
}

}  // namespace bitframe::py

/*
 * Prints a fault to stderr, then raises it through one cached exception class, which the type
 * check also reads.
 */
#include "recipe/internal_fault.hpp"

#include <cstdio>

namespace bitframe::py {

namespace {
PyObject* fault_type = nullptr;  // created on first use, kept for the process
}  // namespace

bool is_internal_fault(PyObject* exception) noexcept {
    // Before the first raise there is no class, so nothing matches.
    return fault_type != nullptr && PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(fault_type));
}

PyObject* raise_internal_fault(const char* message, const char* file, int line) {
    std::fprintf(stderr, "bitframe: internal fault at %s:%d: %s\n", file, line, message);
    if (fault_type == nullptr) {
        fault_type = PyErr_NewException("bitframe.InternalFault", PyExc_BaseException, nullptr);
        // The failed creation's own error stays set, so nullptr still comes with an exception.
        if (fault_type == nullptr) return nullptr;
    }
    PyErr_SetString(fault_type, message);
    return nullptr;
}

}  // namespace bitframe::py

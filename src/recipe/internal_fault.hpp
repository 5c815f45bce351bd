// The internal-fault exception: raised only when native code finds a state
// that should be impossible. It derives directly from BaseException, so that
// `except Exception` does not swallow a bug in this module.
#pragma once

#include <Python.h>

namespace bitframe::py {

// Writes one diagnostic line to stderr and raises the internal fault with
// `message`. Always returns nullptr.
PyObject* raise_internal_fault(const char* message, const char* file, int line);

// Whether an exception is the internal fault (which nothing wraps).
bool is_internal_fault(PyObject* exception) noexcept;

#define BITFRAME_INTERNAL_FAULT(message) ::bitframe::py::raise_internal_fault((message), __FILE__, __LINE__)

}  // namespace bitframe::py

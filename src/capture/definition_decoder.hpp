// bitframe_capture._columns: decoding a whole capture by a compiled packet
// definition in one call (see definition_decoder.cpp).
#pragma once

#include <Python.h>

namespace bitframe::capture {

// definition_plan(plan) -> capsule: the definition's container tree and fields, read once.
PyObject* definition_plan(PyObject* module, PyObject* plan);

// definition_decode(capsule, data, skip, ignore_trailing, rows) -> (columns, rows | None, longer) | None
PyObject* definition_decode(PyObject* module, PyObject* args);

}  // namespace bitframe::capture

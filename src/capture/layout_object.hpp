// The compiled layout type of the capture package's native half: adds
// `CompiledLayout` to the module. See layout_object.cpp.
#pragma once

#include <Python.h>

namespace bitframe::capture {

// Readies the type and adds it to `module`; false with an exception set.
bool add_layout_type(PyObject* module);

}  // namespace bitframe::capture

// The module's 62 functions, in registration order (the order of __all__).
#pragma once

#include <Python.h>

#include <span>

namespace bitframe::py {

std::span<PyMethodDef> function_table() noexcept;

}  // namespace bitframe::py

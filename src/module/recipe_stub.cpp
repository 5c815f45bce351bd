/*
 * Both recipe entry points raise NotImplementedError and return nullptr, whatever recipe or bytes
 * they are given.
 */
#include "module/recipe.hpp"
namespace bitframe::py {
PyObject* pack_parameters(const RecipeItems&) { PyErr_SetString(PyExc_NotImplementedError, "not yet"); return nullptr; }
PyObject* unpack_parameters(ByteView, std::uint64_t, const RecipeItems&) { PyErr_SetString(PyExc_NotImplementedError, "not yet"); return nullptr; }
}

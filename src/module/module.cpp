// Module initialisation: one module object per process, created by the first
// interpreter that imports it. A second import in that interpreter returns the
// same object; any other interpreter is refused.
#include <Python.h>

#include <atomic>

#include "recipe/careful_reader.hpp"
#include "module/function_table.hpp"
#include "recipe/internal_fault.hpp"
#include "recipe/item_memo.hpp"
#include "py/pyref.hpp"

namespace bitframe::py {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "bitframe",  // m_name
    "",          // m_doc: an empty docstring, not None
    0,           // m_size: no per-module state
    nullptr,     // m_methods: the functions are added after creation
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* the_module = nullptr;  // filled once, under the interpreter lock

bool register_function(PyObject* module, PyMethodDef* def) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    PyRef function = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return false;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
        return false;
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) return false;
    PyRef all = PyRef::steal(found);
    if (!all) {
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) return false;
    return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

PyObject* create_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "an exception was expected but none was set");
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, "bitframe does not support sub-interpreters");
        return nullptr;
    }
    if (the_module != nullptr) return Py_NewRef(the_module);

    if (!intern_recipe_keys()) return nullptr;
    item_memo::start();
    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 1013));
    if (!module) return nullptr;
    for (PyMethodDef& def : function_table())
        if (!register_function(module.get(), &def)) return nullptr;
    the_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace bitframe::py

// PyMODINIT_FUNC carries extern "C" and the export.
PyMODINIT_FUNC PyInit_bitframe(void) { return bitframe::py::create_module(); }

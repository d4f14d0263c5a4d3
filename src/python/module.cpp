// The module quarn: multi-phase initialisation and the registration step.
#include "core/bits/bitvec.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/text/fm_index.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "core/wavelet/wavelet.hpp"
#include <vector>

#include "python/archive.hpp"
#include "python/classes.hpp"
#include "python/pickling.hpp"
#include "python/value_width.hpp"
#include "python/set_ops.hpp"

namespace quarn::py {
namespace {

// Every module-level function, in the order __all__ lists the public ones
// (the private _restore is not listed). Joined at the first call (from
// PyInit_quarn), after every file's table is set up.
PyMethodDef* module_functions() {
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> joined;
    for (PyMethodDef* table : {set_operation_functions(), archive_functions(), pickling_functions()})
      for (PyMethodDef* f = table; f->ml_name; ++f) joined.push_back(*f);
    joined.push_back({nullptr, nullptr, 0, nullptr});
    return joined;
  }();
  return all.data();
}

// Appends name to __all__ (created on first use) and sets the attribute.
int add_value(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "quarn.__all__ must be a list");
    return -1;
  }
  Ref key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttr(module, key.get(), value);
}

template <class T>
int add_class(PyObject* module, const char* name) {
  PyTypeObject* type = type_object<T>();
  return type ? add_value(module, name, reinterpret_cast<PyObject*>(type)) : -1;
}

int exec_module(PyObject* module) noexcept {
  return barrier(-1, [&] {
    Ref version(PyUnicode_FromString("0.1.1"));
    if (!version || add_value(module, "__version__", version.get()) < 0) return -1;
    if (add_class<bitvec::BitVector>(module, "BitVector") < 0) return -1;
    if (add_class<EliasFanoValue>(module, "EliasFano") < 0) return -1;
    if (add_class<PartitionedValue>(module, "PartitionedEliasFano") < 0) return -1;
    if (add_class<wavelet::WaveletTree>(module, "WaveletTree") < 0) return -1;
    if (add_class<ListsValue>(module, "EliasFanoLists") < 0) return -1;
    if (add_class<fm_index::FMIndex>(module, "FMIndex") < 0) return -1;
    // The interpreter has already added the functions of m_methods; they
    // follow the classes in __all__.
    for (PyMethodDef* f = module_functions(); f->ml_name; ++f) {
      if (f->ml_name[0] == '_') continue;
      Ref function(PyObject_GetAttrString(module, f->ml_name));
      if (!function || add_value(module, f->ml_name, function.get()) < 0) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "quarn",  // m_name
    "",       // m_doc: an empty str
    0,        // m_size: no per-module state
    nullptr,  // m_methods: module_functions(), set by PyInit_quarn
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace quarn::py

PyMODINIT_FUNC PyInit_quarn() {
  return quarn::py::barrier<PyObject*>(nullptr, [] {
    quarn::py::definition.m_methods = quarn::py::module_functions();
    return PyModuleDef_Init(&quarn::py::definition);
  });
}

// quarn._restore and the record of the classes it can restore.
#include "python/pickling.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "python/classes.hpp"

namespace quarn::py {
namespace {

struct Entry {
  std::string name;
  Restorer restore;
};

// Filled as the classes are created (at import, so before any pickle is
// read); a lock, since a module without the GIL may create them on two
// threads at once.
std::mutex entries_lock;
std::vector<Entry>& entries() {
  static std::vector<Entry> all;
  return all;
}

Restorer find_restorer(const char* name) {
  std::lock_guard<std::mutex> hold(entries_lock);
  for (const Entry& e : entries())
    if (e.name == name) return e.restore;
  return nullptr;
}

constexpr Signature kRestore{"_restore()", {{"name"}, {"data"}}};

// _restore(name, data): the instance of class name that from_bytes reads
// from data, with every check of from_bytes. A name of no class with a byte
// format is a ValueError, like a bad encoding.
PyObject* restore(PyObject* name, const ByteBuffer& data) {
  if (!PyUnicode_Check(name)) {
    raise_not_instance(name, "str");
    return nullptr;
  }
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  const Restorer read = find_restorer(text);
  if (!read) {
    PyErr_Format(PyExc_ValueError, "no quarn class %R to restore", name);
    return nullptr;
  }
  return read(data);
}

PyMethodDef functions[] = {
    {"_restore",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::FreeFn<restore>::classcall<kRestore>)),
     METH_FASTCALL | METH_KEYWORDS,
     "_restore(name, data)\n--\n\nThe structure of class name read from data by its from_bytes: what\n"
     "pickles of quarn's structures call when they are loaded."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_restorer(const char* name, Restorer restore) {
  std::lock_guard<std::mutex> hold(entries_lock);
  for (const Entry& e : entries())
    if (e.name == name) return;
  entries().push_back({name, restore});
}

PyObject* reduction(PyTypeObject* type, PyObject* data, bool out_of_band) noexcept {
  Ref module(PyImport_ImportModule("quarn"));
  Ref function(module ? PyObject_GetAttrString(module.get(), "_restore") : nullptr);
  Ref name(function ? PyType_GetName(type) : nullptr);
  if (!name) return nullptr;
  Ref payload(out_of_band ? PyPickleBuffer_FromObject(data) : Py_NewRef(data));
  if (!payload) return nullptr;
  return Py_BuildValue("(O(OO))", function.get(), name.get(), payload.get());
}

PyMethodDef* pickling_functions() noexcept { return functions; }

}  // namespace quarn::py

// Pickling through the byte format: the out-of-line half (the record of
// which class reads which name, the reduce value, the module function
// _restore). The members themselves are added by create_class (classes.hpp).
#pragma once

#include "python/args.hpp"
#include "python/py.hpp"

namespace quarn::py {

// Reads an encoding into a new instance of one class: its from_bytes.
using Restorer = PyObject* (*)(const ByteBuffer&);

// Records that pickles of the class named name (its bare name, "EliasFano")
// are restored by restore. Safe to call again with the same pair.
void register_restorer(const char* name, Restorer restore);

// The value of __reduce__: (quarn._restore, (name of type, data)). With
// out_of_band, data is wrapped in a pickle.PickleBuffer so that a protocol 5
// pickler may hand it to its buffer_callback instead of copying it.
PyObject* reduction(PyTypeObject* type, PyObject* data, bool out_of_band) noexcept;

// The table of _restore, ended by a null entry.
PyMethodDef* pickling_functions() noexcept;

}  // namespace quarn::py

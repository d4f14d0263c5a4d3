// A per-query argument that is one value for every query or an array of one
// value per query, paired with the positions of a batch as NumPy broadcasts
// two 1-D operands: equal lengths, or one of them of length 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "python/args.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"

namespace quarn::py {

// One value of T for every query (a scalar) or one per query (an array).
template <class T>
struct PerQuery {
  std::vector<T> values;  // one value for a scalar
  bool scalar = false;
  // The value of query k, once values are broadcast against the queries.
  T operator[](std::size_t k) const noexcept { return values[values.size() == 1 ? 0 : k]; }
};

// Unsigned 32-bit symbols: anything that is not a sequence (an int, a NumPy
// integer scalar or 0-d array) converted like every single symbol, or a 1-D
// array or sequence read like positions.
using Symbols = PerQuery<std::uint32_t>;
// List ids, read the same way as unsigned 64-bit values, so that an id past
// the lists is the IndexError of the single calls.
using ListIds = PerQuery<std::uint64_t>;

// A sequence that converts like an integer but has no length (a NumPy 0-d
// array) is a scalar too.
inline bool is_scalar(PyObject* obj, bool& scalar) {
  scalar = !PySequence_Check(obj);
  if (scalar || !PyIndex_Check(obj) || PyObject_Size(obj) >= 0) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyErr_Clear();
  scalar = true;
  return true;
}

template <class T>
bool convert(PyObject* obj, const char* name, PerQuery<T>& out) {
  bool scalar;
  if (!is_scalar(obj, scalar)) return false;
  if (scalar) {  // or an error worded as for one
    T value;
    if (!convert(obj, name, value)) return false;
    out.values.assign(1, value);
    out.scalar = true;
    return true;
  }
  auto wide = read_positions(obj);
  if (!wide) return false;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    out.values = std::move(*wide);
  } else {
    out.values.resize(wide->size());
    for (std::size_t k = 0; k < wide->size(); ++k) {
      if ((*wide)[k] > 0xFFFFFFFFu) {
        PyErr_Format(PyExc_OverflowError, "value %llu at index %zu out of u32 range",
                     static_cast<unsigned long long>((*wide)[k]), k);
        return false;
      }
      out.values[k] = static_cast<T>((*wide)[k]);
    }
  }
  return true;
}

// Makes the two lengths agree for a core batch that reads symbols[0] for all
// when it holds one value: stretches positions of length 1 to the symbols,
// or sets ValueError with NumPy's text when neither length is 1. Positions
// may be any queries with a vector of values (Positions, Probes).
template <class T, class Queries>
bool broadcast(const PerQuery<T>& symbols, Queries& positions) {
  const std::size_t s = symbols.values.size(), p = positions.values.size();
  if (symbols.scalar || s == p || s == 1) return true;
  if (p == 1) {
    positions.values.assign(s, positions.values[0]);
    if constexpr (requires { positions.outside; })  // 64-bit probes: where each lies, stretched alike
      positions.outside.assign(s, positions.outside[0]);
    return true;
  }
  PyErr_Format(PyExc_ValueError, "operands could not be broadcast together with shapes (%zu,) (%zu,)", s, p);
  return false;
}

}  // namespace quarn::py

/*
 * Turns one Python object into packed bits, integers or search probes, and answers a refusal with
 * an empty optional and a Python exception. The read_ and extract_ functions try a typed NumPy
 * read first and fall back to read_sequence, which feeds items to a sink that converts and stores
 * them. Both probe readers share read_probe_set, which also takes a lone integer. The bits_from_
 * functions fill words from positions or a raw buffer, and universe_of derives an upper bound from
 * the last value. Helpers differ in sense: refuse_text and too_many return true after raising, the
 * other bool readers return false.
 */
#include "python/contents.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/base/memory.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/numpy_bridge.hpp"

namespace quarn::py {
namespace {

// A lying __len__ must not make us reserve absurd amounts up front: beyond
// this many items the buffer grows as items actually arrive.
constexpr Py_ssize_t kMaxTrustedLength = Py_ssize_t{1} << 20;

// True means the TypeError is set and the caller must stop. A str passes PySequence_Check, so
// without this test an empty one would read as an empty list and others would fail on their first
// character.
bool refuse_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return false;
  PyErr_SetString(PyExc_TypeError, "a str cannot be converted into a list of values");
  return true;
}

// True means the OverflowError is set. Exactly max_items is still accepted, and kNoItemLimit can't
// be exceeded because its maximum is the largest uint64.
bool too_many(const ItemLimit& limit, std::uint64_t n) {
  if (n <= limit.max_items) return false;
  PyErr_Format(PyExc_OverflowError, "%s holds at most %llu %s, got %llu", limit.holder,
               static_cast<unsigned long long>(limit.max_items), limit.unit, static_cast<unsigned long long>(n));
  return true;
}

// len(obj), or -1 when obj has none. A __len__ that fails with an ordinary
// exception only means no hint, and is cleared; KeyboardInterrupt,
// SystemExit, MemoryError and anything else not derived from Exception stay
// set and end the read (false).
bool length_hint(PyObject* obj, Py_ssize_t& hint) {
  hint = PyObject_Size(obj);
  if (hint >= 0) return true;
  // MemoryError derives from Exception, so it needs its own test to stay set; KeyboardInterrupt
  // and SystemExit fail the first test already.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();
  return true;
}

// The sequence path: PySequence_Check, the limit and a capacity hint from
// len(), then the items in iteration order through sink.add(item), refused
// as soon as they pass the limit. Lists and tuples are read by index
// (re-checking the size each step, as their iterators do).
template <class Sink>
bool read_sequence(PyObject* obj, const ItemLimit& limit, Sink& sink) {
  if (!PySequence_Check(obj)) return raise_not_instance(obj, "Sequence");
  std::uint64_t count = 0;
  const auto take = [&](PyObject* item) {
    if (interrupted_at(++count)) return false;  // a long list or range of C-level items
    // The count already includes the current item, so with a limit of 3 the fourth item is refused
    // before the sink sees it. This also catches a list that grows while it is read.
    if (count > limit.max_items) {
      PyErr_Format(PyExc_OverflowError, "%s holds at most %llu %s, got more", limit.holder,
                   static_cast<unsigned long long>(limit.max_items), limit.unit);
      return false;
    }
    return sink.add(item);
  };
  // Subclasses are left to the iterator path below, since they may override __iter__ or __len__
  // and indexing the storage directly would bypass that.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    if (too_many(limit, static_cast<std::uint64_t>(Py_SIZE(obj)))) return false;
    sink.reserve(static_cast<std::size_t>(Py_SIZE(obj)));
    for (Py_ssize_t k = 0; k < Py_SIZE(obj); ++k) {
      // Converting an item can run Python code such as __index__, which may remove it from the
      // list, so it is held through a Ref while the sink works on it.
      Ref item = Ref::borrowed(PyList_CheckExact(obj) ? PyList_GET_ITEM(obj, k) : PyTuple_GET_ITEM(obj, k));
      if (!take(item.get())) return false;
    }
    return true;
  }
  Py_ssize_t hint;
  if (!length_hint(obj, hint) || (hint >= 0 && too_many(limit, static_cast<std::uint64_t>(hint)))) return false;
  // A missing length (-1) reserves nothing and a claimed 2^30 reserves 2^20. The exact list and
  // tuple path needs no such cap because its size is real.
  sink.reserve(static_cast<std::size_t>(std::clamp<Py_ssize_t>(hint, 0, kMaxTrustedLength)));
  Ref iterator(PyObject_GetIter(obj));
  if (!iterator) return false;
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (!take(item.get())) return false;
  }
  // PyIter_Next returns null both at the end and on an exception, so the error indicator decides
  // whether the read was complete.
  return !PyErr_Occurred();
}

// One sequence item as a bit: a bool, or a NumPy boolean scalar through its
// type's __bool__ slot. Integers are not booleans.
bool is_numpy_bool_type(PyTypeObject* type) {
  // The type is recognised by module and name. A failed lookup counts as no match and its
  // exception is cleared, so that bit_of can raise its own TypeError.
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // NumPy releases differ in what they call this scalar type, so both names are accepted. Python's
  // own bool doesn't reach this test, as bit_of answers it first.
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// Returns 0 or 1, or -1 with an exception set; the __bool__ slot called at the end follows the
// same convention.
int bit_of(PyObject* item) {
  if (PyBool_Check(item)) return item == Py_True;
  PyTypeObject* type = Py_TYPE(item);
  if (!is_numpy_bool_type(type)) {
    raise_not_instance(item, "bool", /*name_none=*/false);
    return -1;
  }
  auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
  if (!truth) {
    PyErr_Clear();
    Ref type_text(PyObject_Str(reinterpret_cast<PyObject*>(type)));
    // If str() of the type fails, its exception stays set instead, so -1 still comes with an
    // error.
    if (type_text)
      PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion", type_text.get());
    return -1;
  }
  return truth(item);
}

constexpr ItemLimit kBitLimit{"a BitVector", "bits", bitvec::kMaxLen};

// Packs item n into bit n % 64 of word n / 64. Item 64, for example, appends a second word and
// lands in its bit 0.
struct BitSink {
  std::vector<std::uint64_t> words;
  std::uint64_t n = 0;
  void reserve(std::size_t items) { words.reserve(items / 64 + 1); }
  bool add(PyObject* item) {
    const int bit = bit_of(item);
    if (bit < 0) return false;
    // The word is appended after the item has converted, and the first item appends one, so back()
    // below has a word to refer to. An empty sequence leaves words empty.
    if (n % 64 == 0) words.push_back(0);
    words.back() |= static_cast<std::uint64_t>(bit) << (n % 64);
    ++n;
    return true;
  }
};

struct Uint32Sink {
  std::vector<std::uint32_t> values;
  void reserve(std::size_t items) { values.reserve(items); }
  bool add(PyObject* item) {
    std::uint32_t v;
    if (!extract_uint32(item, v)) return false;
    values.push_back(v);
    return true;
  }
};

// Accepts 0 .. 2^64 - 1. An accepted item adds one value, so values.size() is the index of the
// item being converted and can be quoted in the errors.
struct PositionSink {
  std::vector<std::uint64_t> values;
  void reserve(std::size_t items) { values.reserve(items); }
  bool add(PyObject* item) {
    Ref index(PyNumber_Index(item));
    if (!index) return false;
    int overflow = 0;
    // Out of range values set overflow to -1 or 1 without raising, and -1 is also a legitimate
    // result, hence the check of the error indicator. The value 2^63 gives overflow 1 and goes on
    // to the unsigned conversion below.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
      PyErr_Format(PyExc_OverflowError, "negative value %S at index %zu", index.get(), values.size());
      return false;
    }
    if (overflow == 0) {
      values.push_back(static_cast<std::uint64_t>(v));
      return true;
    }
    const unsigned long long wide = PyLong_AsUnsignedLongLong(index.get());
    // The largest uint64 is both a valid value and the error return, so 2^64 - 1 is accepted when
    // no exception is pending.
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {  // from 2^64 on
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "value %S at index %zu exceeds 2**64 - 1", index.get(), values.size());
      return false;
    }
    values.push_back(wide);
    return true;
  }
};

// One probe: any integer (through __index__), clamped to [kBelowAll, kAboveAll].
bool probe_value(PyObject* obj, std::int64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // With the bounds -1 and 2^32, -5 becomes -1, 7 stays 7, and both 5000000000 and 2^70 become
  // 4294967296.
  out = overflow < 0 ? kBelowAll : overflow > 0 ? kAboveAll : std::clamp<std::int64_t>(v, kBelowAll, kAboveAll);
  return true;
}

// One 64-bit probe: any integer (through __index__), saturated.
bool wide_probe_value(PyObject* obj, std::uint64_t& value, std::int8_t& outside) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  value = 0;
  outside = 0;
  // Negatives keep value 0 and are told from a real 0 by outside: -3 gives (0, -1). At the other
  // end 2^64 - 1 gives (2^64 - 1, 0) and 2^64 gives (2^64 - 1, 1).
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    outside = -1;
  } else if (overflow == 0) {
    value = static_cast<std::uint64_t>(v);
  } else {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(index.get());
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
      value = ~std::uint64_t{0};
      outside = 1;
    } else {
      value = wide;
    }
  }
  return true;
}

// Fills the caller's WideProbes in place. Both vectors are extended together after a successful
// conversion, so index k in one matches index k in the other.
struct WideProbeSink {
  WideProbes& probes;
  void reserve(std::size_t items) {
    probes.values.reserve(items);
    probes.outside.reserve(items);
  }
  bool add(PyObject* item) {
    std::uint64_t v;
    std::int8_t outside;
    if (!wide_probe_value(item, v, outside)) return false;
    probes.values.push_back(v);
    probes.outside.push_back(outside);
    return true;
  }
};

struct ProbeSink {
  Probes& probes;
  void reserve(std::size_t items) { probes.values.reserve(items); }
  bool add(PyObject* item) {
    std::int64_t v;
    if (!probe_value(item, v)) return false;
    probes.values.push_back(v);
    return true;
  }
};

// What both probe readers share: an integer array (read_array), else one
// integer (read_one; a NumPy 0-d array included, and a non-sequence that is
// no integer either, such as a float, gets the interpreter's own TypeError),
// else a sequence of integers.
template <class P, class Sink, class ReadArray, class ReadOne>
std::optional<P> read_probe_set(PyObject* obj, ReadArray&& read_array, ReadOne&& read_one) {
  if (!numpy::ensure_loaded()) return std::nullopt;
  P probes;
  // An array leaves scalar false even when it holds one element, so callers can tell it from a
  // lone integer.
  switch (read_array(probes)) {
    case numpy::ReadResult::Done:
      return probes;
    case numpy::ReadResult::Failed:
      return std::nullopt;
    case numpy::ReadResult::NotAnArray:
      break;
  }
  // An object with __index__ counts as one integer even if it is also a sequence. A str has no
  // __index__ but is a sequence, so it goes on to refuse_text.
  if (PyIndex_Check(obj) || !PySequence_Check(obj)) {
    probes.scalar = true;
    if (!read_one(probes)) return std::nullopt;
    return probes;
  }
  if (refuse_text(obj)) return std::nullopt;
  Sink sink{probes};
  if (!read_sequence(obj, kNoItemLimit, sink)) return std::nullopt;
  return probes;
}

// The int64 path: every element must lie in 0 .. 2^32 - 1.
std::optional<std::vector<std::uint32_t>> narrow_int64(const numpy::ArrayView& view) {
  auto out = memory::fresh_vector<std::uint32_t>(view.size);
  const char* p = view.data;
  for (std::size_t k = 0; k < view.size; ++k, p += view.stride) {
    std::int64_t v;
    // The stride counts bytes and need not keep elements aligned for int64, so the value is copied
    // out rather than read through a cast pointer.
    std::memcpy(&v, p, sizeof v);
    // One test covers both ends: as unsigned, -1 has its upper 32 bits set, and 2^32 shifts down
    // to 1.
    if (static_cast<std::uint64_t>(v) >> 32) {
      PyErr_Format(PyExc_OverflowError, "value %lld out of u32 range", static_cast<long long>(v));
      return std::nullopt;
    }
    out[k] = static_cast<std::uint32_t>(v);
  }
  return out;
}

}  // namespace

std::optional<bitvec::BitVector> read_bits(PyObject* obj) {
  if (!numpy::ensure_loaded()) return std::nullopt;
  if (auto view = numpy::as_1d(obj, numpy::Dtype::Bool)) {
    if (too_many(kBitLimit, view->size)) return std::nullopt;
    // With fewer than two elements no step is ever taken, so the view's stride carries no meaning
    // and 1 stands in for it.
    const std::ptrdiff_t stride = view->size < 2 ? 1 : view->stride;
    return bitvec::BitVector::from_bools(reinterpret_cast<const std::uint8_t*>(view->data), stride, view->size);
  }
  if (refuse_text(obj)) return std::nullopt;
  BitSink sink;
  if (!read_sequence(obj, kBitLimit, sink)) return std::nullopt;
  return bitvec::BitVector(sink.words, sink.n);
}

std::optional<bitvec::BitVector> bits_from_positions(const std::vector<std::uint64_t>& positions, std::uint64_t length) {
  if (too_many(kBitLimit, length)) return std::nullopt;
  // Rounds up without adding to length first, which could wrap: 130 bits take 2 + 1 = 3 words, all
  // starting at 0.
  std::vector<std::uint64_t> words(length / 64 + (length % 64 != 0));
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::uint64_t p = positions[k];
    // This test also keeps the word index below in bounds; with length 0 it refuses any position.
    if (p >= length) {
      PyErr_Format(PyExc_IndexError, "position %llu at index %zu is out of range for length %llu",
                   static_cast<unsigned long long>(p), k, static_cast<unsigned long long>(length));
      return std::nullopt;
    }
    // Position 70 sets bit 6 of word 1. Setting by OR makes duplicates and order irrelevant.
    words[p / 64] |= std::uint64_t{1} << (p % 64);
  }
  return bitvec::BitVector(words, length);
}

std::optional<bitvec::BitVector> bits_from_packed(PyObject* data, std::uint64_t length) {
  if (too_many(kBitLimit, length)) return std::nullopt;
  Py_buffer view;
  if (!PyObject_CheckBuffer(data) || PyObject_GetBuffer(data, &view, PyBUF_STRIDED_RO | PyBUF_FORMAT) != 0) {
    // Any exception from the failed request is replaced by one TypeError. No buffer is held at
    // this point, so the guard that releases it is declared further down.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "a bytes-like object or 1-D uint8 array is required, not '%s'",
                 Py_TYPE(data)->tp_name);
    return std::nullopt;
  }
  // Released on every path out.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // A null format means unsigned bytes in the buffer protocol. Other one-byte formats, such as
  // signed "b" or boolean "?", are refused.
  const bool bytes_format = view.format == nullptr || std::strcmp(view.format, "B") == 0 ||
                            std::strcmp(view.format, "=B") == 0 || std::strcmp(view.format, "<B") == 0 ||
                            std::strcmp(view.format, "c") == 0;
  if (view.itemsize != 1 || !bytes_format || view.ndim != 1) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object or 1-D uint8 array is required, not '%s'",
                 Py_TYPE(data)->tp_name);
    return std::nullopt;
  }
  // Items are one byte and the view has one dimension, both checked above, so shape[0] is the
  // number of bytes.
  const auto have = static_cast<std::uint64_t>(view.shape[0]);
  // Rounded up to whole bytes: 13 bits need 1 + 1 = 2.
  const std::uint64_t need = length / 8 + (length % 8 != 0);
  if (have < need) {
    PyErr_Format(PyExc_ValueError, "%llu bits need %llu packed bytes, got %llu", static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(need), static_cast<unsigned long long>(have));
    return std::nullopt;
  }
  std::vector<std::uint64_t> words(length / 64 + (length % 64 != 0));
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  const Py_ssize_t stride = view.strides ? view.strides[0] : 1;
  if (stride == 1) {
    // With length 0 the vector is empty and data() may be null, which memcpy must not be given
    // even for zero bytes.
    if (need) std::memcpy(words.data(), bytes, need);  // little-endian host: byte j is bits 8j .. 8j + 7
  } else {
    // The offset is computed in signed arithmetic so that a negative stride walks backwards from
    // buf. Byte 9 goes to word 1, shifted by 8.
    for (std::uint64_t j = 0; j < need; ++j)
      words[j / 8] |= std::uint64_t{bytes[static_cast<Py_ssize_t>(j) * stride]} << (8 * (j % 8));
  }
  // For length 70 the mask is 2^6 - 1, keeping the low 6 bits of word 1. A multiple of 64 has no
  // spare bits, and skipping it also avoids back() on the empty vector of length 0.
  if (length % 64) words.back() &= (std::uint64_t{1} << (length % 64)) - 1;  // bits past length are 0
  return bitvec::BitVector(words, length);
}

std::optional<std::vector<std::uint32_t>> extract_uint32_values(PyObject* obj, bool accept_int64_arrays,
                                                                const ItemLimit& limit) {
  if (!numpy::ensure_loaded()) return std::nullopt;
  if (auto view = numpy::as_1d(obj, numpy::Dtype::UInt32)) {
    if (too_many(limit, view->size)) return std::nullopt;
    auto out = memory::fresh_vector<std::uint32_t>(view->size);
    numpy::copy_elements(*view, out.data());
    return out;
  }
  // When int64 arrays are not accepted, one falls through to the general sequence path instead of
  // being refused here.
  if (accept_int64_arrays) {
    if (auto view = numpy::as_1d(obj, numpy::Dtype::Int64)) {
      if (too_many(limit, view->size)) return std::nullopt;
      return narrow_int64(*view);
    }
  }
  if (refuse_text(obj)) return std::nullopt;
  Uint32Sink sink;
  if (!read_sequence(obj, limit, sink)) return std::nullopt;
  // A member of a local is not moved implicitly on return, so without std::move the whole vector
  // would be copied.
  return std::move(sink.values);
}

std::optional<std::vector<std::uint64_t>> read_positions(PyObject* obj, const ItemLimit& limit) {
  if (!numpy::ensure_loaded()) return std::nullopt;
  std::vector<std::uint64_t> values;
  switch (numpy::read_integer_array(obj, values)) {
    case numpy::ReadResult::Done:
      if (too_many(limit, values.size())) return std::nullopt;
      return values;
    case numpy::ReadResult::Failed:
      return std::nullopt;
    case numpy::ReadResult::NotAnArray:
      break;
  }
  if (refuse_text(obj)) return std::nullopt;
  PositionSink sink;
  if (!read_sequence(obj, limit, sink)) return std::nullopt;
  return std::move(sink.values);
}

std::optional<Probes> read_probes(PyObject* obj) {
  return read_probe_set<Probes, ProbeSink>(
      obj, [&](Probes& p) { return numpy::read_integer_array_clamped(obj, kBelowAll, kAboveAll, p.values); },
      [&](Probes& p) {
        // Makes the one slot that probe_value writes to; if the conversion fails, read_probe_set
        // drops the whole result.
        p.values.resize(1);
        return probe_value(obj, p.values[0]);
      });
}

std::optional<WideProbes> read_wide_probes(PyObject* obj) {
  return read_probe_set<WideProbes, WideProbeSink>(
      obj, [&](WideProbes& p) { return numpy::read_integer_array_wide(obj, p.values, p.outside); },
      [&](WideProbes& p) {
        p.values.resize(1);
        p.outside.resize(1);
        return wide_probe_value(obj, p.values[0], p.outside[0]);
      });
}

// Relies on the last value being the largest, as in ascending input: {3, 9} gives 10. The value
// 2^64 - 1 is returned unchanged because adding one would wrap to 0.
std::uint64_t universe_of(const std::vector<std::uint64_t>& values) noexcept {
  if (values.empty()) return 0;
  return values.back() == ~std::uint64_t{0} ? values.back() : values.back() + 1;
}

std::uint32_t universe_of(const std::vector<std::uint32_t>& values) noexcept {
  if (values.empty()) return 0;
  // The sum is taken in 64 bits so that 4294967295 + 1 doesn't wrap before the cap; 4294967294 and
  // 4294967295 both give 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{values.back()} + 1, 0xFFFFFFFFu));
}

}  // namespace quarn::py

/*
 * Loads NumPy's C API table at run time and moves one-dimensional data between NumPy arrays and
 * C++ vectors. The table is shared by the whole process: ensure_loaded fills it once, and the
 * functions that create arrays or dtypes call it themselves. The array readers do not, so it must
 * have succeeded before they run. Input is either viewed in place or widened to 64 bits and copied
 * out; output either takes over the vector's memory or, when small, is copied into a fresh array.
 */
#include "python/numpy_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "python/errors.hpp"

// The API table is ours, filled from the capsule on first use.
#define PY_ARRAY_UNIQUE_SYMBOL quarn_numpy_api
// These macros change what the NumPy headers declare, so they must stand before the include.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

namespace quarn::py::numpy {
namespace {

// Set once, after the table is in place; racing first callers load the same table.
std::atomic<bool> g_loaded{false};

Ref attribute(PyObject* obj, const char* name) { return Ref(PyObject_GetAttrString(obj, name)); }

// Imports numpy, picks numpy._core (2.x) or numpy.core (1.x) by the major
// version, and returns the _ARRAY_API capsule of its multiarray module.
Ref find_capsule() {
  // Each step runs only if the one before gave an object, so the first failure leaves its own
  // exception pending and the single test of major catches them all. Version "2.1.0" parses to
  // major 2 and selects numpy._core.
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) return Ref();
  Ref version = attribute(np.get(), "__version__");
  Ref lib = version ? attribute(np.get(), "lib") : Ref();
  Ref numpy_version = lib ? attribute(lib.get(), "NumpyVersion") : Ref();
  Ref parsed = numpy_version ? Ref(PyObject_CallOneArg(numpy_version.get(), version.get())) : Ref();
  Ref major = parsed ? attribute(parsed.get(), "major") : Ref();
  if (!major) return Ref();
  const long major_version = PyLong_AsLong(major.get());
  // -1 is also PyLong_AsLong's error value, so only a pending exception tells the two apart.
  if (major_version == -1 && PyErr_Occurred()) return Ref();
  Ref multiarray(PyImport_ImportModule(major_version >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  if (!multiarray) return Ref();
  Ref capsule = attribute(multiarray.get(), "_ARRAY_API");
  if (capsule && !PyCapsule_CheckExact(capsule.get())) {
    PyErr_SetString(PyExc_TypeError, "_ARRAY_API is not a capsule");
    return Ref();
  }
  return capsule;
}

bool load() {
  Ref capsule = find_capsule();
  // PyCapsule_GetPointer insists on a matching name, so the capsule is asked for its own.
  void* table = capsule ? PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get())) : nullptr;
  if (!table) {
    std::string reason = "unknown error";
    // The exception is taken out of the indicator first, since str() must not run with an error
    // pending. If the text cannot be had, the reason stays "unknown error" and the new error is
    // cleared.
    if (Ref cause = take_exception()) {
      if (Ref text{PyObject_Str(cause.get())}) {
        const char* utf8 = PyUnicode_AsUTF8(text.get());
        reason = utf8 ? utf8 : reason;
      }
      PyErr_Clear();
    }
    raise_internal("Failed to access NumPy array API capsule: " + reason);
    return false;
  }
  // The table outlives the capsule object: NumPy keeps it for the process.
  quarn_numpy_api = static_cast<void**>(table);
  // Accessors such as PyDataType_ELSIZE read this version to choose between the 1.x and 2.x
  // descriptor layouts. The call itself goes through the table, so it must follow the assignment
  // above.
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  return true;
}

// The virtual destructor lets one free_owner release vectors of any element type.
struct OwnedBuffer {
  // Type-erased owner of a std::vector, freed by the capsule destructor.
  virtual ~OwnedBuffer() = default;
};
template <class T>
struct VectorBuffer final : OwnedBuffer {
  explicit VectorBuffer(std::vector<T>&& v) : values(std::move(v)) {}
  std::vector<T> values;
};

// The name must equal the one given to PyCapsule_New, or the lookup yields null and the vector
// leaks. The pointer was stored as an OwnedBuffer*, so it is read back as exactly that.
void free_owner(PyObject* capsule) {
  delete static_cast<OwnedBuffer*>(PyCapsule_GetPointer(capsule, "quarn.buffer"));
}

// Hands the vector's memory to NumPy without copying. The array holds the capsule as its base, the
// capsule owns the VectorBuffer, and that owns the vector, so the memory goes when the last array
// or view on it does. The allocation may throw, so callers need a barrier around them.
template <class T>
PyObject* wrap(std::vector<T>&& buffer, int type_num) {
  if (!ensure_loaded()) return nullptr;
  if (buffer.capacity() == 0) buffer.reserve(1);  // a NULL data pointer would make NumPy allocate its own
  auto* owned = new VectorBuffer<T>(std::move(buffer));
  Ref owner(PyCapsule_New(static_cast<OwnedBuffer*>(owned), "quarn.buffer", free_owner));
  if (!owner) {
    // With no capsule there is no destructor to run, so this one path deletes by hand; from here
    // on owner does it on every early return.
    delete owned;
    return raise_internal("cannot create the owner of an output array");
  }
  npy_intp dims[1] = {static_cast<npy_intp>(owned->values.size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  PyArray_Descr* descr = PyArray_DescrFromType(type_num);  // the new array steals it
  if (!descr) return nullptr;
  Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, owned->values.data(), NPY_ARRAY_WRITEABLE,
                                 nullptr));
  if (!array) return raise_internal("cannot create an output array");
  // The call steals the reference even when it fails, so releasing it is right on both paths.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return nullptr;
  return array.release();
}

}  // namespace

// The release store pairs with the acquire load: a thread that sees true also sees the table and
// the runtime version. A failed load leaves the flag false, so the next call tries again.
bool ensure_loaded() noexcept {
  if (g_loaded.load(std::memory_order_acquire)) return true;
  if (!barrier(false, load)) return false;
  g_loaded.store(true, std::memory_order_release);
  return true;
}

// The view borrows the array's memory and is valid only while the array lives and is not resized.
// An empty result sets no Python error; it only means that another way of reading is needed.
std::optional<ArrayView> as_1d(PyObject* obj, Dtype dtype) noexcept {
  if (!PyArray_Check(obj)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1) return std::nullopt;
  PyArray_Descr* wanted = PyArray_DescrFromType(static_cast<int>(dtype));
  if (!wanted) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Equivalence, not identity: two C types of the same size and signedness match, while swapped
  // byte order does not.
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  Py_DECREF(wanted);
  if (!equivalent) return std::nullopt;
  return ArrayView{static_cast<const char*>(PyArray_DATA(array)), static_cast<std::ptrdiff_t>(PyArray_STRIDES(array)[0]),
                   static_cast<std::size_t>(PyArray_DIMS(array)[0])};
}

// out must have room for view.size elements. With fewer than two elements the stride does not
// matter, so they take the block copy too.
template <class T>
void copy_elements(const ArrayView& view, T* out) noexcept {
  if (view.stride == static_cast<std::ptrdiff_t>(sizeof(T)) || view.size < 2) {
    if (view.size) std::memcpy(out, view.data, view.size * sizeof(T));
    return;
  }
  const char* p = view.data;
  // The stride is in bytes and may be negative, as for a reversed array. Copying through memcpy
  // also allows for elements that are not aligned for T.
  for (std::size_t k = 0; k < view.size; ++k, p += view.stride) std::memcpy(out + k, p, sizeof(T));
}
// The template's body is visible only here, so a further element type needs its own line.
template void copy_elements<std::uint32_t>(const ArrayView&, std::uint32_t*) noexcept;
template void copy_elements<std::int64_t>(const ArrayView&, std::int64_t*) noexcept;

namespace {

// A 1-D array of any integer dtype (any byte order, any stride) widened by
// NumPy to a native, contiguous 64-bit array of the same signedness; an empty
// Ref with no error set when obj is no such array.
Ref widen_integer_array(PyObject* obj, bool& is_signed) {
  if (!PyArray_Check(obj)) return Ref();
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  // NumPy does not count bool as an integer type, so a bool array is turned down here as well.
  if (PyArray_NDIM(array) != 1 || !PyArray_ISINTEGER(array)) return Ref();
  is_signed = PyArray_ISSIGNED(array);
  // An array that already has the wanted form comes back as itself, not as a copy, so the result
  // must only be read.
  return Ref(PyArray_FROM_OTF(obj, is_signed ? NPY_INT64 : NPY_UINT64, NPY_ARRAY_IN_ARRAY));
}

// T must be 8 bytes wide but may differ in signedness; the bits are carried over unchanged, so an
// int64 -1 arrives in a uint64 vector as 2^64 - 1.
template <class T>
void copy_wide(const Ref& wide, std::vector<T>& out) {
  auto* values = reinterpret_cast<PyArrayObject*>(wide.get());
  const auto n = static_cast<std::size_t>(PyArray_DIMS(values)[0]);
  out.resize(n);
  if (n) std::memcpy(out.data(), PyArray_DATA(values), n * sizeof(T));
}

}  // namespace

// Accepts only values that fit uint64. The cast back to signed finds negatives by their bits;
// unsigned input skips that loop, so 2^63 and above pass.
ReadResult read_integer_array(PyObject* obj, std::vector<std::uint64_t>& out) {
  bool is_signed = false;
  Ref wide = widen_integer_array(obj, is_signed);
  if (!wide) return PyErr_Occurred() ? ReadResult::Failed : ReadResult::NotAnArray;
  copy_wide(wide, out);
  const std::size_t n = out.size();
  if (is_signed) {
    for (std::size_t k = 0; k < n; ++k) {
      if (static_cast<std::int64_t>(out[k]) < 0) {
        PyErr_Format(PyExc_OverflowError, "negative value %lld at index %zu", static_cast<long long>(out[k]), k);
        return ReadResult::Failed;
      }
    }
  }
  return ReadResult::Done;
}

// Negatives are marked instead of refused: [5, -3] gives values [5, 0] and outside [0, -1].
ReadResult read_integer_array_wide(PyObject* obj, std::vector<std::uint64_t>& values,
                                   std::vector<std::int8_t>& outside) {
  bool is_signed = false;
  Ref wide = widen_integer_array(obj, is_signed);
  if (!wide) return PyErr_Occurred() ? ReadResult::Failed : ReadResult::NotAnArray;
  copy_wide(wide, values);
  outside.assign(values.size(), 0);
  if (is_signed)
    for (std::size_t k = 0; k < values.size(); ++k)
      if (static_cast<std::int64_t>(values[k]) < 0) {
        values[k] = 0;
        outside[k] = -1;
      }
  return ReadResult::Done;
}

// Gives 4 or 8 for an unsigned dtype of that many bytes, 0 for any other dtype and -1 with an
// exception set. text is filled for 0 as well, so the caller can name the dtype it got.
int unsigned_width(PyObject* obj, Ref& text) {
  if (!ensure_loaded()) return -1;
  PyArray_Descr* converted = nullptr;
  if (!PyArray_DescrConverter(obj, &converted)) return -1;
  Ref descr(reinterpret_cast<PyObject*>(converted));
  text = Ref(PyObject_Str(descr.get()));
  if (!text) return -1;
  const bool unsigned_int = converted->kind == 'u';
  const auto size = PyDataType_ELSIZE(converted);
  return unsigned_int && (size == 4 || size == 8) ? static_cast<int>(size) : 0;
}

PyObject* uint_dtype(bool wide) {
  if (!ensure_loaded()) return nullptr;
  return reinterpret_cast<PyObject*>(PyArray_DescrFromType(wide ? NPY_UINT64 : NPY_UINT32));
}

// low must not exceed high, as std::clamp requires. With bounds 0 and 10, -5 becomes 0 and an
// unsigned 2^63, which reads as negative after the copy, becomes 10.
ReadResult read_integer_array_clamped(PyObject* obj, std::int64_t low, std::int64_t high,
                                      std::vector<std::int64_t>& out) {
  bool is_signed = false;
  Ref wide = widen_integer_array(obj, is_signed);
  if (!wide) return PyErr_Occurred() ? ReadResult::Failed : ReadResult::NotAnArray;
  copy_wide(wide, out);
  for (std::int64_t& v : out) {
    const bool huge = !is_signed && v < 0;  // an unsigned value of 2^63 or more
    v = huge ? high : std::clamp(v, low, high);
  }
  return ReadResult::Done;
}

namespace {

// Results of at most this many bytes are copied: the copy costs less than
// the owner's two extra objects.
constexpr std::size_t kCopyBytes = 1024;

// The threshold is in bytes: 128 int64 values make 1024 and are copied, 129 make 1032 and are
// wrapped.
template <class T>
PyObject* result(std::vector<T>&& buffer, int type_num) {
  if (buffer.size() * sizeof(T) > kCopyBytes) return wrap(std::move(buffer), type_num);
  if (!ensure_loaded()) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(buffer.size())};
  PyObject* array = PyArray_SimpleNew(1, dims, type_num);
  if (array != nullptr && !buffer.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), buffer.data(), buffer.size() * sizeof(T));
  return array;
}

}  // namespace

PyObject* wrap_uint32(std::vector<std::uint32_t>&& buffer) { return wrap(std::move(buffer), NPY_UINT32); }
PyObject* wrap_uint64(std::vector<std::uint64_t>&& buffer) { return wrap(std::move(buffer), NPY_UINT64); }
// A NumPy bool is one byte, so the elements are expected to be 0 or 1.
PyObject* wrap_bool(std::vector<std::uint8_t>&& buffer) { return wrap(std::move(buffer), NPY_BOOL); }
PyObject* result_uint32(std::vector<std::uint32_t>&& buffer) { return result(std::move(buffer), NPY_UINT32); }
PyObject* result_uint64(std::vector<std::uint64_t>&& buffer) { return result(std::move(buffer), NPY_UINT64); }
PyObject* result_int64(std::vector<std::int64_t>&& buffer) { return result(std::move(buffer), NPY_INT64); }
PyObject* result_bool(std::vector<std::uint8_t>&& buffer) { return result(std::move(buffer), NPY_BOOL); }

}  // namespace quarn::py::numpy

// The generic half of every class: instance layout, heap type creation and
// the calling conventions. A class file is then its table of methods and a
// few short functions of the core value they wrap.
//
// Every method follows one sequence: bind the arguments, take the shared
// borrow of the instance, convert the arguments in parameter order, call the
// core, convert the result; C++ exceptions stop at barrier().
#pragma once

#include <atomic>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/errors.hpp"
#include "python/pickling.hpp"
#include "python/py.hpp"

namespace quarn::py {

// An instance: the object header, the borrow flag and the core value, which
// the instance owns by value and never changes once built (borrow.hpp). A
// value read in place from a mapped file views its memory; backing keeps that
// memory alive for as long as the instance lives (empty otherwise).
template <class T>
struct Instance : InstanceHead {
  T value;
  std::shared_ptr<const void> backing;
};

template <class T>
Instance<T>& instance(PyObject* self) noexcept {
  return *reinterpret_cast<Instance<T>*>(self);
}

// The class object of T, created once per process (specialised by each
// class file; module.cpp and the generic helpers below ask for it).
template <class T>
PyTypeObject* type_object() noexcept;

// A new instance of type with its flag (still unbuilt) and backing in place
// but no value: the caller constructs the value, or defers it, and then sets
// the flag.
template <class T>
PyObject* allocate_instance(PyTypeObject* type, std::shared_ptr<const void> backing) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&instance<T>(self).borrow) BorrowFlag();
  new (&instance<T>(self).backing) std::shared_ptr<const void>(std::move(backing));
  return self;
}

// Moves value into a new instance of type, which keeps backing alive.
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value, std::shared_ptr<const void> backing = {}) {
  PyObject* self = allocate_instance<T>(type, std::move(backing));
  if (!self) return nullptr;
  new (&instance<T>(self).value) T(std::move(value));
  instance<T>(self).borrow.mark_built();
  return self;
}

// An instance that never got a value (made by object.__new__ through a
// replaced __new__) has nothing to destroy; one whose value was deferred and
// never read has no value to destroy.
template <class T>
void dealloc(PyObject* self) noexcept {
  Instance<T>& inst = instance<T>(self);
  if (inst.borrow.holds_value()) inst.value.~T();  // before the memory it may view
  if (inst.borrow.made()) {
    detail::delete_deferred(inst.deferred);
    inst.backing.~shared_ptr();
  }
  instance<T>(self).borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// ---- results -------------------------------------------------------------

// Only the signed constructor has the interpreter's fast path for one-digit
// values (below 2^30), the common size of positions and ranks.
inline PyObject* py_int(std::uint64_t v) noexcept {
  return v < (std::uint64_t{1} << 30) ? PyLong_FromLong(static_cast<long>(v)) : PyLong_FromUnsignedLongLong(v);
}
inline PyObject* py_bool(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }
inline PyObject* py_optional(std::optional<std::uint64_t> v) noexcept { return v ? py_int(*v) : Py_NewRef(Py_None); }
// A core result as an int, or its Error as exception_class.
template <class V>
PyObject* py_result(const error::Result<V>& r, PyObject* exception_class) noexcept {
  return r ? py_int(r.value()) : raise_core(exception_class, r.error());
}

// ---- calling conventions -------------------------------------------------

namespace detail {

template <class... A, std::size_t... I>
bool convert_all(const Signature& sig, PyObject* const* bound, std::tuple<A...>& out, std::index_sequence<I...>) {
  return (convert(bound[I], sig.params()[I].name, std::get<I>(out)) && ...);
}

// Binds and converts the arguments for fn's parameters A... (held by value,
// passed to fn as lvalues, so a parameter may be a const reference), then
// calls it.
template <class... A, class Call>
PyObject* bind_and_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        BorrowFlag* borrow, Call&& call) {
  static_assert(sizeof...(A) <= kMaxParams);
  // The common call, every parameter by position and no keywords, reads the
  // arguments where they are: bind() would only copy them.
  PyObject* bound_copy[kMaxParams] = {};
  PyObject* const* bound = args;
  if (kwnames || PyVectorcall_NARGS(nargs) != static_cast<Py_ssize_t>(sig.params().size())) {
    if (!bind(sig, args, nargs, kwnames, bound_copy)) return nullptr;
    bound = bound_copy;
  }
  std::optional<SharedBorrow> guard;
  if (borrow && !guard.emplace(*borrow)) return nullptr;
  std::tuple<std::remove_cvref_t<A>...> converted{};
  if (!convert_all(sig, bound, converted, std::index_sequence_for<A...>{})) return nullptr;
  return std::apply(call, converted);
}

template <auto Fn>
struct InstanceFn;
template <auto Fn>
struct FreeFn;

// Instance method: PyObject* f(const T&, A...).
template <class T, class... A, PyObject* (*Fn)(const T&, A...)>
struct InstanceFn<Fn> {
  using Value = T;
  template <const Signature& S>
  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return barrier<PyObject*>(nullptr, [&] {
      return bind_and_call<A...>(S, args, nargs, kwnames, &instance<T>(self).borrow,
                                 [&](auto&... a) { return Fn(instance<T>(self).value, a...); });
    });
  }
};

// Class method or constructor body: R f(A...), no instance.
template <class R, class... A, R (*Fn)(A...)>
struct FreeFn<Fn> {
  template <const Signature& S>
  static PyObject* classcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return barrier<PyObject*>(nullptr, [&] { return bind_and_call<A...>(S, args, nargs, kwnames, nullptr, Fn); });
  }
  // tp_new: Fn returns std::optional<T> (nullopt with an exception set).
  template <const Signature& S>
  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* bound[kMaxParams] = {};
      if (!bind(S, args, kwargs, bound)) return nullptr;
      std::tuple<A...> converted{};
      if (!convert_all(S, bound, converted, std::index_sequence_for<A...>{})) return nullptr;
      R made = std::apply(Fn, converted);
      return made ? make_instance(type, std::move(*made)) : nullptr;
    });
  }
};

}  // namespace detail

// A method with parameters (METH_FASTCALL | METH_KEYWORDS).
template <const Signature& S, auto Fn>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::InstanceFn<Fn>::template fastcall<S>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// A method without parameters: PyObject* f(const T&).
template <class T, PyObject* (*Fn)(const T&)>
PyObject* noargs_call(PyObject* self, PyObject*) noexcept {
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    SharedBorrow guard(instance<T>(self).borrow);
    return guard ? Fn(instance<T>(self).value) : nullptr;
  });
}
template <auto Fn>
PyMethodDef method(const char* name, const char* doc) {
  using T = typename detail::InstanceFn<Fn>::Value;
  return {name, reinterpret_cast<PyCFunction>(&noargs_call<T, Fn>), METH_NOARGS, doc};
}

// A read-only attribute (an entry of tp_getset): PyObject* f(const T&).
template <class T, PyObject* (*Fn)(const T&)>
PyObject* getter_call(PyObject* self, void*) noexcept {
  return noargs_call<T, Fn>(self, nullptr);
}
template <auto Fn>
PyGetSetDef property(const char* name, const char* doc) {
  using T = typename detail::InstanceFn<Fn>::Value;
  return {name, &getter_call<T, Fn>, nullptr, doc, nullptr};
}

// A class method; Fn returns a new reference.
template <const Signature& S, auto Fn>
PyMethodDef class_method(const char* name, const char* doc) {
  return {name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::FreeFn<Fn>::template classcall<S>)),
          METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
}

// tp_new from std::optional<T> f(A...).
template <const Signature& S, auto Fn>
constexpr newfunc constructor() {
  return &detail::FreeFn<Fn>::template construct<S>;
}

// ---- slots ---------------------------------------------------------------

// mp_length.
template <class T>
Py_ssize_t length_slot(PyObject* self) noexcept {
  SharedBorrow guard(instance<T>(self).borrow);
  if (!guard) return -1;
  const std::uint64_t n = instance<T>(self).value.len();
  if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "length does not fit in Py_ssize_t");
    return -1;
  }
  return static_cast<Py_ssize_t>(n);
}

// The key of __getitem__, converted as signed 64 bit (reported as `i`). With
// unsigned_ids, a key from 2^63 to 2^64 - 1 sets past_int64 instead of
// raising OverflowError: an id the class's methods take as unsigned 64 bit,
// out of range here as there. __index__ is called once either way.
inline bool subscript_key(PyObject* key, bool unsigned_ids, std::int64_t& i, bool& past_int64) noexcept {
  past_int64 = false;
  if (!unsigned_ids) return convert(key, "i", i);
  Ref number(PyNumber_Index(key));
  if (!number) {
    wrap_argument_error("i");
    return false;
  }
  if (convert(number.get(), "i", i)) return true;
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  Ref overflow = take_exception();
  (void)PyLong_AsUnsignedLongLong(number.get());
  if (PyErr_Occurred()) {  // negative, or 2^64 and more: the signed conversion's error
    PyErr_Clear();
    restore_exception(std::move(overflow));
    return false;
  }
  past_int64 = true;
  return true;
}

// mp_subscript: a signed key (reported as `i`; see subscript_key for
// kUnsignedIds), negative keys counting from the end, "index out of range"
// outside, then Fn at the normalised index.
template <class T, PyObject* (*Fn)(const T&, std::uint64_t), bool kUnsignedIds = false>
PyObject* subscript_slot(PyObject* self, PyObject* key) noexcept {
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    SharedBorrow guard(instance<T>(self).borrow);
    if (!guard) return nullptr;
    std::int64_t i;
    bool past_int64;
    if (!subscript_key(key, kUnsignedIds, i, past_int64)) return nullptr;
    if (past_int64) return raise_text(PyExc_IndexError, "index out of range");
    const T& value = instance<T>(self).value;
    const std::uint64_t n = value.len();
    std::uint64_t index = static_cast<std::uint64_t>(i);
    if (i < 0) index += n;  // wraps to a huge value when still negative
    if (index >= n) return raise_text(PyExc_IndexError, "index out of range");
    return Fn(value, index);
  });
}

// sq_item, derived from __getitem__ for every class that has one, so the
// interpreter's sequence protocol (iter, `in`) works by probing 0, 1, 2, ...
// Those probes run in C loops (`x in pef`, list(pef)) that never look at
// signals themselves, so the probe does.
inline PyObject* item_slot(PyObject* self, Py_ssize_t i) noexcept {
  if (interrupted_at(static_cast<std::uint64_t>(i))) return nullptr;
  Ref key(PyLong_FromSsize_t(i));
  return key ? PyObject_GetItem(self, key.get()) : nullptr;
}

// __reversed__, added to every class that has __getitem__: an iterator over
// indices len - 1, ..., 0 through sq_item (so with its signal checks). An
// item that fails raises its error (a decoded sequence whose parts disagree).
struct ReversedIter {
  Ref sequence;
  Py_ssize_t remaining;
};
template <>
PyTypeObject* type_object<ReversedIter>() noexcept;

inline PyObject* reversed_method(PyObject* self, PyObject*) noexcept {
  const Py_ssize_t n = PyObject_Size(self);  // refuses an instance never built
  if (n < 0) return nullptr;
  PyTypeObject* type = type_object<ReversedIter>();
  return type ? barrier<PyObject*>(nullptr, [&] { return make_instance(type, ReversedIter{Ref::borrowed(self), n}); })
              : nullptr;
}

// tp_repr and other (self) -> object slots.
template <class T, PyObject* (*Fn)(const T&)>
PyObject* unary_slot(PyObject* self) noexcept {
  return noargs_call<T, Fn>(self, nullptr);
}

// "Name(len=n)", Name being the class's bare name.
template <class T>
PyObject* repr_len(const T& value) {
  PyTypeObject* type = type_object<T>();
  Ref name(type ? PyType_GetName(type) : nullptr);
  return name ? PyUnicode_FromFormat("%U(len=%llu)", name.get(), static_cast<unsigned long long>(value.len()))
              : nullptr;
}

// ---- shared members ------------------------------------------------------

inline constexpr const char* kToBytesDoc = "to_bytes($self)\n--\n\nSerialize to bytes for persistence or pickle support.";
inline constexpr const char* kFromBytesDoc = "from_bytes($cls, data)\n--\n\nDeserialize from bytes produced by ``to_bytes()``.";
inline constexpr const char* kLenDoc = "len($self)\n--\n\n";

template <class T>
PyObject* len_method(const T& value) {
  return py_int(value.len());
}

// __sizeof__: the instance plus the core arrays it owns, so sys.getsizeof
// reports the real footprint.
template <class T>
PyObject* sizeof_method(const T& value) {
  return py_int(sizeof(Instance<T>) - sizeof(T) + value.size_in_bytes());  // size_in_bytes counts sizeof(T)
}
inline constexpr const char* kSizeofDoc = "__sizeof__($self)\n--\n\nSize of the object in memory, in bytes.";

template <class T>
PyObject* to_bytes_method(const T& value) {
  const std::vector<std::uint8_t> encoded = value.to_bytes();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded.data()),
                                   static_cast<Py_ssize_t>(encoded.size()));
}

// Encodings from this size on are read with the interpreter lock released:
// a full check of 64 KiB takes tens of microseconds (an FMIndex's walk far
// more), against a few hundred nanoseconds for the lock's round trip.
inline constexpr std::size_t kReadWithoutLockFrom = std::size_t{1} << 16;

// from_bytes always builds the defining class; ValueError for a bad encoding.
// The caller's buffer stays exported until the decoded copy is made (so it
// cannot be resized meanwhile; another thread writing into it makes a
// reading that fails or decodes other bytes, as a file rewritten while
// mapped does).
template <class T>
PyObject* from_bytes_method(const ByteBuffer& data) {
  std::optional<error::Result<T>> decoded;
  const auto read = [&] { decoded.emplace(T::from_bytes(data.bytes())); };
  if (data.bytes().size() < kReadWithoutLockFrom)
    read();
  else
    without_lock(read);
  if (!*decoded) return raise_core(PyExc_ValueError, decoded->error());
  PyTypeObject* type = type_object<T>();
  return type ? make_instance(type, std::move(*decoded).value()) : nullptr;
}

// ---- pickling and copying ------------------------------------------------
//
// Every class with a byte format pickles through it: __reduce__ gives
// (quarn._restore, (class name, to_bytes())) and _restore reads the bytes
// with that class's from_bytes, all its checks included (pickling.cpp). A
// structure read from a mapped file pickles as its bytes, like any other.
// create_class adds these members to every such class. Instances never
// change, so copy.copy and copy.deepcopy give back the instance itself, as
// they do for a tuple or a frozenset.

template <class T>
concept Encoded = requires(const T& value, std::span<const std::uint8_t> data) {
  value.to_bytes();
  T::from_bytes(data);
};

template <class T>
PyObject* reduce_value(const T& value, bool out_of_band) {
  PyTypeObject* type = type_object<T>();
  Ref data(type ? to_bytes_method(value) : nullptr);
  return data ? reduction(type, data.get(), out_of_band) : nullptr;
}

template <class T>
PyObject* reduce_method(const T& value) {
  return reduce_value(value, false);
}

// __reduce_ex__(protocol): from protocol 5 on, the bytes may travel out of band.
template <class T>
PyObject* reduce_ex_method(PyObject* self, PyObject* protocol) noexcept {
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    const long p = PyLong_AsLong(protocol);
    if (p == -1 && PyErr_Occurred()) return nullptr;
    SharedBorrow guard(instance<T>(self).borrow);
    return guard ? reduce_value(instance<T>(self).value, p >= 5) : nullptr;
  });
}

// __copy__() and __deepcopy__(memo).
inline PyObject* same_instance(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

inline constexpr const char* kReduceDoc = "__reduce__($self)\n--\n\nPickle through the byte format of to_bytes().";
inline constexpr const char* kReduceExDoc =
    "__reduce_ex__($self, protocol, /)\n--\n\nAs __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer.";
inline constexpr const char* kCopyDoc = "__copy__($self)\n--\n\nThe instance itself: it never changes.";
inline constexpr const char* kDeepcopyDoc =
    "__deepcopy__($self, memo, /)\n--\n\nThe instance itself: it never changes.";

// The pickling and copying members of T, recorded for _restore under T's bare name.
template <class T>
void add_pickling(const char* name, std::vector<PyMethodDef>& table) {
  if constexpr (Encoded<T>) {
    const char* dot = std::strrchr(name, '.');
    register_restorer(dot ? dot + 1 : name, &from_bytes_method<T>);
    table.push_back({"__reduce__", reinterpret_cast<PyCFunction>(&noargs_call<T, reduce_method<T>>), METH_NOARGS,
                     kReduceDoc});
    table.push_back({"__reduce_ex__", &reduce_ex_method<T>, METH_O, kReduceExDoc});
    table.push_back({"__copy__", &same_instance, METH_NOARGS, kCopyDoc});
    table.push_back({"__deepcopy__", &same_instance, METH_O, kDeepcopyDoc});
  }
}

// ---- class objects -------------------------------------------------------

inline constexpr const char* kReversedDoc = "__reversed__($self)\n--\n\nIterate over the items from the last to the first.";

// Builds the heap type "builtins.<Name>": final (no BASETYPE), no __dict__,
// no weak references, not GC-tracked, not immutable. Adds tp_dealloc; when
// the class has mp_subscript, the derived sq_item and __reversed__ (not
// sq_length: the class stays a mapping-protocol object for len()); when it
// has a byte format, the pickling and copying members.
template <class T>
PyTypeObject* create_class(const char* name, const char* doc, PyMethodDef* methods,
                           std::initializer_list<PyType_Slot> slots, unsigned long extra_flags = 0) {
  std::vector<PyType_Slot> all{{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
                               {Py_tp_doc, const_cast<char*>(doc)}};
  bool subscript = false;
  for (const PyType_Slot& s : slots) {
    all.push_back(s);
    if (s.slot == Py_mp_subscript) {
      all.push_back({Py_sq_item, reinterpret_cast<void*>(&item_slot)});
      subscript = true;
    }
  }
  // The type keeps pointing at its method table: one table per class, made once.
  static std::vector<PyMethodDef> table = [&] {
    std::vector<PyMethodDef> t;
    for (PyMethodDef* m = methods; m && m->ml_name; ++m) t.push_back(*m);
    if (subscript) t.push_back({"__reversed__", &reversed_method, METH_NOARGS, kReversedDoc});
    add_pickling<T>(name, t);
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  if (table.size() > 1) all.push_back({Py_tp_methods, table.data()});
  all.push_back({0, nullptr});
  PyType_Spec spec{name, static_cast<int>(sizeof(Instance<T>)), 0,
                   static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | extra_flags), all.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// The class object of T, made by create() at the first call and kept for the
// life of the process; racing first callers all get the same object.
template <class T, class Create>
PyTypeObject* class_once(Create&& create) noexcept {
  static std::atomic<PyTypeObject*> cache{nullptr};
  if (PyTypeObject* type = cache.load(std::memory_order_acquire)) return type;
  PyTypeObject* made = barrier<PyTypeObject*>(nullptr, create);
  if (!made) return nullptr;
  PyTypeObject* expected = nullptr;
  if (!cache.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

template <class F>
void* slot_fn(F* f) noexcept {
  return reinterpret_cast<void*>(f);
}

}  // namespace quarn::py

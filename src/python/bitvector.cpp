// quarn.BitVector and its iterator quarn's BitVectorIter.
#include "core/bits/bitvec.hpp"
#include "core/base/memory.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/numpy_protocols.hpp"

namespace quarn::py {
namespace {

using bitvec::BitVector;

// An iterator owns a private copy of the vector, so it outlives its source.
struct BitVectorIter {
  // Copied from the source while the source's shared borrow is held, and used through the
  // iterator's exclusive borrow from then on.
  BitVector bits;
  // Index of the bit the next call yields. It stops at bits.len(), so an exhausted iterator stays
  // exhausted.
  std::uint64_t next = 0;
};

}  // namespace

// Both specialisations must be declared before the functions below use them, or those uses would
// instantiate the primary template. The definitions stand at the end because their tables name
// these functions.
template <>
PyTypeObject* type_object<BitVectorIter>() noexcept;
template <>
PyTypeObject* type_object<BitVector>() noexcept;

namespace {

// A Signature is passed to method() and constructor() as a reference template argument, so it
// needs static storage. Its parameters must match, in number and order, those of the bound
// function after the const BitVector&: convert_all pairs them by index and passes the name along
// with each argument.
constexpr Signature kNew{"BitVector.__new__()", {{"bits"}}};
constexpr Signature kRank{"BitVector.rank()", {{"i"}}};
constexpr Signature kRank0{"BitVector.rank0()", {{"i"}}};
constexpr Signature kSelect{"BitVector.select()", {{"k"}}};
constexpr Signature kSelect0{"BitVector.select0()", {{"k"}}};
constexpr Signature kGet{"BitVector.get()", {{"i"}}};
constexpr Signature kFromBytes{"BitVector.from_bytes()", {{"data"}}};
constexpr Signature kArray{"BitVector.__array__()", {{"dtype", false}, {"copy", false}}};

// A nullopt means the exception is already set; the constructor then returns null without
// allocating an instance.
std::optional<BitVector> create(PyObject* bits) { return read_bits(bits); }

PyObject* rank(const BitVector& bv, std::uint64_t i) { return py_int(bv.rank1(i)); }
PyObject* rank0(const BitVector& bv, std::uint64_t i) { return py_int(bv.rank0(i)); }
// A k with no matching bit is an ordinary result here: the empty optional becomes None and no
// exception is raised.
PyObject* select(const BitVector& bv, std::uint64_t k) { return py_optional(bv.select1(k)); }
PyObject* select0(const BitVector& bv, std::uint64_t k) { return py_optional(bv.select0(k)); }
PyObject* get(const BitVector& bv, std::uint64_t i) { return py_bool(bv.get(i)); }
PyObject* count_ones(const BitVector& bv) { return py_int(bv.count_ones()); }

// Expands to one byte per bit, so 1,000 bits need a 1,000-byte buffer, which is then moved into
// the NumPy wrapper. __array__ goes through this function too.
PyObject* to_numpy(const BitVector& bv) {
  auto bits = memory::fresh_vector<std::uint8_t>(bv.len());
  bv.unpack_bools(bits.data());
  return numpy::wrap_bool(std::move(bits));
}

constexpr Signature kRankMany{"BitVector.rank_many()", {{"positions"}}};
constexpr Signature kRank0Many{"BitVector.rank0_many()", {{"positions"}}};
constexpr Signature kSelectMany{"BitVector.select_many()", {{"ks"}}};
constexpr Signature kSelect0Many{"BitVector.select0_many()", {{"ks"}}};
constexpr Signature kGetMany{"BitVector.get_many()", {{"positions"}}};

PyObject* rank_many(const BitVector& bv, const Positions& p) {
  return count_batch(p, "rank", [&](std::uint64_t i) { return bv.rank1(i); });
}
PyObject* rank0_many(const BitVector& bv, const Positions& p) {
  return count_batch(p, "rank0", [&](std::uint64_t i) { return bv.rank0(i); });
}
// An int64 array has no place for None, so a missing position becomes -1, which no real position
// can equal.
PyObject* select_many(const BitVector& bv, const Positions& ks) {
  return batch<std::int64_t>(ks, [&](std::uint64_t k) { return position_or_minus_one(bv.select1(k)); });
}
PyObject* select0_many(const BitVector& bv, const Positions& ks) {
  return batch<std::int64_t>(ks, [&](std::uint64_t k) { return position_or_minus_one(bv.select0(k)); });
}
PyObject* get_many(const BitVector& bv, const Positions& p) {
  return batch<std::uint8_t>(p, [&](std::uint64_t i) { return bv.get(i); });
}

constexpr Signature kFromPositions{"BitVector.from_positions()", {{"positions"}, {"length"}}};
constexpr Signature kFromPacked{"BitVector.from_packed()", {{"data"}, {"length"}}};

// Shared end of the class methods that build a vector. An empty optional passes on the reader's
// exception as null. The result has the defining class, since classcall drops the cls argument.
PyObject* new_instance(std::optional<BitVector> bits) {
  if (!bits) return nullptr;
  PyTypeObject* type = type_object<BitVector>();
  return type ? make_instance(type, std::move(*bits)) : nullptr;
}
PyObject* from_positions(const Positions& positions, std::uint64_t length) {
  return new_instance(bits_from_positions(positions.values, length));
}
PyObject* from_packed(PyObject* data, std::uint64_t length) { return new_instance(bits_from_packed(data, length)); }

// The index is unsigned, so a negative key must already have been resolved against the length
// before it gets here.
PyObject* item(const BitVector& bv, std::uint64_t i) { return py_bool(bv.get(i)); }

// One bit alone costs about what unpacking three in sequence does.
PyObject* slice(const BitVector& bv, const SliceRange& r) {
  // The callback writes n bits starting at begin, one byte each, to dst. The final 3 is the cost
  // ratio stated above.
  return slice_array<std::uint8_t>(
      r, [&](std::uint64_t begin, std::uint64_t n, std::uint8_t* dst) { bv.unpack_bools(begin, n, dst); }, 3);
}

// a & b, a | b, a ^ b of two BitVectors of one length; any other operand is
// NotImplemented, so that Python tries the other side and then raises
// TypeError (a NumPy array on the other side answers with an array).
template <bitvec::BitOp Op>
PyObject* bitwise_slot(PyObject* a, PyObject* b) noexcept {
  // This slot is installed without the unary_slot wrapper, so it does its own type check, barrier
  // and borrows.
  PyTypeObject* type = type_object<BitVector>();
  if (!type) return nullptr;
  // Python may call the slot with the BitVector on either side, so both operands are checked
  // before either is cast to an instance. Exact comparison is enough because the class cannot be
  // subclassed.
  if (Py_TYPE(a) != type || Py_TYPE(b) != type) Py_RETURN_NOTIMPLEMENTED;
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    // Borrowing comes before the values are touched: it refuses an instance that was never built
    // and reads a deferred one. With bv & bv both guards look at the same flag, and both are
    // granted because shared borrows exclude nothing.
    SharedBorrow guard_a(instance<BitVector>(a).borrow);
    if (!guard_a) return nullptr;
    SharedBorrow guard_b(instance<BitVector>(b).borrow);
    if (!guard_b) return nullptr;
    const BitVector& x = instance<BitVector>(a).value;
    const BitVector& y = instance<BitVector>(b).value;
    // Two BitVectors of different lengths are a definite error, so 8 bits against 9 raises
    // ValueError and does not fall back to NotImplemented.
    if (x.len() != y.len()) {
      PyErr_Format(PyExc_ValueError, "operands must have equal lengths, not %llu and %llu",
                   static_cast<unsigned long long>(x.len()), static_cast<unsigned long long>(y.len()));
      return nullptr;
    }
    // The optional lets the callback construct the result in place; it must have run by the time
    // run_batch returns, since the result is dereferenced right after.
    std::optional<BitVector> result;
    // The size passed is in whole 64-bit units: 6,400 bits give 100, and fewer than 64 give 0.
    run_batch(x.len() / 64, [&] { result.emplace(BitVector::combine(Op, x, y)); });
    return make_instance(type, std::move(*result));
  });
}

// Needs no guard or barrier of its own: unary_slot holds the shared borrow and stops exceptions
// around this call.
PyObject* invert(const BitVector& bv) {
  PyTypeObject* type = type_object<BitVector>();
  if (!type) return nullptr;
  std::optional<BitVector> result;
  run_batch(bv.len() / 64, [&] { result.emplace(bv.complement()); });
  return make_instance(type, std::move(*result));
}

// The casts match %llu whatever type std::uint64_t is on the platform. The six-bit example in kDoc
// prints as BitVector(len=6, ones=4).
PyObject* repr(const BitVector& bv) {
  return PyUnicode_FromFormat("BitVector(len=%llu, ones=%llu)", static_cast<unsigned long long>(bv.len()),
                              static_cast<unsigned long long>(bv.count_ones()));
}

// The type is fetched first, so no copy of the vector is made when creating the class fails.
PyObject* iter(const BitVector& bv) {
  PyTypeObject* type = type_object<BitVectorIter>();
  return type ? make_instance(type, BitVectorIter{bv, 0}) : nullptr;
}

// __next__ advances the position, so it takes the iterator's exclusive borrow.
PyObject* next(PyObject* self) noexcept {
  // Held until return, so an overlapping call on the same iterator gets a RuntimeError and cannot
  // advance the position twice. An iterator that was never built is refused here as well.
  ExclusiveBorrow guard(instance<BitVectorIter>(self).borrow);
  if (!guard) return nullptr;
  BitVectorIter& it = instance<BitVectorIter>(self).value;
  if (it.next >= it.bits.len()) return nullptr;  // no exception set: StopIteration
  // Checked before the position moves, so an interrupted call skips no bit.
  if (interrupted_at(it.next)) return nullptr;     // list(bv) and the like loop in C
  // The post-increment reads the old index: with next at 2 this returns bit 2 and leaves 3.
  return py_bool(it.bits.get(it.next++));
}

// The text up to the "--" line is what CPython exposes as __text_signature__, and it must begin
// with the class's bare name. In the example, rank(4) counts 1, 0, 1, 1 and gives 3; the set bits
// lie at 0, 2, 3 and 5, so select(2) is 3.
constexpr const char* kDoc =
    "BitVector(bits)\n--\n\nSuccinct bit vector with O(1) rank and select.\n\nSpace: n + o(n) bits.\n\n"
    "Construct from a list of bools or a numpy bool array:\n\n"
    "    bv = BitVector([True, False, True, True, False, True])\n"
    "    bv.rank(4)   # 3\n"
    "    bv.select(2) # 3  (position of 3rd set bit, 0-indexed)";

}  // namespace

template <>
PyTypeObject* type_object<BitVector>() noexcept {
  // A failed creation is not cached, so the next call tries again. Threads racing on the first
  // call may each build a type, but only one is kept and the others are released.
  return class_once<BitVector>([] {
    // The form with a Signature makes a fastcall method with keywords, the form without one a
    // no-argument method. create_class copies entries up to the null name, so that last entry must
    // stay.
    static PyMethodDef methods[] = {
        method<kRank, rank>("rank", "rank($self, i)\n--\n\nCount set bits in [0, i). O(1) time."),
        method<kRank0, rank0>("rank0", "rank0($self, i)\n--\n\nCount unset bits in [0, i). O(1) time."),
        method<kSelect, select>("select",
                                "select($self, k)\n--\n\nPosition of the k-th set bit (0-indexed). O(1) time.\n\n"
                                "Returns None if k >= count_ones."),
        method<kSelect0, select0>("select0",
                                  "select0($self, k)\n--\n\nPosition of the k-th unset bit (0-indexed). O(1) time.\n\n"
                                  "Returns None if k >= count_zeros."),
        method<kGet, get>("get", "get($self, i)\n--\n\nReturn True if the bit at index i is set."),
        method<count_ones>("count_ones", "count_ones($self)\n--\n\nNumber of set bits in the entire vector."),
        method<to_numpy>("to_numpy", "to_numpy($self)\n--\n\nExport all bits as a numpy boolean array."),
        method<to_bytes_method<BitVector>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<BitVector>>("from_bytes", kFromBytesDoc),
        class_method<kFromPositions, from_positions>(
            "from_positions",
            "from_positions($cls, positions, length)\n--\n\nBitVector of length bits, set at the given positions "
            "(any integers below length, in any order, repeats allowed)."),
        class_method<kFromPacked, from_packed>(
            "from_packed",
            "from_packed($cls, data, length)\n--\n\nBitVector of the first length bits of data (bytes-like or a "
            "uint8 array), packed as numpy.packbits(bits, bitorder=\"little\") packs them."),
        method<kRankMany, rank_many>(
            "rank_many", "rank_many($self, positions)\n--\n\nrank(i) for every i in positions, as a numpy int64 array."),
        method<kRank0Many, rank0_many>(
            "rank0_many",
            "rank0_many($self, positions)\n--\n\nrank0(i) for every i in positions, as a numpy int64 array."),
        method<kSelectMany, select_many>("select_many",
                                         "select_many($self, ks)\n--\n\nselect(k) for every k in ks, as a numpy "
                                         "int64 array (-1 where select gives None)."),
        method<kSelect0Many, select0_many>("select0_many",
                                           "select0_many($self, ks)\n--\n\nselect0(k) for every k in ks, as a numpy "
                                           "int64 array (-1 where select0 gives None)."),
        method<kGetMany, get_many>(
            "get_many", "get_many($self, positions)\n--\n\nget(i) for every i in positions, as a numpy bool array."),
        method<sizeof_method<BitVector>>("__sizeof__", kSizeofDoc),
        method<kArray, array_method<BitVector, to_numpy>>("__array__", kArrayDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    // Having Py_mp_subscript makes create_class add sq_item and __reversed__, and the byte format
    // adds pickling and copying. The part of the name after the dot is the key registered for
    // unpickling, so renaming the class affects existing pickles.
    return create_class<BitVector>("builtins.BitVector", kDoc, methods,
                                   {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                    {Py_mp_length, slot_fn(&length_slot<BitVector>)},
                                    {Py_mp_subscript, slot_fn(&sliceable_subscript_slot<BitVector, item, slice>)},
                                    {Py_tp_iter, slot_fn(&unary_slot<BitVector, iter>)},
                                    {Py_nb_and, slot_fn(&bitwise_slot<bitvec::BitOp::And>)},
                                    {Py_nb_or, slot_fn(&bitwise_slot<bitvec::BitOp::Or>)},
                                    {Py_nb_xor, slot_fn(&bitwise_slot<bitvec::BitOp::Xor>)},
                                    {Py_nb_invert, slot_fn(&unary_slot<BitVector, invert>)},
                                    {Py_tp_repr, slot_fn(&unary_slot<BitVector, repr>)}});
  });
}

template <>
PyTypeObject* type_object<BitVectorIter>() noexcept {
  // Calling this type from Python raises TypeError; instances come from iter(), which allocates
  // them directly. PyObject_SelfIter returns the iterator itself, so a loop over a partly used one
  // continues where it stopped.
  return class_once<BitVectorIter>([] {
    return create_class<BitVectorIter>("builtins.BitVectorIter", "", nullptr,
                                       {{Py_tp_iter, slot_fn(&PyObject_SelfIter)}, {Py_tp_iternext, slot_fn(&next)}},
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION);
  });
}

}  // namespace quarn::py

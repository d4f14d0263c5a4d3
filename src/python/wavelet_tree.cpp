// quarn.WaveletTree: access, rank, select and range queries over an integer
// alphabet.
#include "core/base/memory.hpp"
#include "core/wavelet/wavelet.hpp"

#include <algorithm>

#include "core/base/memory.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/broadcast.hpp"
#include "python/contents.hpp"
#include "python/numpy_protocols.hpp"

namespace quarn::py {
namespace {

using wavelet::WaveletTree;

// Each signature is paired with its function as template arguments, in the method table or the
// constructor slot, so its names must stay in the order of that function's parameters after wt.
constexpr Signature kNew{"WaveletTree.__new__()", {{"data"}, {"sigma"}}};
constexpr Signature kRank{"WaveletTree.rank()", {{"symbol"}, {"i"}}};
constexpr Signature kSelect{"WaveletTree.select()", {{"symbol"}, {"k"}}};
constexpr Signature kAccess{"WaveletTree.access()", {{"i"}}};
constexpr Signature kFromBytes{"WaveletTree.from_bytes()", {{"data"}}};

// sigma is converted by the binder, before the data is read.
std::optional<WaveletTree> create(PyObject* data, std::uint32_t sigma) {
  // An empty result becomes nullopt, which tells the constructor that no tree was built; the tree
  // is made only from values that were read in full.
  auto values = extract_uint32_values(data, /*accept_int64_arrays=*/false);
  if (!values) return std::nullopt;
  return WaveletTree(*values, sigma);
}

PyObject* rank(const WaveletTree& wt, std::uint32_t symbol, std::uint64_t i) { return py_int(wt.rank(symbol, i)); }
// A missing occurrence comes back from the core as an empty optional and reaches Python as None,
// whereas select_many has to use a number for it.
PyObject* select(const WaveletTree& wt, std::uint32_t symbol, std::uint64_t k) {
  return py_optional(wt.select(symbol, k));
}
// Also answers wt[i] through the subscript slot of the class, so a change here alters both ways of
// reading one symbol.
PyObject* access(const WaveletTree& wt, std::uint64_t i) { return py_int(wt.access(i)); }

constexpr Signature kAccessMany{"WaveletTree.access_many()", {{"positions"}}};
constexpr Signature kRankMany{"WaveletTree.rank_many()", {{"symbols"}, {"positions"}}};
constexpr Signature kSelectMany{"WaveletTree.select_many()", {{"symbols"}, {"ks"}}};

// The core batches fill a fresh array of the answers' dtype.
template <class Out, class Fill>
PyObject* core_batch(std::size_t n, Fill&& fill) {
  // Sized before the batch starts, so fill writes straight into the buffer that becomes the array.
  // The spans that fill reads must hold n entries too, and the fills passed in below work on C++
  // buffers without touching Python objects.
  std::vector<Out> out(n);
  run_batch(n, [&] { fill(std::span<Out>(out)); });
  return answers_array(std::move(out));
}

PyObject* access_many(const WaveletTree& wt, const Positions& p) {
  return core_batch<std::uint32_t>(p.values.size(), [&](std::span<std::uint32_t> out) { wt.access_many(p.values, out); });
}
PyObject* rank_many(const WaveletTree& wt, const Symbols& symbols, Positions& p) {
  // Broadcasting takes p as non-const and may change it, so p's size is read after this call, not
  // before. A failure ends the method before any counting.
  if (!broadcast(symbols, p)) return nullptr;
  std::vector<std::int64_t> counts(p.values.size());
  // The counts live in a signed vector because the result is an int64 array, while the core writes
  // them through an unsigned view of the same storage.
  run_batch(counts.size(), [&] { wt.rank_many(symbols.values, p.values, as_unsigned(counts)); });
  return counts_array(std::move(counts), p, "rank");
}
PyObject* select_many(const WaveletTree& wt, const Symbols& symbols, Positions& ks) {
  if (!broadcast(symbols, ks)) return nullptr;
  // Signed output leaves room for -1, which marks a k without an occurrence; an integer array has
  // no place for the None that select returns.
  return core_batch<std::int64_t>(ks.values.size(), [&](std::span<std::int64_t> out) {
    wt.select_many(symbols.values, ks.values, out);
  });
}

// The symbols at positions start, start + step, ... through the batch
// access, a stretch of positions at a time.
PyObject* symbols_at(const WaveletTree& wt, const SliceRange& r) {
  auto out = memory::fresh_vector<std::uint32_t>(r.count);
  run_batch(r.count, [&] {
    // Bounds the scratch list of positions to 65536 entries however long the slice is. A slice of
    // 150000 symbols runs as stretches of 65536, 65536 and 18928, which together write each
    // element of out once. An empty slice skips the loop.
    constexpr std::uint64_t kStretch = 1 << 16;
    std::vector<std::uint64_t> positions(std::min(kStretch, r.count));
    for (std::uint64_t k0 = 0; k0 < r.count; k0 += kStretch) {
      const std::uint64_t m = std::min(kStretch, r.count - k0);
      // A negative step becomes a huge unsigned number, and the product and sum wrap modulo 2^64
      // back to the right index. With start 9, step -3 and k0 + t = 2, the result is 9 - 6 = 3.
      // Doing this in signed arithmetic would need separate care for overflow.
      for (std::uint64_t t = 0; t < m; ++t) positions[t] = r.start + (k0 + t) * static_cast<std::uint64_t>(r.step);
      // The last stretch may be shorter than the scratch list, so both spans are cut to m;
      // otherwise stale positions from the stretch before would be read again and the output span
      // would run past its end.
      wt.access_many(std::span(positions).first(m), std::span(out).subspan(k0, m));
    }
  });
  return answers_array(std::move(out));
}

// Both parameters carry a false flag that the other signatures leave out, since NumPy's protocol
// may call __array__ without either of them.
constexpr Signature kArray{"WaveletTree.__array__()", {{"dtype", false}, {"copy", false}}};

constexpr Signature kRangeCount{"WaveletTree.range_count()", {{"start"}, {"stop"}, {"lo"}, {"hi"}}};
constexpr Signature kQuantile{"WaveletTree.quantile()", {{"start"}, {"stop"}, {"k"}}};
constexpr Signature kRangeNextValue{"WaveletTree.range_next_value()", {{"start"}, {"stop"}, {"value"}}};

// The bounds lo and hi are 64-bit although symbols are 32-bit, so a bound above every symbol
// reaches the core unchanged instead of being narrowed.
PyObject* range_count(const WaveletTree& wt, std::uint64_t start, std::uint64_t stop, std::uint64_t lo,
                      std::uint64_t hi) {
  return py_int(wt.range_count(start, stop, lo, hi));
}
PyObject* quantile(const WaveletTree& wt, std::uint64_t start, std::uint64_t stop, std::uint64_t k) {
  // The core gets stop as the caller gave it; an empty answer is the sign that k is too large, and
  // what follows merely builds the error text.
  const std::optional<std::uint32_t> symbol = wt.quantile(start, stop, k);
  if (symbol) return py_int(*symbol);
  stop = std::min(stop, wt.len());  // clamped like the query
  // The comparison keeps the unsigned subtraction from wrapping when start is at or past stop. On
  // a tree of 8 symbols, start 5, stop 100 and k 3 clamp stop to 8 and report k (3) out of range
  // for 3 positions; start 8 and stop 5 report 0 positions.
  const std::uint64_t size = start < stop ? stop - start : 0;
  // The casts match %llu on platforms where std::uint64_t is unsigned long rather than unsigned
  // long long.
  PyErr_Format(PyExc_IndexError, "k (%llu) out of range for %llu positions", static_cast<unsigned long long>(k),
               static_cast<unsigned long long>(size));
  return nullptr;
}
PyObject* range_next_value(const WaveletTree& wt, std::uint64_t start, std::uint64_t stop, std::uint64_t value) {
  const std::optional<std::uint32_t> symbol = wt.range_next_value(start, stop, value);
  // Both branches must hand the caller a reference it owns, hence Py_NewRef on None instead of
  // returning the bare pointer.
  return symbol ? py_int(*symbol) : Py_NewRef(Py_None);
}

PyObject* sigma(const WaveletTree& wt) { return py_int(wt.sigma()); }

// Decodes the whole sequence in one core call instead of one access per position, then moves the
// buffer into the array. __array__ is built on this function as well, so its result must stay a
// complete uint32 array in order.
PyObject* to_numpy(const WaveletTree& wt) {
  std::vector<std::uint32_t> symbols = memory::fresh_vector<std::uint32_t>(wt.len());
  run_batch(symbols.size(), [&] { wt.decode(symbols); });
  return numpy::wrap_uint32(std::move(symbols));
}

constexpr Signature kRangeSymbols{"WaveletTree.range_symbols()", {{"start"}, {"stop"}}};
constexpr Signature kTopK{"WaveletTree.top_k()", {{"start"}, {"stop"}, {"k"}}};

// (symbols, counts): a uint32 and an int64 array.
PyObject* symbol_counts(WaveletTree::SymbolCounts&& found) {
  // If the first array can't be made, the second is not attempted, so the first error stays the
  // one reported. The null counts then covers both failures in the final test. PyTuple_Pack takes
  // its own references, and the two Refs drop theirs on return.
  Ref symbols(numpy::result_uint32(std::move(found.symbols)));
  Ref counts(symbols ? numpy::result_int64(std::move(found.counts)) : nullptr);
  return counts ? PyTuple_Pack(2, symbols.get(), counts.get()) : nullptr;
}
PyObject* range_symbols(const WaveletTree& wt, std::uint64_t start, std::uint64_t stop) {
  return symbol_counts(wt.range_symbols(start, stop));
}
PyObject* top_k(const WaveletTree& wt, std::uint64_t start, std::uint64_t stop, std::int64_t k) {
  // A negative k is raised to 0 before the cast and so yields empty arrays. Cast directly, -1
  // would become 2^64 - 1 and ask for every distinct symbol.
  return symbol_counts(wt.top_k(start, stop, static_cast<std::uint64_t>(std::max<std::int64_t>(k, 0))));
}

// CPython reads the text up to the "--" line as the signature shown by inspect and help, and
// strips it from __doc__. It does so only if the text starts with the class name and an opening
// parenthesis; the method docs follow the same form.
constexpr const char* kDoc =
    "WaveletTree(data, sigma)\n--\n\nWavelet tree for rank/select over arbitrary integer alphabets.\n\n"
    "Space: n*ceil(log2(sigma)) + o(n*log(sigma)) bits.\n\n"
    "Construct from a list or numpy array and alphabet size:\n\n"
    "    wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], sigma=4)\n"
    "    wt.access(0)      # 3\n"
    "    wt.rank(3, 8)     # 2\n"
    "    wt.select(3, 0)   # 0";

}  // namespace

template <>
PyTypeObject* type_object<WaveletTree>() noexcept {
  return class_once<WaveletTree>([] {
    // Static because the type's method descriptors keep pointers into this table, which must
    // therefore outlive the lambda. The null entry at the end is how CPython finds where the table
    // stops.
    static PyMethodDef methods[] = {
        method<kRank, rank>("rank",
                            "rank($self, symbol, i)\n--\n\nCount occurrences of symbol in [0, i). O(log(sigma)) time."),
        method<kSelect, select>("select",
                                "select($self, symbol, k)\n--\n\n"
                                "Position of the k-th occurrence of symbol (0-indexed). O(log(sigma)) time.\n\n"
                                "Returns None if fewer than k+1 occurrences exist."),
        method<kAccess, access>("access", "access($self, i)\n--\n\nReturn the symbol at index i. O(log(sigma)) time."),
        method<kAccessMany, access_many>(
            "access_many",
            "access_many($self, positions)\n--\n\naccess(i) for every i in positions, as a numpy uint32 array."),
        method<kRankMany, rank_many>("rank_many",
                                     "rank_many($self, symbols, positions)\n--\n\nrank(symbol, i) for every i in "
                                     "positions, as a numpy int64 array.\n\nsymbols is one symbol for all, or one "
                                     "per position (broadcast like NumPy)."),
        method<kSelectMany, select_many>("select_many",
                                         "select_many($self, symbols, ks)\n--\n\nselect(symbol, k) for every k in ks, "
                                         "as a numpy int64 array (-1 where select gives None).\n\nsymbols is one "
                                         "symbol for all, or one per k (broadcast like NumPy)."),
        method<kRangeCount, range_count>(
            "range_count",
            "range_count($self, start, stop, lo, hi)\n--\n\n"
            "Number of positions in [start, stop) whose symbol lies in [lo, hi). O(log(sigma)) time."),
        method<kQuantile, quantile>("quantile",
                                    "quantile($self, start, stop, k)\n--\n\n"
                                    "The k-th smallest symbol (0-indexed) among positions [start, stop). "
                                    "O(log(sigma)) time.\n\nRaises IndexError if k >= the number of positions."),
        method<kRangeNextValue, range_next_value>(
            "range_next_value",
            "range_next_value($self, start, stop, value)\n--\n\n"
            "The smallest symbol >= value among positions [start, stop), or None. O(log(sigma)) time."),
        method<kRangeSymbols, range_symbols>(
            "range_symbols",
            "range_symbols($self, start, stop)\n--\n\n"
            "The distinct symbols among positions [start, stop) in increasing order and how often each occurs, "
            "as (uint32 array, int64 array).\n\nTime grows with the number of distinct symbols, not the range."),
        method<kTopK, top_k>("top_k",
                             "top_k($self, start, stop, k)\n--\n\n"
                             "The k most frequent symbols among positions [start, stop), most frequent first and "
                             "ties by the smaller symbol, with their counts, as (uint32 array, int64 array).\n\n"
                             "k <= 0 gives empty arrays; k above the number of distinct symbols gives them all."),
        method<to_numpy>("to_numpy", "to_numpy($self)\n--\n\nAll symbols, in order, as a numpy uint32 array."),
        method<to_bytes_method<WaveletTree>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<WaveletTree>>("from_bytes", kFromBytesDoc),
        method<sizeof_method<WaveletTree>>("__sizeof__", kSizeofDoc),
        method<kArray, array_method<WaveletTree, to_numpy>>("__array__", kArrayDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    // Must also outlive the lambda, as the property descriptors point into it. Without a setter,
    // sigma is read-only from Python.
    static PyGetSetDef attributes[] = {
        property<sigma>("sigma", "The alphabet size given at construction: symbols lie in [0, sigma)."),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // An integer subscript goes to access and a slice to symbols_at, so wt[i] gives an int and
    // wt[a:b:c] a uint32 array. The constructor slot binds kNew's data and sigma to create.
    return create_class<WaveletTree>("builtins.WaveletTree", kDoc, methods,
                                     {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                      {Py_tp_getset, attributes},
                                      {Py_mp_length, slot_fn(&length_slot<WaveletTree>)},
                                      {Py_mp_subscript, slot_fn(&sliceable_subscript_slot<WaveletTree, access, symbols_at>)},
                                      {Py_tp_repr, slot_fn(&unary_slot<WaveletTree, repr_len<WaveletTree>>)}});
  });
}

}  // namespace quarn::py

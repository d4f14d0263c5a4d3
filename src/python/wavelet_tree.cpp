// quarn.WaveletTree: access, rank and select over an integer alphabet.
#include "core/wavelet.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"

namespace quarn::py {
namespace {

using wavelet::WaveletTree;

constexpr Signature kNew{"WaveletTree.__new__()", {{"data"}, {"sigma"}}};
constexpr Signature kRank{"WaveletTree.rank()", {{"symbol"}, {"i"}}};
constexpr Signature kSelect{"WaveletTree.select()", {{"symbol"}, {"k"}}};
constexpr Signature kAccess{"WaveletTree.access()", {{"i"}}};

// sigma is converted by the binder, before the data is read.
std::optional<WaveletTree> create(PyObject* data, std::uint32_t sigma) {
  auto values = extract_uint32_values(data, /*accept_int64_arrays=*/false);
  if (!values) return std::nullopt;
  return WaveletTree(*values, sigma);
}

PyObject* rank(const WaveletTree& wt, std::uint32_t symbol, std::uint64_t i) { return py_int(wt.rank(symbol, i)); }
PyObject* select(const WaveletTree& wt, std::uint32_t symbol, std::uint64_t k) {
  return py_optional(wt.select(symbol, k));
}
PyObject* access(const WaveletTree& wt, std::uint64_t i) { return py_int(wt.access(i)); }

constexpr Signature kAccessMany{"WaveletTree.access_many()", {{"positions"}}};
constexpr Signature kRankMany{"WaveletTree.rank_many()", {{"symbol"}, {"positions"}}};
constexpr Signature kSelectMany{"WaveletTree.select_many()", {{"symbol"}, {"ks"}}};

PyObject* access_many(const WaveletTree& wt, const Positions& p) {
  return batch<std::uint32_t>(p, [&](std::uint64_t i) { return wt.access(i); });
}
PyObject* rank_many(const WaveletTree& wt, std::uint32_t symbol, const Positions& p) {
  return count_batch(p, "rank", [&](std::uint64_t i) { return wt.rank(symbol, i); });
}
PyObject* select_many(const WaveletTree& wt, std::uint32_t symbol, const Positions& ks) {
  return batch<std::int64_t>(ks, [&](std::uint64_t k) { return position_or_minus_one(wt.select(symbol, k)); });
}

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
                                     "rank_many($self, symbol, positions)\n--\n\nrank(symbol, i) for every i in "
                                     "positions, as a numpy int64 array."),
        method<kSelectMany, select_many>("select_many",
                                         "select_many($self, symbol, ks)\n--\n\nselect(symbol, k) for every k in ks, "
                                         "as a numpy int64 array (-1 where select gives None)."),
        method<sizeof_method<WaveletTree>>("__sizeof__", kSizeofDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return create_class<WaveletTree>("builtins.WaveletTree", kDoc, methods,
                                     {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                      {Py_mp_length, slot_fn(&length_slot<WaveletTree>)},
                                      {Py_mp_subscript, slot_fn(&subscript_slot<WaveletTree, access>)},
                                      {Py_tp_repr, slot_fn(&unary_slot<WaveletTree, repr_len<WaveletTree>>)}});
  });
}

}  // namespace quarn::py

// Batch queries over arrays: the arguments are read once into a private
// copy, the core loop runs without the interpreter lock for large batches
// (the structures are immutable, and the caller's reference keeps the
// instance alive), and the answers go to NumPy without a second copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "python/contents.hpp"
#include "python/errors.hpp"
#include "python/numpy_bridge.hpp"

namespace quarn::py {

// The positions, ranks or indices argument of a *_many method. Read by the
// contents rules, so its errors are not wrapped with the parameter name.
struct Positions {
  std::vector<std::uint64_t> values;
};
inline bool convert(PyObject* obj, const char*, Positions& out) {
  auto values = read_positions(obj);
  if (!values) return false;
  out.values = std::move(*values);
  return true;
}

// Below this many queries the lock round trip (a few hundred ns) is not worth
// it; above it, it costs under 1% of the loop and lets other threads query too.
inline constexpr std::size_t kReleaseLockAt = 4096;

// A loop that allocates (a sweep's scratch, a set operation's answer) may
// throw std::bad_alloc; without_lock hands it back with the lock held.
template <class Loop>
void run_batch(std::size_t n, Loop&& loop) {
  if (n < kReleaseLockAt) return loop();
  without_lock(loop);
}

inline PyObject* answers_array(std::vector<std::uint64_t>&& v) { return numpy::result_uint64(std::move(v)); }
inline PyObject* answers_array(std::vector<std::int64_t>&& v) { return numpy::result_int64(std::move(v)); }
inline PyObject* answers_array(std::vector<std::uint32_t>&& v) { return numpy::result_uint32(std::move(v)); }
inline PyObject* answers_array(std::vector<std::uint8_t>&& v) { return numpy::result_bool(std::move(v)); }  // 0/1 bytes

// out[k] = query(args[k]) for every k; Out picks the dtype (uint8 means bool).
template <class Out, class Query>
PyObject* batch(const Positions& args, Query&& query) {
  const std::vector<std::uint64_t>& in = args.values;
  std::vector<Out> out(in.size());
  run_batch(in.size(), [&] {
    for (std::size_t k = 0; k < in.size(); ++k) out[k] = static_cast<Out>(query(in[k]));
  });
  return answers_array(std::move(out));
}

// Counts go to NumPy as int64, as NumPy's own counts do, so that differences
// of counts stay signed. A count of 2^63 or more has no int64: OverflowError
// "{what}({argument}) at index {k} does not fit in int64" names the first.
inline PyObject* raise_count_overflow(const char* what, std::uint64_t argument, std::size_t k) {
  PyErr_Format(PyExc_OverflowError, "%s(%llu) at index %zu does not fit in int64", what,
               static_cast<unsigned long long>(argument), k);
  return nullptr;
}

template <class Query>
PyObject* count_batch(const Positions& args, const char* what, Query&& query) {
  const std::vector<std::uint64_t>& in = args.values;
  std::vector<std::int64_t> out(in.size());
  std::size_t first_too_large = in.size();
  run_batch(in.size(), [&] {
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::uint64_t count = query(in[k]);
      if (count >> 63) [[unlikely]]
        first_too_large = std::min(first_too_large, k);
      out[k] = static_cast<std::int64_t>(count);
    }
  });
  if (first_too_large < in.size()) return raise_count_overflow(what, in[first_too_large], first_too_large);
  return answers_array(std::move(out));
}

// The same for counts a core batch writes as u64: it writes them into the
// int64 answer itself (an integer type and its unsigned twin may alias), so a
// count of 2^63 or more reads back negative and no second array is made.
inline std::span<std::uint64_t> as_unsigned(std::vector<std::int64_t>& counts) noexcept {
  return {reinterpret_cast<std::uint64_t*>(counts.data()), counts.size()};
}
inline PyObject* counts_array(std::vector<std::int64_t>&& counts, const Positions& args, const char* what) {
  for (std::size_t k = 0; k < counts.size(); ++k)
    if (counts[k] < 0) [[unlikely]]
      return raise_count_overflow(what, args.values[k], k);
  return answers_array(std::move(counts));
}

// A select answer: the position, or -1 where the single call gives None.
inline std::int64_t position_or_minus_one(std::optional<std::uint64_t> p) noexcept {
  return p ? static_cast<std::int64_t>(*p) : -1;
}

// For fallible queries: stops at the first Error, which is raised as
// exception_class like the single call would, and returns nothing else.
template <class Out, class Query>
PyObject* batch_or_raise(const Positions& args, PyObject* exception_class, Query&& query) {
  const std::vector<std::uint64_t>& in = args.values;
  std::vector<Out> out(in.size());
  std::optional<error::Error> failure;
  run_batch(in.size(), [&] {
    for (std::size_t k = 0; k < in.size(); ++k) {
      error::Result<Out> r = query(in[k]);
      if (!r) {
        failure.emplace(std::move(r).error());
        return;
      }
      out[k] = r.value();
    }
  });
  if (failure) return raise_core(exception_class, *failure);
  return answers_array(std::move(out));
}

}  // namespace quarn::py

#include "core/sequences/forward_search.hpp"

#include <algorithm>
#include <bit>
#include <span>

namespace quarn::forward_search {
namespace {

// Words of upper counted forward for a probe's bucket before one select0
// finds it instead.
constexpr std::uint64_t kScanWords = 4;

}  // namespace

template <std::uint64_t (*Select)(std::uint64_t, std::uint64_t) noexcept>
[[gnu::always_inline]] inline bool EliasFanoMembership::find(std::uint32_t v) noexcept {
  const bitvec::BitVector& upper = ef_.upper();
  const std::uint32_t l = ef_.l();
  const std::uint64_t h = v >> l;
  if (h > zeros_) {
    if (bucket_start_ >= upper.len()) return false;  // no bucket after the last one
    // Bucket h starts just past the unset bit of rank h - 1.
    std::uint64_t need = h - zeros_, w = bucket_start_ / 64;
    std::uint64_t x = ~upper.data_word(w) & (~std::uint64_t{0} << (bucket_start_ % 64));
    for (std::uint64_t scanned = 0;;) {
      const auto count = static_cast<std::uint64_t>(std::popcount(x));
      if (count >= need) {
        bucket_start_ = 64 * w + Select(x, need - 1) + 1;
        break;
      }
      need -= count;
      if (++scanned == kScanWords || ++w == upper.num_data_words()) {
        const auto zero = upper.select0(h - 1);
        if (!zero) return false;  // fewer buckets: every value is below v (the state stays valid)
        bucket_start_ = *zero + 1;
        break;
      }
      x = ~upper.data_word(w);
    }
    zeros_ = h;
  }
  const std::uint64_t p = bucket_start_;
  if (p >= upper.len()) return false;
  // The bucket's set bits from p; a bucket of 64 or more values (rare) asks next_geq.
  const std::uint64_t w = p / 64, o = p % 64;
  std::uint64_t bits = upper.data_word(w) >> o;
  if (o != 0 && w + 1 < upper.num_data_words()) bits |= upper.data_word(w + 1) << (64 - o);
  const auto size = static_cast<std::uint64_t>(std::countr_one(bits));
  if (size == 0) return false;
  if (l == 0) return true;
  const std::uint64_t mask = (std::uint64_t{1} << l) - 1, low = v & mask, i = p - h;
  const std::uint64_t fields = std::min<std::uint64_t>(4, 64 / l);
  if (size > fields) {
    const elias_fano::Successor s = ef_.next_geq(v);
    return s.index < ef_.len() && s.value == v;
  }
  const std::uint64_t window = ef_.lower_window(i * l);
  std::uint64_t found = 0;
  for (std::uint64_t t = 0; t < fields; ++t) found |= std::uint64_t{(window >> (t * l) & mask) == low} << t;
  return (found & ((std::uint64_t{1} << size) - 1)) != 0;
}

__attribute__((target("bmi,bmi2"))) bool EliasFanoMembership::contains_bmi2(std::uint32_t v) noexcept {
  return find<broadword::select_in_word_pdep>(v);
}

bool EliasFanoMembership::contains_portable(std::uint32_t v) noexcept {
  return find<broadword::select_in_word_broadword>(v);
}

std::uint64_t PartitionedSearch::first_block_from(std::uint32_t v) noexcept {
  // Galloping forward from the last block found, then a binary search.
  const std::span<const std::uint32_t> bases = pef_.bases();
  std::uint64_t lo = block_, step = 1;
  while (lo + step < bases.size() && bases[lo + step] < v) {
    lo += step;
    step *= 2;
  }
  const std::uint64_t hi = std::min<std::uint64_t>(bases.size(), lo + step + 1);
  const auto first = bases.begin() + static_cast<std::ptrdiff_t>(lo);
  const std::uint64_t b =
      lo + static_cast<std::uint64_t>(std::lower_bound(first, bases.begin() + static_cast<std::ptrdiff_t>(hi), v) - first);
  block_ = b == 0 ? 0 : b - 1;
  return b;
}

bool PartitionedSearch::contains(std::uint32_t v) noexcept {
  // Block b starts at v, or v can only lie in block b - 1 (between its base
  // and block b's).
  const std::uint64_t b = first_block_from(v);
  const std::span<const std::uint32_t> bases = pef_.bases();
  if (b < bases.size() && bases[b] == v) return true;
  if (b == 0) return false;
  // v is above block b - 1's base, so a block that holds no value >= v
  // (answer 0) does not hold v.
  return pef_.next_geq_in_block(b - 1, v - bases[b - 1]).value == v - bases[b - 1];
}

}  // namespace quarn::forward_search

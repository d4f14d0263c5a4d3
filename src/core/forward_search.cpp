#include "core/forward_search.hpp"

#include <algorithm>
#include <span>

namespace quarn::forward_search {
elias_fano::Successor PartitionedSearch::next_geq(std::uint32_t v) noexcept {
  // The first block whose base is >= v, galloping forward from the last one
  // found; values equal to v may also end the block before it, asked first.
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
  if (b > 0) {
    const elias_fano::EliasFano& block = pef_.blocks()[b - 1];
    const elias_fano::Successor in_block = block.next_geq(v - bases[b - 1]);
    if (in_block.index < block.len()) return {(b - 1) * pef_.block_size() + in_block.index, bases[b - 1] + in_block.value};
  }
  if (b < bases.size()) return {b * pef_.block_size(), bases[b]};
  return {pef_.len(), 0};
}

}  // namespace quarn::forward_search

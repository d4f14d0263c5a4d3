// The partitioned Elias-Fano constructor from arbitrary, usually unsorted,
// values and an arbitrary block size (0 and sizes past 32 bits included). It
// must never fail or crash and must be deterministic; sorted values must read
// back exactly; the encoding must read back to the same sequence.
#include <algorithm>

#include "common.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"

using namespace quarn;
using partitioned_elias_fano::PartitionedEliasFano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint8_t flags = in.u8();
  std::uint64_t block_size = in.u64();
  const std::uint32_t universe_hint = in.u32();
  switch (flags % 4) {  // mostly small blocks, so that there are many
    case 0: block_size %= 9; break;
    case 1: block_size %= 300; break;
    default: break;
  }
  std::vector<std::uint32_t> values;
  std::uint32_t acc = 0;
  const bool deltas = flags & 4;
  while (in.remaining() >= (deltas ? 1u : 4u)) {
    if (deltas) {
      acc += in.u8();
      values.push_back(acc);
    } else {
      values.push_back(in.u32());
    }
  }
  if (flags & 8) std::sort(values.begin(), values.end());
  const std::uint64_t n = values.size();
  const std::uint32_t universe = flags & 16 ? universe_hint
                                 : n == 0     ? 0
                                              : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                    std::uint64_t{values.back()} + 1, 0xFFFFFFFFu));

  const PartitionedEliasFano pef(values, universe, block_size);
  const PartitionedEliasFano twin(values, universe, block_size);
  const auto bytes = pef.to_bytes();
  FUZZ_CHECK(twin.to_bytes() == bytes);

  const std::uint64_t bs = block_size == 0 ? 1 : block_size > 0xFFFFFFFFu ? std::max<std::uint64_t>(n, 1) : block_size;
  FUZZ_CHECK(pef.len() == n && pef.block_size() == bs && pef.universe() == universe);
  FUZZ_CHECK(pef.num_blocks() == (n + bs - 1) / bs && pef.bases().size() == pef.num_blocks());

  // Model: each block holds its values minus its first (wrapping), bounded by
  // the last of them plus one; its Elias-Fano clamps them into order.
  std::vector<std::uint32_t> model(n);
  for (std::uint64_t start = 0; start < n; start += bs) {
    const std::uint64_t end = std::min(n, start + bs);
    const std::uint32_t base = values[start], spread = values[end - 1] - base;
    const std::uint32_t bound = spread == 0xFFFFFFFFu ? spread : spread + 1;
    std::uint32_t prev = 0;
    for (std::uint64_t j = start; j < end; ++j) {
      prev = std::clamp(static_cast<std::uint32_t>(values[j] - base), prev, bound);
      model[j] = base + prev;
    }
  }
  const bool sorted = std::is_sorted(values.begin(), values.end());
  if (sorted) FUZZ_CHECK(model == values);
  std::vector<std::uint32_t> got(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto x = pef.get(i);
    FUZZ_CHECK(x.ok());
    got[i] = x.value();
    FUZZ_CHECK(got[i] == model[i]);
    if (sorted) FUZZ_CHECK(got[i] == values[i]);
    // The first value of every block is its base, stored exactly.
    if (i % bs == 0) FUZZ_CHECK(got[i] == values[i]);
    FUZZ_CHECK(twin.get(i).value() == got[i]);
  }
  for (std::uint64_t i : fuzz::spread(n, 0)) {
    if (i < n) continue;
    const auto x = pef.get(i);
    FUZZ_CHECK(!x && x.error().kind() == error::Kind::IndexOutOfBounds && x.error().number() == i);
  }

  auto back = PartitionedEliasFano::from_bytes(bytes);
  FUZZ_CHECK(back.ok() && back.value().to_bytes() == bytes);
  for (std::uint64_t i = 0; i < n; ++i) FUZZ_CHECK(back.value().get(i).value() == got[i]);
  // Sorted input is consistent, and so is its decoded copy.
  FUZZ_CHECK(pef.consistent() == sorted && back.value().consistent() == std::is_sorted(got.begin(), got.end()));
  if (sorted) {
    fuzz::check_sorted_queries(pef, got);
    fuzz::check_sorted_queries(back.value(), got);
  }
  return 0;
}

// Reader of the partitioned Elias-Fano byte format. Every accepted input must
// re-encode to itself, and get must give what its block gives (or the error
// for a missing block) without leaving its arrays, whatever the blocks hold,
// and only inside the values each block's upper holds. Inputs with the 64-bit
// magic are read as 64-bit sequences.
#include <cstring>

#include "common.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"

using namespace quarn;

namespace {

template <class PEF>
int check(const std::uint8_t* data, std::size_t size) {
  using V = typename PEF::value_type;
  auto decoded = PEF::from_bytes({data, size});
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == error::Kind::InvalidEncoding);
    return 0;
  }
  const auto& pef = decoded.value();
  const auto out = pef.to_bytes();
  FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);
  FUZZ_CHECK(pef.block_size() >= 1 && pef.block_size() <= 0xFFFFFFFFu);
  FUZZ_CHECK(pef.bases().size() == pef.num_blocks());
  std::uint64_t sum = 0;
  for (std::uint64_t b = 0; b < pef.num_blocks(); ++b) sum += pef.block(b).len();
  FUZZ_CHECK(sum == pef.len());

  const std::uint64_t n = pef.len(), bs = pef.block_size();
  auto args = fuzz::spread(n);
  // Both ends of every block (of the first few hundred).
  for (std::uint64_t b = 0; b < std::min<std::uint64_t>(pef.num_blocks(), 256); ++b) {
    const std::uint64_t stored = pef.block(b).len();
    for (std::uint64_t o : {std::uint64_t{0}, bs - 1, bs, stored - 1, stored}) args.push_back(b * bs + o);
  }
  for (std::uint64_t i : args) {
    const auto x = pef.get(i);
    if (i >= n) {
      FUZZ_CHECK(!x && x.error().kind() == error::Kind::IndexOutOfBounds && x.error().number() == i);
      continue;
    }
    const std::uint64_t b = i / bs;
    if (b >= pef.num_blocks()) {
      FUZZ_CHECK(!x && x.error().message() == "invalid encoding: missing block base");
      continue;
    }
    const auto block = pef.block(b);
    const auto y = block.get(i % bs);
    // A block answers only inside the values its upper holds.
    FUZZ_CHECK(!y.ok() || i % bs < block.upper().count_ones());
    if (y.ok()) {
      FUZZ_CHECK(x.ok() && x.value() == static_cast<V>(pef.bases()[b] + y.value()));
    } else {
      FUZZ_CHECK(!x.ok() && fuzz::same_error(x.error(), y.error()));
    }
  }
  // A sequence found consistent is one get never fails on, in order.
  if (pef.consistent() && n <= (1u << 14)) {
    std::vector<V> values;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto x = pef.get(i);
      FUZZ_CHECK(x.ok());
      values.push_back(x.value());
    }
    fuzz::check_sorted_queries(pef, values);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 8 && std::memcmp(data, partitioned_elias_fano::kMagic64, 8) == 0)
    return check<partitioned_elias_fano::PartitionedEliasFano64>(data, size);
  return check<partitioned_elias_fano::PartitionedEliasFano>(data, size);
}

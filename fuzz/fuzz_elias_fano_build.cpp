// The Elias-Fano constructor from arbitrary values. Sorted values within the
// universe must read back exactly; any other input is clamped into
// [previous value, universe] and must read back as so clamped. get, decode,
// contains and the encoding round trip are checked against that model.
#include <algorithm>

#include "common.hpp"
#include "core/sequences/elias_fano.hpp"

using namespace quarn;

namespace {

// Values from the rest of the input: raw u32 (shapes 0 and 3), or running
// sums of u8 (1) or u16 (2) gaps: dense and clustered sequences.
std::vector<std::uint32_t> read_values(fuzz::Bytes& in, unsigned shape) {
  std::vector<std::uint32_t> v;
  std::uint32_t acc = in.u32();
  const unsigned width = shape == 1 ? 1 : shape == 2 ? 2 : 4;
  while (in.remaining() >= width) {
    const auto x = static_cast<std::uint32_t>(in.take(width));
    if (width == 4) {
      v.push_back(x);
    } else {
      acc += x;  // wraps: the sequence may fall back, which the model clamps
      v.push_back(acc);
    }
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint8_t flags = in.u8();
  const std::uint32_t universe_hint = in.u32();
  std::vector<std::uint32_t> values = read_values(in, flags & 3);
  if (flags & 4) std::sort(values.begin(), values.end());
  const std::uint64_t n = values.size();
  // The universe: what the Python class passes (last + 1, capped), or any.
  std::uint32_t universe;
  if (flags & 8) {
    universe = universe_hint;
  } else {
    universe = n == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{values.back()} + 1, 0xFFFFFFFFu));
  }

  std::vector<std::uint32_t> model(n);
  std::uint32_t prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) prev = model[i] = std::clamp(values[i], prev, universe);
  const bool in_contract = std::is_sorted(values.begin(), values.end()) && (n == 0 || values.back() <= universe);
  if (in_contract) FUZZ_CHECK(model == values);

  const elias_fano::EliasFano ef(values, universe);
  FUZZ_CHECK(ef.len() == n && ef.universe() == universe && ef.l() <= 31);
  FUZZ_CHECK(ef.lower().size() == (n * ef.l() + 63) / 64);
  FUZZ_CHECK(ef.upper().len() == (n == 0 ? 0 : n + (universe >> ef.l()) + 1));
  FUZZ_CHECK(ef.upper().count_ones() == n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto x = ef.get(i);
    FUZZ_CHECK(x.ok() && x.value() == model[i]);
  }
  for (std::uint64_t i : fuzz::spread(n, 0)) {
    if (i < n) continue;
    const auto x = ef.get(i);
    FUZZ_CHECK(!x && x.error().kind() == error::Kind::IndexOutOfBounds && x.error().number() == i);
  }
  const auto all = ef.decode();
  FUZZ_CHECK(all.ok() && all.value() == model);
  FUZZ_CHECK(ef.consistent());
  fuzz::check_sorted_queries(ef, model);

  // Each contains is a scan from the front: a few probes, all values of a
  // short sequence.
  std::vector<std::uint32_t> probes = {0, 0xFFFFFFFFu, universe_hint};
  if (n > 0) {
    probes.push_back(model[n / 2]);
    probes.push_back(model[n / 2] + 1);
    probes.push_back(model[n / 2] - 1);
  }
  if (n <= 32) probes.insert(probes.end(), model.begin(), model.end());
  for (std::uint32_t v : probes) {
    const auto c = ef.contains(v);
    FUZZ_CHECK(c.ok() && c.value() == std::binary_search(model.begin(), model.end(), v));
  }

  const auto bytes = ef.to_bytes();
  FUZZ_CHECK(bytes.size() == ef.encoded_size());
  auto back = elias_fano::EliasFano::from_bytes(bytes);
  FUZZ_CHECK(back.ok() && back.value().to_bytes() == bytes);
  const auto again = back.value().decode();
  FUZZ_CHECK(again.ok() && again.value() == model);
  return 0;
}

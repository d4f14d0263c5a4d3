// Reader of the Elias-Fano byte format. Every accepted input must re-encode
// to itself; get must stay inside the arrays whatever n, l and lower claim,
// and inside the values upper holds; decode must give exactly the values and
// first error of a get loop, and contains exactly what a scan over get gives.
// A sequence it finds consistent must answer next_geq and decode_range as its
// get values say. Inputs with the 64-bit magic are read as 64-bit sequences.
#include <cstring>

#include "common.hpp"
#include "core/sequences/elias_fano.hpp"

using namespace quarn;

namespace {

// The membership scan of contains, written over get.
template <class EF>
error::Result<bool> scan(const EF& ef, typename EF::value_type value) {
  for (std::uint64_t i = 0; i < ef.len(); ++i) {
    auto x = ef.get(i);
    if (!x) return std::move(x).error();
    if (x.value() >= value) return x.value() == value;
  }
  return false;
}

template <class EF>
int check(const std::uint8_t* data, std::size_t size) {
  using V = typename EF::value_type;
  auto decoded = EF::from_bytes({data, size});
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == error::Kind::InvalidEncoding);
    return 0;
  }
  const EF& ef = decoded.value();
  const auto out = ef.to_bytes();
  FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);
  FUZZ_CHECK(ef.encoded_size() == size);
  FUZZ_CHECK(ef.l() <= EF::kMaxL);

  // upper's counts are true (its reader checks them), so n can claim more
  // values than the input holds but no call can reach beyond them: get
  // succeeds only below the set bits of upper, and the get loop, decode and
  // contains all end by the first index past them.
  const std::uint64_t n = ef.len();
  const std::uint64_t ones = ef.upper().count_ones();
  FUZZ_CHECK(ones <= ef.upper().len());
  const std::uint64_t held = std::min(n, ones);
  for (std::uint64_t i : fuzz::spread(n)) {
    const auto x = ef.get(i);
    if (i >= n) {
      FUZZ_CHECK(!x && x.error().kind() == error::Kind::IndexOutOfBounds && x.error().number() == i);
    } else if (i >= ones) {
      FUZZ_CHECK(!x && x.error().kind() == error::Kind::SelectionNotFound && x.error().number() == i);
    } else if (!x) {
      FUZZ_CHECK(x.error().kind() == error::Kind::InvalidEncoding);
    }
  }

  // decode against the get loop, which ends by index held.
  std::vector<V> values;
  std::optional<error::Error> first_error;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto x = ef.get(i);
    if (!x) {
      first_error.emplace(std::move(x).error());
      break;
    }
    values.push_back(x.value());
  }
  FUZZ_CHECK(values.size() <= held && (first_error || values.size() == n));
  const auto all = ef.decode();
  if (first_error) {
    FUZZ_CHECK(!all.ok() && fuzz::same_error(all.error(), *first_error));
  } else {
    FUZZ_CHECK(all.ok() && all.value() == values);
  }
  std::vector<V> probes = {0, 1, static_cast<V>(~V{0}), ef.universe(), ef.base()};
  for (std::size_t k = 0; k < values.size(); k += 1 + values.size() / 8) {
    probes.push_back(values[k]);
    probes.push_back(values[k] + 1);
    probes.push_back(values[k] - 1);
  }
  for (V v : probes) FUZZ_CHECK(fuzz::same_result(ef.contains(v), scan(ef, v)));
  // A sequence found consistent is one get never fails on, in order.
  if (ef.consistent()) {
    FUZZ_CHECK(!first_error);
    fuzz::check_sorted_queries(ef, values);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 8 && std::memcmp(data, elias_fano::kMagic64, 8) == 0) return check<elias_fano::EliasFano64>(data, size);
  return check<elias_fano::EliasFano>(data, size);
}

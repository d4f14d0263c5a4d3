// Elias-Fano: random get, successor search and a full sequential decode,
// against sdsl's sd_vector (its select_1 is the Elias-Fano access, rank_1
// then select_1 its successor) and, when unpacked, sux's EliasFano (rank then
// select), plus space and construction. Two distributions: uniform gaps over nearly the whole 32-bit
// range, and clustered values (runs of small gaps between rare large jumps).
#include <sdsl/sd_vector.hpp>

#include <memory>
#include <optional>

#if QUARN_BENCH_SUX
#include <sux/bits/EliasFano.hpp>
#endif

#include "common.hpp"
#include "core/elias_fano.hpp"
#include "core/partitioned_elias_fano.hpp"

namespace bench {
namespace {

using quarn::elias_fano::EliasFano;
using quarn::partitioned_elias_fano::PartitionedEliasFano;

struct Case {
  std::vector<std::uint32_t> values;
  std::uint32_t universe = 0;
  EliasFano quarn;
  PartitionedEliasFano pef;
  sdsl::sd_vector<> sd;
  sdsl::sd_vector<>::select_1_type sd_select;
  sdsl::sd_vector<>::rank_1_type sd_rank;
#if QUARN_BENCH_SUX
  std::optional<sux::bits::EliasFano<>> sux_ef;
#endif
  std::vector<std::uint64_t> indices;
  std::vector<std::uint32_t> probes;  // uniform below the universe
};

// Strictly increasing values (sd_vector stores a set of positions).
std::vector<std::uint32_t> make_values(std::uint64_t n, bool clustered) {
  std::vector<std::uint32_t> v(n);
  auto gen = rng(clustered ? 41 : 40);
  std::uint64_t x = 0;
  // Uniform: gaps 1..2g-1 with g chosen so that the last value stays below 2^32.
  const std::uint64_t g = (std::uint64_t{1} << 32) / (n + 1) * 98 / 100;
  std::uniform_int_distribution<std::uint64_t> uniform_gap(1, 2 * g - 1);
  // Clustered: 95% gaps of 1..16, 5% jumps of up to ~40 g, about half the span.
  std::uniform_int_distribution<std::uint64_t> small_gap(1, 16), jump(1, 40 * g / 4), coin(0, 99);
  for (std::uint64_t i = 0; i < n; ++i) {
    x += clustered ? (coin(gen) < 95 ? small_gap(gen) : jump(gen)) : uniform_gap(gen);
    v[i] = static_cast<std::uint32_t>(x);
  }
  return v;
}

std::shared_ptr<Case> make_case(std::uint64_t n, bool clustered, std::size_t batch) {
  auto c = std::make_shared<Case>();
  c->values = make_values(n, clustered);
  c->universe = c->values.back() + 1;
  c->quarn = EliasFano(c->values, c->universe);
  c->pef = PartitionedEliasFano(c->values, c->universe, 128);
  c->sd = sdsl::sd_vector<>(c->values.begin(), c->values.end());
  c->sd_select = sdsl::sd_vector<>::select_1_type(&c->sd);
  c->sd_rank = sdsl::sd_vector<>::rank_1_type(&c->sd);
#if QUARN_BENCH_SUX
  c->sux_ef.emplace(std::vector<std::uint64_t>(c->values.begin(), c->values.end()), std::uint64_t{c->universe});
#endif
  // Bound n - 1 keeps the chained variant (i ^ 1) in range.
  c->indices = random_below(batch, n - 1, 31);
  for (std::uint64_t v : random_below(batch, c->universe, 32)) c->probes.push_back(static_cast<std::uint32_t>(v));
  return c;
}

// sdsl has no bulk decode; this is the sequential decoder one writes over its
// public parts (high bits scanned word by word, low parts from the int_vector),
// the same loop as quarn's decode.
void sdsl_decode(const sdsl::sd_vector<>& sd, std::uint64_t n, std::uint32_t* out) {
  const std::uint64_t* high = sd.high.data();
  const std::uint64_t words = (sd.high.size() + 63) / 64;
  const std::uint8_t wl = sd.wl;
  std::uint64_t i = 0;
  for (std::uint64_t k = 0; k < words && i < n; ++k)
    for (std::uint64_t x = high[k]; x != 0 && i < n; x &= x - 1, ++i) {
      const std::uint64_t p = 64 * k + static_cast<std::uint64_t>(__builtin_ctzll(x));
      out[i] = static_cast<std::uint32_t>(((p - i) << wl) | sd.low[i]);
    }
}

}  // namespace

void register_elias_fano() {
  const Config& cfg = config();
  const std::uint64_t n = cfg.ef_values;
  for (bool clustered : {false, true}) {
    const std::string dist = clustered ? "clustered" : "uniform";
    const std::string prefix = "ef/" + std::to_string(n) + "/" + dist + "/";
    const std::string section = "Elias-Fano, " + std::to_string(n) + " values, " + dist;
    auto data = lazy<std::shared_ptr<Case>>([n, clustered, cfg] { return make_case(n, clustered, cfg.batch); });
    const auto batch = static_cast<double>(cfg.batch);

    add(prefix + "get/quarn", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.indices) sum += c.quarn.get(i).value();
        return sum;
      }};
    });
    add(prefix + "get/sdsl_sd", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.indices) sum += c.sd_select(i + 1);
        return sum;
      }};
    });
    add(prefix + "get/quarn_partitioned", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.indices) sum += c.pef.get(i).value();
        return sum;
      }};
    });
    std::vector<std::pair<std::string, std::string>> get_refs{{"sdsl sd_vector select_1", prefix + "get/sdsl_sd"}};
    // Dependent: each index depends on the previous value (its latency).
    add(prefix + "get_latency/quarn", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t prev = 0;
        for (std::uint64_t i : c.indices) prev = c.quarn.get(i ^ (prev & 1)).value();
        return prev;
      }};
    });
    std::vector<std::pair<std::string, std::string>> latency_refs;
#if QUARN_BENCH_SUX
    add(prefix + "get/sux_ef", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.indices) sum += c.sux_ef->select(i);
        return sum;
      }};
    });
    add(prefix + "get_latency/sux_ef", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t prev = 0;
        for (std::uint64_t i : c.indices) prev = c.sux_ef->select(i ^ (prev & 1));
        return prev;
      }};
    });
    get_refs.push_back({"sux EliasFano select", prefix + "get/sux_ef"});
    latency_refs.push_back({"sux EliasFano select", prefix + "get_latency/sux_ef"});
#endif
    rows().push_back({section, "get(i), random i", prefix + "get/quarn", get_refs, "ns", 1e9, false, true});
    if (!latency_refs.empty())
      rows().push_back({section, "get(i), dependent chain", prefix + "get_latency/quarn", latency_refs, "ns", 1e9,
                        false, true});
    rows().push_back({section, "partitioned get(i) (block 128)", prefix + "get/quarn_partitioned",
                      {{"sdsl sd_vector select_1", prefix + "get/sdsl_sd"}}, "ns", 1e9, false, false});

    // Successor of a random value: index and value of the first value >= v.
    add(prefix + "next_geq/quarn", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::uint32_t v : c.probes) {
          const auto s = c.quarn.next_geq(v);
          sum += s.index + s.value;
        }
        return sum;
      }};
    });
    add(prefix + "next_geq/quarn_partitioned", batch, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::uint32_t v : c.probes) {
          const auto s = c.pef.next_geq(v);
          sum += s.index + s.value;
        }
        return sum;
      }};
    });
    add(prefix + "next_geq/sdsl_sd", batch, [data, n] {
      Case& c = *data->get();
      return Prepared{[&c, n] {
        std::uint64_t sum = 0;
        for (std::uint32_t v : c.probes) {
          const std::uint64_t r = c.sd_rank(v);
          sum += r + (r < n ? c.sd_select(r + 1) : 0);
        }
        return sum;
      }};
    });
    std::vector<std::pair<std::string, std::string>> successor_refs{
        {"sdsl sd_vector rank_1 + select_1", prefix + "next_geq/sdsl_sd"}};
#if QUARN_BENCH_SUX
    add(prefix + "next_geq/sux", batch, [data, n] {
      Case& c = *data->get();
      return Prepared{[&c, n] {
        std::uint64_t sum = 0;
        for (std::uint32_t v : c.probes) {
          const std::uint64_t r = c.sux_ef->rank(v);
          sum += r + (r < n ? c.sux_ef->select(r) : 0);
        }
        return sum;
      }};
    });
    successor_refs.emplace_back("sux EliasFano rank + select", prefix + "next_geq/sux");
#endif
    rows().push_back({section, "next_geq(v), random v", prefix + "next_geq/quarn", successor_refs, "ns", 1e9, false,
                      true});
    rows().push_back({section, "partitioned next_geq(v) (block 128)", prefix + "next_geq/quarn_partitioned",
                      successor_refs, "ns", 1e9, false, false});

    // Full decode into a reused buffer, per value.
    add(prefix + "decode/quarn", static_cast<double>(n), [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        auto out = c.quarn.decode();
        return std::uint64_t{out.value().back()};
      }};
    });
    add(prefix + "decode/sdsl_sd", static_cast<double>(n), [data, n] {
      Case& c = *data->get();
      return Prepared{[&c, n] {
        // Allocated each time, as quarn's decode returns a new vector.
        std::vector<std::uint32_t> v(n);
        sdsl_decode(c.sd, n, v.data());
        return std::uint64_t{v.back()};
      }};
    });
    add(prefix + "decode/sdsl_select_loop", static_cast<double>(n), [data, n] {
      Case& c = *data->get();
      return Prepared{[&c, n] {
        std::vector<std::uint32_t> v(n);
        for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(c.sd_select(i + 1));
        return std::uint64_t{v.back()};
      }};
    });
    rows().push_back({section, "decode all, per value", prefix + "decode/quarn",
                      {{"sdsl sd_vector, word scan", prefix + "decode/sdsl_sd"},
                       {"sdsl sd_vector, select_1 loop", prefix + "decode/sdsl_select_loop"}},
                      "ns", 1e9, false, true});

    // Construction from the sorted values, per value.
    add_fixed(prefix + "build/quarn", static_cast<double>(n), 5, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        EliasFano e(c.values, c.universe);
        return e.len();
      }};
    });
    add_fixed(prefix + "build/sdsl_sd", static_cast<double>(n), 5, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        sdsl::sd_vector<> s(c.values.begin(), c.values.end());
        return static_cast<std::uint64_t>(s.size());
      }};
    });
    rows().push_back({section, "build, per value", prefix + "build/quarn",
                      {{"sdsl sd_vector(begin, end)", prefix + "build/sdsl_sd"}}, "ns", 1e9, false, true});

    add_info(prefix + "space/quarn", [data, n] {
      Case& c = *data->get();
      const auto per = [n](std::size_t bytes) { return 8.0 * static_cast<double>(bytes) / static_cast<double>(n); };
      return Prepared{[] { return std::uint64_t{0}; },
                      {{"bits_per_elem", per(c.quarn.size_in_bytes())},
                       {"bits_per_elem_partitioned", per(c.pef.size_in_bytes())},
                       {"bits_per_elem_sdsl", per(sdsl::size_in_bytes(c.sd))},
                       {"low_bits", static_cast<double>(c.quarn.l())}}};
    });
    const std::string space = "space, bits per value";
    notes().push_back({space, "quarn EliasFano, " + dist, prefix + "space/quarn", "bits_per_elem", "bits"});
    notes().push_back({space, "quarn PartitionedEliasFano (block 128), " + dist, prefix + "space/quarn",
                       "bits_per_elem_partitioned", "bits"});
    notes().push_back({space, "sdsl sd_vector (with its select_1 and select_0), " + dist, prefix + "space/quarn",
                       "bits_per_elem_sdsl", "bits"});
  }
}

}  // namespace bench
